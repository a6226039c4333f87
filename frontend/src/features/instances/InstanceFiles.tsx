/**
 * The "文件" tab: the disk of a running instance, reached by the file
 * service's instance scope (its node number, its region and, as the line, its
 * SSH address). Browse, sort, new folder, rename, move, delete, upload and
 * download, with the files view's texts; importing is not offered for an
 * instance.
 */
import { useQueryClient } from '@tanstack/react-query';
import { ArrowDown, ArrowUp, Folder, FileText, MoreHorizontal, RefreshCw } from 'lucide-react';
import { useMemo, useState } from 'react';
import { toast } from 'sonner';
import { reportFailure, runAction } from '../../lib/action';
import { useFileDrop } from '../../shared/useFileDrop';
import { FsService, TransferService } from '../../bindings';
import type { FileItem } from '../../bindings/types';
import { formatDateTime, formatSize } from '../../lib/formats';
import { joinRemote, newFolderNameProblem, newNameProblem, remoteFolderForm } from '../../lib/remoteNames';
import { Button, Dialog, Field, Menu, MenuItem, MenuSeparator, Table } from '../../ui';
import { INSTANCE_SCOPE as SCOPE, modMs, NEWEST_FIRST, nextSort, sortEntries, useFolderListing, type Sort, type SortKey } from './folderListing';
import { InstanceMoveDialog } from './InstanceMoveDialog';
import { FailedItems, FolderCrumbs } from './parts';
import type { InstanceRecord } from './record';
import s from './instances.module.css';
import { instanceKeys } from './keys';

type DialogState =
  | { kind: 'none' }
  | { kind: 'new-folder' }
  | { kind: 'rename'; item: FileItem }
  | { kind: 'move'; items: FileItem[] }
  | { kind: 'delete'; items: FileItem[] };

const COLUMNS: [SortKey, string][] = [
  ['name', '文件名'],
  ['size', '大小'],
  ['modTime', '修改时间'],
];
/** The drop target of one instance's files tab. */
export const instanceDropTarget = (id: number) => `instance-files-drop-target-${id}`;

export default function InstanceFiles({ record, shown }: { record: InstanceRecord; shown: boolean }) {
  const id = record.id;
  const domain = record.domain;
  const line = record.sshURL;
  const queryClient = useQueryClient();
  const [folder, setFolder] = useState('/');
  const [selection, setSelection] = useState<{ of: unknown; names: Set<string> }>({ of: null, names: new Set() });
  const [dialog, setDialog] = useState<DialogState>({ kind: 'none' });
  const [name, setName] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [failures, setFailures] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  // Newest first at the start; a header click sorts by its column, a second one reverses it.
  const [sort, setSort] = useState<Sort>(NEWEST_FIRST);

  const listing = useFolderListing({ id, domain, line }, folder, { enabled: shown, failures: 'toast' });
  const relist = () => queryClient.invalidateQueries({ queryKey: instanceKeys.files(id) });

  const items = useMemo(() => sortEntries(listing.entries ?? [], sort), [listing.entries, sort]);
  const selected = selection.of === listing.entries ? selection.names : new Set<string>();
  const select = (names: Set<string>) => setSelection({ of: listing.entries, names });
  const chosen = items.filter((i) => selected.has(i.name));
  const pathOf = (item: FileItem) => (item.isDir ? remoteFolderForm(joinRemote(folder, item.name)) : joinRemote(folder, item.name));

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

  const openDialog = (next: DialogState) => {
    setName(next.kind === 'rename' ? next.item.name : '');
    setProblem(null);
    setFailures([]);
    setDialog(next);
  };
  const closeDialog = () => {
    if (busy === null) setDialog({ kind: 'none' });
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

  return (
    <section className={s.files} aria-label="实例文件" data-file-drop-target={instanceDropTarget(id)}>
      <div className={s.toolbar}>
        <FolderCrumbs folder={folder} label="当前路径" onOpen={setFolder} />
        <span className={s.spacer} />
        <Button onClick={() => void pick(false)}>上传文件</Button>
        <Button onClick={() => void pick(true)}>上传文件夹</Button>
        <Button onClick={() => openDialog({ kind: 'new-folder' })}>新建文件夹</Button>
        <Button disabled title="实例网盘暂不支持导入">
          导入
        </Button>
        <Button onClick={() => void listing.refetch()}>
          <RefreshCw size={14} aria-hidden /> 刷新
        </Button>
      </div>
      {chosen.length > 0 && (
        <div className={s.toolbar} role="toolbar" aria-label="选中项操作">
          <span>{`已选 ${chosen.length} 项`}</span>
          <Button onClick={() => void download(chosen)}>下载</Button>
          <Button onClick={() => openDialog({ kind: 'move', items: chosen })}>移动</Button>
          <Button variant="danger" onClick={() => openDialog({ kind: 'delete', items: chosen })}>
            删除
          </Button>
        </div>
      )}
      {listing.refreshing && <p className={s.sub}>正在刷新...</p>}
      <Table
        label="实例文件列表"
        className={s.table}
        below={
          items.length === 0 && (
            <p className={s.empty}>{listing.state === 'loading' ? '正在加载文件列表…' : listing.state === 'failed' ? '获取文件列表失败' : '暂无文件'}</p>
          )
        }
      >
        <thead>
          <tr>
            <th>
              <input
                type="checkbox"
                aria-label="全选"
                checked={items.length > 0 && chosen.length === items.length}
                onChange={(e) => select(new Set(e.target.checked ? items.map((i) => i.name) : []))}
              />
            </th>
            {COLUMNS.map(([key, label]) => (
              <th key={key} aria-sort={sort.key === key ? (sort.desc ? 'descending' : 'ascending') : undefined}>
                <button
                  type="button"
                  className={s.nameLink}
                  onClick={() => setSort(nextSort(sort, key))}
                >
                  {label}
                  {sort.key === key && (sort.desc ? <ArrowDown size={12} aria-hidden /> : <ArrowUp size={12} aria-hidden />)}
                </button>
              </th>
            ))}
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {items.map((item) => (
            <tr key={item.name} aria-selected={selected.has(item.name)}>
              <td>
                <input
                  type="checkbox"
                  aria-label="选择行"
                  checked={selected.has(item.name)}
                  onChange={(e) => {
                    const next = new Set(selected);
                    if (e.target.checked) next.add(item.name);
                    else next.delete(item.name);
                    select(next);
                  }}
                />
              </td>
              <td>
                {item.isDir ? (
                  <button type="button" className={s.nameLink} onClick={() => setFolder(joinRemote(folder, item.name))}>
                    <Folder size={14} aria-hidden /> {item.name}
                  </button>
                ) : (
                  <span>
                    <FileText size={14} aria-hidden /> {item.name}
                  </span>
                )}
              </td>
              <td>{item.isDir ? '--' : formatSize(item.size)}</td>
              <td>{formatDateTime(modMs(item) || null)}</td>
              <td>
                <Menu label={`更多操作 ${item.name}`} triggerClassName={s.iconButton} align="end" trigger={<MoreHorizontal size={14} aria-hidden />}>
                  <MenuItem onSelect={() => void download([item])}>下载</MenuItem>
                  <MenuItem onSelect={() => openDialog({ kind: 'rename', item })}>重命名</MenuItem>
                  <MenuItem onSelect={() => openDialog({ kind: 'move', items: [item] })}>移动</MenuItem>
                  <MenuSeparator />
                  <MenuItem danger onSelect={() => openDialog({ kind: 'delete', items: [item] })}>
                    删除
                  </MenuItem>
                </Menu>
              </td>
            </tr>
          ))}
        </tbody>
      </Table>

      <Dialog
        open={dialog.kind === 'new-folder' || dialog.kind === 'rename'}
        onClose={closeDialog}
        busy={busy !== null}
        title={dialog.kind === 'rename' ? '重命名' : '新建文件夹'}
        description={dialog.kind === 'rename' ? '请输入新的名称' : '请输入文件夹名称'}
        body={
          <form
            id="instance-files-name"
            onSubmit={(e) => {
              e.preventDefault();
              if (dialog.kind === 'rename') void rename(dialog.item);
              else void createFolder();
            }}
          >
            <Field label={dialog.kind === 'rename' ? '新名称' : '文件夹名称'} error={problem ?? undefined}>
              <input
                value={name}
                placeholder={dialog.kind === 'rename' ? '请输入新名称' : '请输入文件夹名称'}
                onChange={(e) => setName(e.target.value)}
              />
            </Field>
          </form>
        }
      >
        <Button onClick={closeDialog} disabled={busy !== null}>
          取消
        </Button>
        <Button variant="primary" type="submit" form="instance-files-name" disabled={busy !== null}>
          {dialog.kind === 'rename' ? '确定' : '创建'}
        </Button>
      </Dialog>

      {dialog.kind === 'move' && (
        <InstanceMoveDialog
          space={{ id, domain, line }}
          from={folder}
          items={dialog.items}
          onClose={() => setDialog({ kind: 'none' })}
          onMoved={() => void relist()}
        />
      )}

      <Dialog
        open={dialog.kind === 'delete'}
        onClose={closeDialog}
        busy={busy !== null}
        title="确认删除"
        description="删除后将无法恢复，确定要删除选中的文件吗？"
        body={
          busy || failures.length > 0 ? (
            <div>
              {busy && <p>{busy}</p>}
              <FailedItems title="以下项目删除失败：" names={failures} />
            </div>
          ) : undefined
        }
      >
        <Button onClick={closeDialog} disabled={busy !== null}>
          取消
        </Button>
        <Button variant="danger" disabled={busy !== null} onClick={() => dialog.kind === 'delete' && void remove(dialog.items)}>
          删除
        </Button>
      </Dialog>
    </section>
  );
}
