/**
 * "移动到": browses the instance disk's folders and moves the chosen items
 * into one, one after another, collecting the items that fail.
 */
import { useState } from 'react';
import { toast } from '../../lib/notify';
import { logFailure } from '../../lib/action';
import { FsService } from '../../bindings';
import type { FileItem } from '../../bindings/types';
import { userMessage } from '../../lib/failure';
import { joinRemote, remoteFolderForm } from '../../lib/remoteNames';
import { Button, ConfirmDialog } from '../../ui';
import { INSTANCE_SCOPE as SCOPE, isInside, targetFolders, useFolderListing, type InstanceSpace } from './folderListing';
import { FailedItems, FolderCrumbs } from './parts';
import s from './instances.module.css';

export function InstanceMoveDialog({
  space,
  from,
  items,
  onClose,
  onMoved,
}: {
  space: InstanceSpace;
  /** The folder the items are listed in. */
  from: string;
  items: FileItem[];
  onClose: () => void;
  onMoved: () => void;
}) {
  const [browse, setBrowse] = useState('/');
  const [progress, setProgress] = useState<string | null>(null);
  const [failures, setFailures] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const moving = items.filter((i) => i.isDir).map((i) => joinRemote(from, i.name));

  // A folder that cannot be listed offers no subfolders.
  const listing = useFolderListing(space, browse, { failures: 'log' });
  const offered = targetFolders(listing.entries ?? [], browse, moving);

  const confirm = async () => {
    const blocked = items.filter((i) => i.isDir && isInside(browse, joinRemote(from, i.name)));
    if (blocked.length > 0) {
      setProblem('不能移动到当前目录或子目录');
      setFailures(blocked.map((i) => i.name));
      return;
    }
    // Nothing is moved over an entry the target folder holds, as listed now.
    if (browse !== from) {
      let there: FileItem[];
      try {
        there = (await FsService.ListFiles(space.domain, space.line, remoteFolderForm(browse), SCOPE, space.id)).infos;
      } catch (err) {
        logFailure('instances.files.move', err);
        setProblem(userMessage(err, { fallback: '移动失败', showText: true }));
        return;
      }
      const taken = items.filter((i) => there.some((e) => e.name === i.name));
      if (taken.length > 0) {
        setProblem('已存在同名文件或文件夹');
        setFailures(taken.map((i) => i.name));
        return;
      }
    }
    const failed: string[] = [];
    for (const [i, item] of items.entries()) {
      setProgress(`正在移动：${i + 1}/${items.length}`);
      const source = joinRemote(from, item.name);
      const target = joinRemote(browse, item.name);
      try {
        await FsService.UpdatePath(
          space.domain,
          space.line,
          item.isDir ? remoteFolderForm(source) : source,
          item.isDir ? remoteFolderForm(target) : target,
          SCOPE,
          space.id,
        );
      } catch (err) {
        logFailure('instances.files.move', err);
        setProblem(userMessage(err, { fallback: '移动失败', showText: true }));
        failed.push(item.name);
      }
    }
    setProgress(null);
    onMoved();
    if (failed.length > 0) {
      setFailures(failed);
      toast.error('部分项目移动失败');
      return;
    }
    onClose();
  };

  return (
    <ConfirmDialog
      open
      onClose={onClose}
      busy={progress !== null}
      title="移动到"
      description="选择目标文件夹"
      size="medium"
      body={
        <div className={s.files}>
          <FolderCrumbs folder={browse} label="目标路径" onOpen={setBrowse} />
          <ul className={s.folderList} aria-label="子文件夹">
            {offered.map((f) => (
              <li key={f.name}>
                <Button variant="link" onClick={() => setBrowse(joinRemote(browse, f.name))}>
                  {f.name}
                </Button>
              </li>
            ))}
          </ul>
          {listing.state !== 'loading' && offered.length === 0 && <p className={s.sub}>当前目录没有子文件夹</p>}
          {progress && <p>{progress}</p>}
          {problem && (
            <p className={s.alert} role="alert">
              {problem}
            </p>
          )}
          <FailedItems title="以下项目移动失败：" names={failures} />
        </div>
      }
      confirmText="移动到此处"
      onConfirm={() => void confirm()}
    />
  );
}
