/**
 * What the files view does on the user's behalf: uploads and downloads
 * queued, moves and deletions run item by item with their progress, and the
 * checks in front of each (write rights, quota, environment files).
 */
import { useState } from 'react';
import { toast } from '../../lib/notify';
import { TransferService } from '../../bindings';
import type { FileItem } from '../../bindings/types';
import { logFailure, runAction } from '../../lib/action';
import { analytics } from '../../shared/services';
import { useFileDrop } from '../../shared/useFileDrop';
import { createFolder, deletePath, listFolder, movePath, queueDownloads, queueUploads, uniquePaths } from './api';
import { movesOntoTaken, NAME_TAKEN, type Progress } from './FileDialogs';
import { isEnvironmentFile } from './listing';
import { folderForm, isInside, joinPath } from './paths';
import { BLOCKED_DELETE_TEXT, blockedWriteText, OVER_QUOTA_TEXT } from './rights';
import type { ImportKind } from './import/rules';
import type { useSpace } from './useSpace';

export const FILES_DROP_TARGET = 'files-drop-target';

export type DialogState =
  | { kind: 'none' }
  | { kind: 'new-folder' }
  | { kind: 'rename'; item: FileItem }
  | { kind: 'move'; items: FileItem[] }
  | { kind: 'delete'; items: FileItem[] };

export interface FileActionsInput {
  space: ReturnType<typeof useSpace>;
  /** The folder shown, and its remote form. */
  folder: string;
  remoteFolder: string;
  itemPath: (item: FileItem) => string;
  /** Reads the listing again after a change. */
  relist: () => unknown;
  setSelected: (names: Set<string>) => void;
  /** Whether the view is the one shown (dropped files go to it only then). */
  active: boolean;
}

export function useFileActions({ space, folder, remoteFolder, itemPath, relist, setSelected, active }: FileActionsInput) {
  const { scope, rights, facts } = space;
  const [dialog, setDialog] = useState<DialogState>({ kind: 'none' });
  const [progress, setProgress] = useState<Progress | null>(null);
  const [queueing, setQueueing] = useState(false);
  const [importing, setImporting] = useState<ImportKind | null>(null);

  const overQuota = space.quota?.over === true;

  const mayWrite = (quotaMatters: boolean): boolean => {
    if (!rights.write) {
      toast.error(blockedWriteText(facts));
      return false;
    }
    if (quotaMatters && overQuota) {
      toast.error(OVER_QUOTA_TEXT);
      return false;
    }
    return true;
  };
  const noEnvironment = (list: FileItem[]) => {
    if (list.some(isEnvironmentFile)) {
      toast.error('环境文件请前往「我的环境」管理');
      return false;
    }
    return true;
  };

  const upload = async (paths: string[]) => {
    const unique = uniquePaths(paths);
    if (unique.length === 0) return;
    if (!mayWrite(true)) return;
    if (scope.domain === null || !scope.line.trim()) {
      toast.error('未选择区域或线路');
      return;
    }
    setQueueing(true);
    const r = await runAction({ name: 'files.upload', fallback: '加入上传队列失败', showText: true }, () => queueUploads(scope, remoteFolder, unique));
    setQueueing(false);
    if (r.ok) toast.success(`已加入上传队列（${unique.length}项）`);
  };
  const pick = async (folders: boolean) => {
    if (!mayWrite(true)) return;
    const r = await runAction({ name: 'files.pick', fallback: '选择文件失败' }, () =>
      folders ? TransferService.SelectUploadFolders() : TransferService.SelectUploadItems(),
    );
    if (r.ok) await upload(r.value);
  };
  useFileDrop(FILES_DROP_TARGET, (files) => {
    if (active) void upload(files);
  });

  const download = async (list: FileItem[]) => {
    if (scope.domain === null || !scope.line.trim()) {
      toast.error('未选择区域或线路');
      return;
    }
    const reqs = list.map((i) => ({ name: i.name, path: itemPath(i), isDir: i.isDir, size: i.size || 0 }));
    const r = await runAction({ name: 'files.download', fallback: '加入下载队列失败' }, () => queueDownloads(scope, reqs));
    if (r.ok) toast.success(`已加入下载队列（${reqs.length}项）`);
  };

  const startMove = (list: FileItem[]) => {
    if (!mayWrite(false)) return;
    if (list.length === 0) {
      toast.error('未选择文件');
      return;
    }
    if (!noEnvironment(list) || !mayWrite(true)) return;
    setProgress(null);
    setDialog({ kind: 'move', items: list });
  };
  const startDelete = (list: FileItem[]) => {
    if (!rights.remove) {
      toast.error(BLOCKED_DELETE_TEXT);
      return;
    }
    setProgress(null);
    setDialog({ kind: 'delete', items: list });
  };

  /** Runs `step` on each item in turn; failures are collected, not fatal. */
  const runBatch = async (list: FileItem[], step: (item: FileItem) => Promise<void>, name: string): Promise<string[]> => {
    const failures: string[] = [];
    for (let i = 0; i < list.length; i++) {
      setProgress({ done: i, total: list.length, failures });
      try {
        await step(list[i]);
      } catch (err) {
        logFailure(name, err);
        failures.push(list[i].name);
      }
    }
    setProgress({ done: list.length, total: list.length, failures });
    return failures;
  };
  const finishBatch = (failures: string[], toastText: string) => {
    void relist();
    if (failures.length > 0) {
      toast.error(toastText);
      return;
    }
    setDialog({ kind: 'none' });
    setSelected(new Set());
  };

  const moveInto = async (target: string) => {
    if (dialog.kind !== 'move') return;
    if (!mayWrite(true)) return;
    const list = dialog.items;
    const inside = list.filter((i) => i.isDir && isInside(target, joinPath(folder, i.name)));
    if (inside.length > 0) {
      toast.error('不能移动到当前目录或子目录');
      setProgress({ done: list.length, total: list.length, failures: inside.map((i) => i.name) });
      return;
    }
    // Nothing is moved over an entry the target folder holds (the items' own
    // folder aside, where each name is the item itself).
    if (target !== folder) {
      const there = await runAction({ name: 'files.move', fallback: '移动失败', showText: true }, () =>
        listFolder(scope, {}, space.remote(folderForm(target))),
      );
      if (!there.ok) return;
      const taken = movesOntoTaken(list, there.value);
      if (taken.length > 0) {
        toast.error(NAME_TAKEN);
        setProgress({ done: list.length, total: list.length, failures: taken.map((i) => i.name) });
        return;
      }
    }
    const failures = await runBatch(
      list,
      (i) => movePath(scope, itemPath(i), space.remote(i.isDir ? folderForm(joinPath(target, i.name)) : joinPath(target, i.name))),
      'files.move',
    );
    finishBatch(failures, '部分项目移动失败');
  };
  const deleteChosen = async () => {
    if (dialog.kind !== 'delete') return;
    if (!rights.remove) {
      toast.error(BLOCKED_DELETE_TEXT);
      return;
    }
    const failures = await runBatch(
      dialog.items,
      (i) => {
        analytics.event('delete_files', { path: itemPath(i) });
        return deletePath(scope, itemPath(i));
      },
      'files.delete',
    );
    finishBatch(failures, '部分项目删除失败');
  };

  const startImport = (kind: ImportKind) => {
    if (scope.scopeType === 'instance') {
      toast.error('实例网盘暂不支持导入');
      return;
    }
    if (!mayWrite(false)) return;
    setImporting(kind);
  };

  const createNamed = async (name: string) => {
    if (!mayWrite(true)) return false;
    const r = await runAction({ name: 'files.create-folder', fallback: '新建文件夹失败', showText: true }, () =>
      createFolder(scope, space.remote(folderForm(joinPath(folder, name)))),
    );
    if (r.ok) void relist();
    return r.ok;
  };
  const renameTo = async (name: string) => {
    if (dialog.kind !== 'rename' || !mayWrite(true)) return false;
    const item = dialog.item;
    const target = item.isDir ? folderForm(joinPath(folder, name)) : joinPath(folder, name);
    const r = await runAction({ name: 'files.rename', fallback: '重命名失败', showText: true }, () =>
      movePath(scope, itemPath(item), space.remote(target)),
    );
    if (r.ok) void relist();
    return r.ok;
  };

  return {
    overQuota,
    mayWrite,
    noEnvironment,
    dialog,
    setDialog,
    progress,
    setProgress,
    queueing,
    importing,
    setImporting,
    upload,
    pick,
    download,
    startMove,
    startDelete,
    moveInto,
    deleteChosen,
    startImport,
    createNamed,
    renameTo,
  };
}
