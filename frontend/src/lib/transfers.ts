/** The front end's transfer lists and how "transfer:update" changes them. */
import type { TransferKind, TransferTask } from '../bindings/types';

export const TRANSFER_KINDS: TransferKind[] = ['download', 'upload', 'import'];

export type LoadStatus = 'idle' | 'loading' | 'ready';

export interface KindLists {
  /** Top-level tasks, newest first as they arrive. */
  tasks: TransferTask[];
  /** Children of opened folder tasks, by parent ID. */
  children: Record<number, TransferTask[]>;
  status: LoadStatus;
}

export interface TransferLists {
  download: KindLists;
  upload: KindLists;
  import: KindLists;
  removedIds: ReadonlySet<number>;
  removedParents: ReadonlySet<number>;
}

const emptyKind = (): KindLists => ({ tasks: [], children: {}, status: 'idle' });

export function emptyTransferLists(): TransferLists {
  return { download: emptyKind(), upload: emptyKind(), import: emptyKind(), removedIds: new Set(), removedParents: new Set() };
}

/** A task's kind; empty or unknown counts as "download". */
export function kindOf(task: Pick<TransferTask, 'kind'>): TransferKind {
  return task.kind === 'upload' || task.kind === 'import' ? task.kind : 'download';
}

function upsert(list: TransferTask[], task: TransferTask): TransferTask[] {
  const index = list.findIndex((t) => t.id === task.id);
  if (index < 0) return [task, ...list];
  const next = list.slice();
  next[index] = { ...list[index], ...task };
  return next;
}

/**
 * Applies updates in order and returns the new lists, or the same object when
 * nothing changed (so a batch makes at most one state change).
 */
export function applyTransferUpdates(state: TransferLists, updates: TransferTask[]): TransferLists {
  let next: TransferLists | null = null;
  const kinds: Partial<Record<TransferKind, KindLists>> = {};
  const kindState = (kind: TransferKind): KindLists => {
    if (!kinds[kind]) kinds[kind] = { ...state[kind], children: { ...state[kind].children } };
    return kinds[kind]!;
  };
  for (const task of updates) {
    if (state.removedIds.has(task.id)) continue;
    const kind = kindOf(task);
    if (task.hasParent) {
      if (task.parentId === 0 || state.removedParents.has(task.parentId)) continue;
      const lists = kindState(kind);
      lists.children[task.parentId] = upsert(lists.children[task.parentId] ?? [], task);
    } else {
      const lists = kindState(kind);
      lists.tasks = upsert(lists.tasks, task);
    }
    next ??= { ...state };
  }
  if (!next) return state;
  for (const kind of TRANSFER_KINDS) if (kinds[kind]) next[kind] = kinds[kind]!;
  return next;
}

/** Removes a cancelled or cleared task (a folder with its loaded children) for good. */
export function removeTransferTask(state: TransferLists, task: TransferTask): TransferLists {
  const kind = kindOf(task);
  const lists = state[kind];
  const removedIds = new Set(state.removedIds);
  const removedParents = new Set(state.removedParents);
  removedIds.add(task.id);
  const children = { ...lists.children };
  if (task.isDir) {
    for (const child of children[task.id] ?? []) removedIds.add(child.id);
    delete children[task.id];
    removedParents.add(task.id);
  }
  return {
    ...state,
    [kind]: { ...lists, tasks: lists.tasks.filter((t) => t.id !== task.id), children },
    removedIds,
    removedParents,
  };
}

/** Whether any top-level task is still open (the side bar's dot). */
export function hasUnfinishedTransfers(state: TransferLists): boolean {
  return TRANSFER_KINDS.some((kind) =>
    state[kind].tasks.some((t) => t.status !== 'completed' && t.status !== 'failed'),
  );
}

/**
 * The task of a "transfer:update" payload {kind, task}; a task without a kind
 * takes the payload's. A payload without a task gives null.
 */
export function taskFromTransferEvent(payload: unknown, decode: (v: unknown) => TransferTask): TransferTask | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { kind, task } = payload as { kind?: unknown; task?: unknown };
  if (typeof task !== 'object' || task === null) return null;
  const decoded = decode(task);
  if (decoded.kind === '' && typeof kind === 'string') decoded.kind = kind;
  return decoded;
}
