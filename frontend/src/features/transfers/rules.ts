/** How the transfers view shows a task: state text, actions, filters, badges and its place in the drive. */
import type { TransferKind, TransferTask } from '../../bindings/types';
import { formatSpeed, percentOfBytes } from '../../lib/formats';
import { normalizeSelection, type ScopeChoice } from '../../lib/scope';

export type Filter = 'all' | 'active' | 'preparing' | 'queued' | 'paused' | 'failed' | 'completed';

export const FILTERS: [Filter, string][] = [
  ['all', '全部状态'],
  ['active', '进行中'],
  ['preparing', '解析中'],
  ['queued', '排队中'],
  ['paused', '已暂停'],
  ['failed', '已失败'],
  ['completed', '已完成'],
];

export function matchesFilter(task: Pick<TransferTask, 'status'>, filter: Filter): boolean {
  if (filter === 'all') return true;
  if (filter === 'active') return task.status === 'running' || task.status === 'preparing';
  return task.status === filter;
}

export const isUnfinished = (t: Pick<TransferTask, 'status'>) => t.status !== 'completed' && t.status !== 'failed' && t.status !== 'canceled';

/** The tab badge: hidden at 0, "99+" above 99. */
export function badgeText(tasks: readonly Pick<TransferTask, 'status'>[]): string | null {
  const n = tasks.filter(isUnfinished).length;
  if (n === 0) return null;
  return n > 99 ? '99+' : String(n);
}

export interface StateText {
  text: string;
  tooltip?: string;
  progress?: number;
}

export function stateText(task: TransferTask, kind: TransferKind): StateText {
  switch (task.status) {
    case 'preparing':
      if (task.isDir && !task.hasParent) {
        return kind === 'import' ? { text: '解析中', tooltip: '正在解析导入目录' } : { text: '扫描中', tooltip: '正在展开文件夹任务' };
      }
      return task.isDir ? { text: '准备中', tooltip: '正在展开文件夹任务' } : { text: '准备中' };
    case 'running': {
      const percent = percentOfBytes(task.transferredBytes, task.totalBytes);
      return { text: `${percent}% · ${formatSpeed(task.speedBps)}`, progress: percent };
    }
    case 'failed':
      return { text: '失败', tooltip: task.errorMsg };
    case 'paused':
      return { text: '已暂停' };
    case 'completed':
      return { text: '已完成' };
    case 'queued':
      return { text: '排队中' };
    case 'canceled':
      return { text: '已取消' };
    default:
      return { text: '未知' };
  }
}

export type Action = 'pause' | 'resume' | 'retry' | 'cancel' | 'open' | 'clear';

export function actionsFor(status: string): Action[] {
  switch (status) {
    case 'running':
      return ['pause', 'cancel'];
    case 'paused':
      return ['resume', 'cancel'];
    case 'failed':
      return ['retry', 'cancel'];
    case 'completed':
      return ['open', 'clear'];
    case 'preparing':
    case 'queued':
      return ['cancel'];
    default:
      return [];
  }
}

export function actionLabel(action: Action, kind: TransferKind): string {
  const labels: Record<Action, string> = {
    pause: '暂停',
    resume: '开始',
    retry: '重试',
    cancel: '取消',
    open: kind === 'download' ? '打开' : '在网盘中查看',
    clear: '清除记录',
  };
  return labels[action];
}

export const ACTION_FAILURES: Record<Action, string> = {
  pause: '暂停失败',
  resume: '继续失败',
  retry: '重试失败',
  cancel: '取消失败',
  clear: '清除失败',
  open: '打开失败',
};

export interface DriveLocation {
  choice: ScopeChoice;
  folder: string;
  select: string | null;
}

/** Where an uploaded or imported task lies in the drive, or null when it cannot be told. */
export function locateInDrive(task: TransferTask): DriveLocation | null {
  const sel = normalizeSelection({ scopeType: task.scopeType, teamId: task.groupId, domain: task.domain, line: task.line });
  if (sel.domain === null || sel.domain < 0 || task.line.trim() === '') return null;
  const choice: ScopeChoice = { scopeType: sel.scopeType, teamId: sel.teamId ?? 0, domain: sel.domain, line: task.line };
  let path = task.remotePath.trim();
  while (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  if (path === '' || path === '/') return { choice, folder: '/', select: task.name || null };
  const cut = path.lastIndexOf('/');
  const folder = cut > 0 ? path.slice(0, cut) : '/';
  const leaf = path.slice(cut + 1);
  return { choice, folder, select: leaf.trim() !== '' ? leaf : task.name || null };
}

/** The tab named by the URL's `tab` query, else downloads. */
export const tabOf = (query: string | null): TransferKind => (query === 'upload' || query === 'import' ? query : 'download');
