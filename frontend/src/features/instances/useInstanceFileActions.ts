/** What the instance files tab does: uploads picked or dropped and downloads queued, and a new folder, a rename or deletions run with their checks and progress. */
import { toast } from '../../lib/notify';
import { reportFailure, runAction } from '../../lib/action';
import { useFileDrop } from '../../shared/useFileDrop';
import { FsService, TransferService } from '../../bindings';
import type { FileItem } from '../../bindings/types';
import { joinRemote, newFolderNameProblem, newNameProblem, remoteFolderForm } from '../../lib/remoteNames';
import { INSTANCE_SCOPE as SCOPE } from './folderListing';
import type { InstanceFilesForm } from './useInstanceFilesForm';

/** The drop target of one instance's files tab. */
export const instanceDropTarget = (id: number) => `instance-files-drop-target-${id}`;

export function useInstanceFileActions(form: InstanceFilesForm, shown: boolean) {
  const { id, domain, line, folder, items, pathOf, relist, name, setBusy, setFailures, setProblem, setDialog } = form;

  const upload = async (paths: string[]) => {
    const unique = [...new Set(paths.map((p) => p.trim()).filter((p) => p !== ''))];
    if (unique.length === 0) return;
    const result = await runAction({ name: 'instances.files.upload', fallback: '加入上传队列失败', showText: true }, () =>
      TransferService.QueueUploads(domain, line, remoteFolderForm(folder), unique.map((path) => ({ path })), SCOPE, id),
    );
    if (result.ok) toast.success(`已加入上传队列（${unique.length}项）`);
  };
  const pick = async (folders: boolean) => {
    const result = await runAction({ name: 'instances.files.pick', showText: true }, () =>
      folders ? TransferService.SelectUploadFolders() : TransferService.SelectUploadItems(),
    );
    if (result.ok) await upload(result.value);
  };
  useFileDrop(instanceDropTarget(id), (files) => {
    if (shown) void upload(files);
  });

  const download = async (targets: FileItem[]) => {
    if (targets.length === 0) return;
    const requests = targets.map((item) => ({ name: item.name, path: pathOf(item), isDir: item.isDir, size: item.size }));
    const result = await runAction({ name: 'instances.files.download', fallback: '加入下载队列失败', showText: true }, () =>
      TransferService.QueueDownloads(domain, line, requests, SCOPE, id),
    );
    if (result.ok) toast.success(`已加入下载队列（${targets.length}项）`);
  };

  const createFolder = async () => {
    const text = newFolderNameProblem(name) ?? (items.some((i) => i.isDir && i.name === name.trim()) ? '已存在同名文件夹' : null);
    setProblem(text);
    if (text) return;
    setBusy('');
    const result = await runAction({ name: 'instances.files.mkdir', fallback: '新建文件夹失败', showText: true }, () =>
      FsService.CreateFolder(domain, line, remoteFolderForm(joinRemote(folder, name.trim())), SCOPE, id),
    );
    setBusy(null);
    if (!result.ok) return;
    setDialog({ kind: 'none' });
    void relist();
  };

  const rename = async (item: FileItem) => {
    const taken = name.trim() !== item.name && items.some((i) => i.name === name.trim());
    const text = newNameProblem(name) ?? (taken ? '已存在同名文件或文件夹' : null);
    setProblem(text);
    if (text) return;
    const target = joinRemote(folder, name.trim());
    setBusy('');
    const result = await runAction({ name: 'instances.files.rename', fallback: '重命名失败', showText: true }, () =>
      FsService.UpdatePath(domain, line, pathOf(item), item.isDir ? remoteFolderForm(target) : target, SCOPE, id),
    );
    setBusy(null);
    if (!result.ok) return;
    setDialog({ kind: 'none' });
    void relist();
  };

  const remove = async (targets: FileItem[]) => {
    const failed: string[] = [];
    for (const [i, item] of targets.entries()) {
      setBusy(`正在删除：${i + 1}/${targets.length}`);
      try {
        await FsService.DeletePath(domain, line, pathOf(item), SCOPE, id);
      } catch (err) {
        reportFailure({ name: 'instances.files.delete', fallback: '删除失败', showText: true }, err);
        failed.push(item.name);
      }
    }
    setBusy(null);
    void relist();
    if (failed.length > 0) {
      setFailures(failed);
      toast.error('部分项目删除失败');
      return;
    }
    setDialog({ kind: 'none' });
  };

  return { upload, pick, download, createFolder, rename, remove };
}

export type InstanceFileActions = ReturnType<typeof useInstanceFileActions>;
