/** The transfers view: downloads, uploads and imports as the transfer lists hold them. */
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { toast } from '../../lib/notify';
import { TransferService } from '../../bindings';
import type { TransferKind, TransferTask } from '../../bindings/types';
import { runAction } from '../../lib/action';
import { formatSize, formatSpeed, percentOfBytes } from '../../lib/formats';
import { childTasks, topTasks } from '../../lib/transfers';
import { useRegionLabel } from '../../stores/regions';
import { useSelection } from '../../stores/selection';
import { useTransfers, useTransferTask } from '../../stores/transfers';
import { Button, Dialog } from '../../ui';
import { ACTION_FAILURES, actionLabel, actionsFor, badgeText, FILTERS, locateInDrive, matchesFilter, stateText, tabOf, type Action, type Filter } from './rules';
import s from './transfers.module.css';

const TABS: [TransferKind, string][] = [
  ['download', '下载'],
  ['upload', '上传'],
  ['import', '导入'],
];

const CALLS: Record<Exclude<Action, 'open'>, Record<TransferKind, (id: number) => Promise<void>>> = {
  pause: { download: TransferService.PauseDownloadTask, upload: TransferService.PauseUploadTask, import: TransferService.PauseImportTask },
  resume: { download: TransferService.ResumeDownloadTask, upload: TransferService.ResumeUploadTask, import: TransferService.ResumeImportTask },
  retry: { download: TransferService.RetryDownloadTask, upload: TransferService.RetryUploadTask, import: TransferService.RetryImportTask },
  cancel: { download: TransferService.CancelDownloadTask, upload: TransferService.CancelUploadTask, import: TransferService.CancelImportTask },
  clear: { download: TransferService.ClearDownloadTask, upload: TransferService.ClearUploadTask, import: TransferService.ClearImportTask },
};

const EMPTY: Record<TransferKind, [string, string]> = {
  download: ['暂无下载任务', '在「我的文件」中选择文件下载，进度会显示在这里。'],
  upload: ['暂无上传任务', '在「我的文件」中上传文件，或将文件拖入文件列表。'],
  import: ['暂无导入任务', '在「我的文件」中选择导入，将远端文件保存到云端。'],
};

function useShownTasks(kind: TransferKind, folder: number | null): TransferTask[] {
  const lists = useTransfers((st) => st[kind]);
  const removedIds = useTransfers((st) => st.removedIds);
  const removedParents = useTransfers((st) => st.removedParents);
  const state = { download: lists, upload: lists, import: lists, removedIds, removedParents };
  return folder === null ? topTasks(state, kind) : (childTasks(state, kind, folder) ?? []);
}

export default function TransfersView() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const tabParam = params.get('tab');
  const [tab, setTab] = useState<TransferKind>(tabOf(tabParam));
  const [lastParam, setLastParam] = useState(tabParam);
  if (lastParam !== tabParam) {
    setLastParam(tabParam);
    setTab(tabOf(tabParam));
  }
  const [filters, setFilters] = useState<Record<TransferKind, Filter>>({ download: 'all', upload: 'all', import: 'all' });
  const [folders, setFolders] = useState<Record<TransferKind, number | null>>({ download: null, upload: null, import: null });

  useEffect(() => {
    for (const [kind] of TABS) void useTransfers.getState().load(kind);
  }, []);

  const download = useShownTasks('download', folders.download);
  const upload = useShownTasks('upload', folders.upload);
  const imports = useShownTasks('import', folders.import);
  const shownBy: Record<TransferKind, TransferTask[]> = { download, upload, import: imports };
  const shown = shownBy[tab];
  const filter = filters[tab];
  const filtered = shown.filter((t) => matchesFilter(t, filter));
  const folderId = folders[tab];
  const loading = useTransfers((st) => st[tab].status === 'loading' || st[tab].status === 'idle');
  const folderTask = useTransferTask(tab, folderId ?? -1);

  const openFolder = (task: TransferTask) => {
    setFolders((f) => ({ ...f, [tab]: task.id }));
    void useTransfers.getState().loadChildren(tab, task.id);
  };
  const back = () => {
    if (folderId !== null) useTransfers.getState().dropChildren(tab, folderId);
    setFolders((f) => ({ ...f, [tab]: null }));
  };

  const [confirming, setConfirming] = useState<TransferTask | null>(null);
  const act = async (task: TransferTask, action: Action) => {
    if (action === 'open') {
      if (tab === 'download') {
        await runAction({ name: 'transfers.open', fallback: ACTION_FAILURES.open }, () => TransferService.OpenDownloadPath(task.id));
        return;
      }
      const loc = locateInDrive(task);
      if (!loc) {
        toast.error('无法定位到网盘路径');
        return;
      }
      const r = await runAction({ name: 'transfers.locate', fallback: '在网盘中查看失败' }, () => useSelection.getState().select(loc.choice));
      if (!r.ok) return;
      const q = new URLSearchParams({ path: loc.folder, ...(loc.select ? { select: loc.select } : {}), focus: String(Date.now()) });
      navigate(`/files?${q.toString()}`);
      return;
    }
    // Cancelling a download that has bytes on disk deletes them: the user confirms that first.
    if (action === 'cancel' && tab === 'download' && (task.status === 'running' || task.status === 'paused') && confirming?.id !== task.id) {
      setConfirming(task);
      return;
    }
    setConfirming(null);
    const r = await runAction({ name: `transfers.${action}`, fallback: ACTION_FAILURES[action] }, () => CALLS[action][tab](task.id));
    if (r.ok && (action === 'cancel' || action === 'clear')) useTransfers.getState().remove(task);
    // A folder's pause, resume and retry change its children as one set without an event for each: an open folder reloads them once.
    if (r.ok && task.isDir && !task.hasParent && folders[tab] === task.id) void useTransfers.getState().loadChildren(tab, task.id);
  };

  return (
    <section className={s.view} aria-label="传输任务">
      <div className={s.tabs} role="tablist" aria-label="任务类型">
        {TABS.map(([kind, label]) => {
          const badge = badgeText(shownBy[kind]);
          return (
            <button key={kind} type="button" role="tab" aria-selected={tab === kind} className={s.tab} onClick={() => setTab(kind)}>
              {label}
              {badge && (
                <span className={s.badge} aria-label={`${badge} 个未完成`}>
                  {badge}
                </span>
              )}
            </button>
          );
        })}
        <select
          className={s.filter}
          aria-label="状态筛选"
          value={filter}
          onChange={(e) => setFilters((f) => ({ ...f, [tab]: e.target.value as Filter }))}
        >
          {FILTERS.map(([value, label]) => (
            <option key={value} value={value}>
              {`${label} (${shown.filter((t) => matchesFilter(t, value)).length})`}
            </option>
          ))}
        </select>
      </div>
      {folderId !== null && (
        <div className={s.folderHead}>
          <Button onClick={back}>返回</Button>
          <span className={s.folderName}>{folderTask?.name ?? ''}</span>
          {folderTask && (
            <span className={s.muted}>
              {folderTask.status === 'running' || folderTask.status === 'preparing' || folderTask.status === 'paused'
                ? `${formatSize(folderTask.totalBytes)} · ${percentOfBytes(folderTask.transferredBytes, folderTask.totalBytes)}% · ${formatSpeed(folderTask.speedBps)}`
                : `${formatSize(folderTask.totalBytes)} · ${stateText(folderTask, tab).text}`}
            </span>
          )}
        </div>
      )}
      <div role="tabpanel" className={s.panel} aria-label={TABS.find(([k]) => k === tab)?.[1]}>
        {filtered.length === 0 ? (
          <Empty kind={tab} loading={loading && folderId === null} filtered={filter !== 'all'} inFolder={folderId !== null} />
        ) : (
          <TaskTable kind={tab} tasks={filtered} onOpen={openFolder} onAction={(t, a) => void act(t, a)} />
        )}
      </div>
      <Dialog
        open={confirming !== null}
        onClose={() => setConfirming(null)}
        title="取消下载"
        description={`取消后，「${confirming?.name ?? ''}」已下载的部分将被删除，确定要取消吗？`}
      >
        <Button onClick={() => setConfirming(null)}>继续下载</Button>
        <Button variant="danger" onClick={() => confirming && void act(confirming, 'cancel')}>
          取消下载
        </Button>
      </Dialog>
    </section>
  );

  function Empty({ kind, loading: busy, filtered: f, inFolder }: { kind: TransferKind; loading: boolean; filtered: boolean; inFolder: boolean }) {
    if (busy) return <p className={s.empty}>正在加载传输任务…</p>;
    if (f)
      return (
        <div className={s.empty}>
          <p>没有符合条件的任务</p>
          <p className={s.muted}>试试切换到全部状态，查看其他传输记录。</p>
        </div>
      );
    if (inFolder) return <p className={s.empty}>文件夹中的传输任务会显示在这里。</p>;
    return (
      <div className={s.empty}>
        <p>{EMPTY[kind][0]}</p>
        <p className={s.muted}>{EMPTY[kind][1]}</p>
        <Button variant="primary" onClick={() => navigate('/files')}>
          前往我的文件
        </Button>
      </div>
    );
  }
}

function TaskTable({ kind, tasks, onOpen, onAction }: { kind: TransferKind; tasks: TransferTask[]; onOpen(t: TransferTask): void; onAction(t: TransferTask, a: Action): void }) {
  const scroller = useRef<HTMLDivElement>(null);
  // The virtualiser keeps its own measurements; the table re-renders with it.
  // eslint-disable-next-line react-hooks/incompatible-library
  const rows = useVirtualizer({ count: tasks.length, getScrollElement: () => scroller.current, estimateSize: () => 56, overscan: 6, initialRect: { width: 800, height: 600 } });
  return (
    <div className={s.table} role="table" aria-label="传输任务列表">
      <div className={s.headRow} role="row">
        {['文件名', '区域', '大小', '状态', '操作'].map((h) => (
          <span key={h} role="columnheader">
            {h}
          </span>
        ))}
      </div>
      <div ref={scroller} className={s.scroller}>
        <div style={{ height: rows.getTotalSize(), position: 'relative' }}>
          {rows.getVirtualItems().map((v) => (
            <TaskRow key={tasks[v.index].id} kind={kind} id={tasks[v.index].id} top={v.start} onOpen={onOpen} onAction={onAction} />
          ))}
        </div>
      </div>
    </div>
  );
}

function TaskRow({ kind, id, top, onOpen, onAction }: { kind: TransferKind; id: number; top: number; onOpen(t: TransferTask): void; onAction(t: TransferTask, a: Action): void }) {
  const task = useTransferTask(kind, id);
  const regionLabel = useRegionLabel();
  if (!task) return null;
  const st = stateText(task, kind);
  const folder = task.isDir && !task.hasParent;
  return (
    // A folder's row opens its children like its name button, which the keyboard reaches.
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events
    <div
      role="row"
      tabIndex={-1}
      className={folder ? `${s.row} ${s.folderRow}` : s.row}
      style={{ transform: `translateY(${top}px)` }}
      aria-label={task.name}
      onClick={(e) => folder && !(e.target instanceof Element && e.target.closest('button')) && onOpen(task)}
    >
      <span role="cell" className={s.name}>
        {folder ? (
          <button type="button" className={s.nameLink} aria-label={`查看 ${task.name} 的子任务`} onClick={() => onOpen(task)}>
            {task.name}
          </button>
        ) : (
          <span title={task.name}>{task.name}</span>
        )}
      </span>
      <span role="cell" className={s.muted}>
        {regionLabel(task.domain)}
      </span>
      <span role="cell" className={s.muted}>
        {formatSize(task.totalBytes)}
      </span>
      <span role="cell" className={s.state} title={st.tooltip || undefined} data-status={task.status}>
        {st.text}
        {task.status === 'failed' && task.errorMsg && <span className={s.reason}>{task.errorMsg}</span>}
        {st.progress !== undefined && (
          <progress className={s.progress} max={100} value={st.progress} aria-label={`${task.name} 进度`} />
        )}
      </span>
      <span role="cell" className={s.actions}>
        {actionsFor(task.status).map((a) => (
          <Button key={a} variant="link" onClick={() => onAction(task, a)}>
            {actionLabel(a, kind)}
          </Button>
        ))}
      </span>
    </div>
  );
}
