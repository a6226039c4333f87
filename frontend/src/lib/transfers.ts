/** The front end's transfer lists and how "transfer:update" changes them. */
import type { TransferKind, TransferTask } from '../bindings/types';

export const TRANSFER_KINDS: TransferKind[] = ['download', 'upload', 'import'];

export type LoadStatus = 'idle' | 'loading' | 'ready';

/**
 * One kind's tasks, normalised: every task (top-level and loaded children)
 * by ID, with ordered ID lists for the top level and for each opened folder.
 * A batch of updates copies each list it touches once, so applying it costs
 * the size of the batch plus one copy per touched list, not a search per task.
 */
export interface KindLists {
  byId: ReadonlyMap<number, TransferTask>;
  /** Top-level task IDs, newest first as they arrive. */
  order: readonly number[];
  /** Child task IDs of opened folder tasks, by parent ID. */
  childOrder: Readonly<Record<number, readonly number[]>>;
  /** Top-level tasks whose status is neither "completed" nor "failed". */
  unfinished: number;
  status: LoadStatus;
}

export interface TransferLists {
  download: KindLists;
  upload: KindLists;
  import: KindLists;
  removedIds: ReadonlySet<number>;
  removedParents: ReadonlySet<number>;
}

const emptyKind = (): KindLists => ({ byId: new Map(), order: [], childOrder: {}, unfinished: 0, status: 'idle' });

export function emptyTransferLists(): TransferLists {
  return { download: emptyKind(), upload: emptyKind(), import: emptyKind(), removedIds: new Set(), removedParents: new Set() };
}

/** A task's kind; empty or unknown counts as "download". */
export function kindOf(task: Pick<TransferTask, 'kind'>): TransferKind {
  return task.kind === 'upload' || task.kind === 'import' ? task.kind : 'download';
}

const isUnfinished = (t: TransferTask | undefined) => t !== undefined && t.status !== 'completed' && t.status !== 'failed';

const tasksOf = (lists: KindLists, ids: readonly number[]): TransferTask[] =>
  ids.map((id) => lists.byId.get(id)).filter((t): t is TransferTask => t !== undefined);

/** A kind's top-level tasks in list order. */
export const topTasks = (state: TransferLists, kind: TransferKind): TransferTask[] => tasksOf(state[kind], state[kind].order);

/** The loaded children of a folder task, or undefined when none are loaded. */
export function childTasks(state: TransferLists, kind: TransferKind, parentId: number): TransferTask[] | undefined {
  const ids = state[kind].childOrder[parentId];
  return ids ? tasksOf(state[kind], ids) : undefined;
}

/** One kind's lists while a batch changes them: each part copied on first touch. */
class KindDraft {
  private byId: Map<number, TransferTask> | null = null;
  private freshTop: number[] = [];
  private touchedChildren = new Set<number>();
  private freshChildren = new Map<number, number[]>();
  private unfinished: number;

  constructor(private readonly base: KindLists) {
    this.unfinished = base.unfinished;
  }

  private map(): Map<number, TransferTask> {
    this.byId ??= new Map(this.base.byId);
    return this.byId;
  }

  private current(id: number): TransferTask | undefined {
    return (this.byId ?? this.base.byId).get(id);
  }

  upsertTop(task: TransferTask): void {
    const old = this.current(task.id);
    const known = old !== undefined && !old.hasParent;
    const next = known ? { ...old, ...task } : task;
    this.map().set(task.id, next);
    if (!known) this.freshTop.push(task.id);
    this.unfinished += (isUnfinished(next) ? 1 : 0) - (known && isUnfinished(old) ? 1 : 0);
  }

  upsertChild(task: TransferTask): void {
    const old = this.current(task.id);
    const listed = old !== undefined && old.hasParent && old.parentId === task.parentId && this.hasChildList(task.parentId);
    this.map().set(task.id, listed ? { ...old, ...task } : task);
    if (listed) return;
    let fresh = this.freshChildren.get(task.parentId);
    if (!fresh) this.freshChildren.set(task.parentId, (fresh = []));
    fresh.push(task.id);
    this.touchedChildren.add(task.parentId);
  }

  private hasChildList(parentId: number): boolean {
    return this.base.childOrder[parentId] !== undefined || this.touchedChildren.has(parentId);
  }

  changed(): boolean {
    return this.byId !== null;
  }

  finish(): KindLists {
    if (!this.byId) return this.base;
    const order = this.freshTop.length > 0 ? [...this.freshTop.reverse(), ...this.base.order] : this.base.order;
    let childOrder = this.base.childOrder;
    if (this.freshChildren.size > 0) {
      const copy: Record<number, readonly number[]> = { ...childOrder };
      for (const [parentId, fresh] of this.freshChildren) copy[parentId] = [...fresh.reverse(), ...(copy[parentId] ?? [])];
      childOrder = copy;
    }
    return { ...this.base, byId: this.byId, order, childOrder, unfinished: this.unfinished };
  }
}

/**
 * Applies updates in order and returns the new lists, or the same object when
 * nothing changed (so a batch makes at most one state change).
 */
export function applyTransferUpdates(state: TransferLists, updates: readonly TransferTask[]): TransferLists {
  const drafts: Partial<Record<TransferKind, KindDraft>> = {};
  for (const task of updates) {
    if (state.removedIds.has(task.id)) continue;
    const kind = kindOf(task);
    if (task.hasParent && (task.parentId === 0 || state.removedParents.has(task.parentId))) continue;
    const draft = (drafts[kind] ??= new KindDraft(state[kind]));
    if (task.hasParent) draft.upsertChild(task);
    else draft.upsertTop(task);
  }
  let next: TransferLists | null = null;
  for (const kind of TRANSFER_KINDS) {
    const draft = drafts[kind];
    if (!draft?.changed()) continue;
    next ??= { ...state };
    next[kind] = draft.finish();
  }
  return next ?? state;
}

/** Replaces a kind's top-level list with a fresh read; removed tasks stay out. */
export function setTopTasks(state: TransferLists, kind: TransferKind, tasks: readonly TransferTask[]): TransferLists {
  const lists = state[kind];
  const byId = new Map<number, TransferTask>();
  for (const [id, task] of lists.byId) if (task.hasParent) byId.set(id, task);
  const order: number[] = [];
  let unfinished = 0;
  for (const task of tasks) {
    if (state.removedIds.has(task.id) || byId.has(task.id)) continue;
    byId.set(task.id, task);
    order.push(task.id);
    if (isUnfinished(task)) unfinished++;
  }
  return { ...state, [kind]: { ...lists, byId, order, unfinished, status: 'ready' } };
}

/** Sets the children of a folder task from a fresh read; removed tasks stay out. */
export function setChildTasks(state: TransferLists, kind: TransferKind, parentId: number, tasks: readonly TransferTask[]): TransferLists {
  const lists = state[kind];
  const byId = new Map(lists.byId);
  for (const id of lists.childOrder[parentId] ?? []) byId.delete(id);
  const ids: number[] = [];
  for (const task of tasks) {
    if (state.removedIds.has(task.id)) continue;
    byId.set(task.id, task);
    ids.push(task.id);
  }
  return { ...state, [kind]: { ...lists, byId, childOrder: { ...lists.childOrder, [parentId]: ids } } };
}

/** Forgets the loaded children of a folder task (it was closed). */
export function dropChildTasks(state: TransferLists, kind: TransferKind, parentId: number): TransferLists {
  const lists = state[kind];
  const ids = lists.childOrder[parentId];
  if (!ids) return state;
  const byId = new Map(lists.byId);
  for (const id of ids) byId.delete(id);
  const childOrder = { ...lists.childOrder };
  delete childOrder[parentId];
  return { ...state, [kind]: { ...lists, byId, childOrder } };
}

/** Removes a cancelled or cleared task (a folder with its loaded children) for good. */
export function removeTransferTask(state: TransferLists, task: TransferTask): TransferLists {
  const kind = kindOf(task);
  const lists = state[kind];
  const removedIds = new Set(state.removedIds);
  const removedParents = new Set(state.removedParents);
  removedIds.add(task.id);
  const byId = new Map(lists.byId);
  const old = byId.get(task.id);
  byId.delete(task.id);
  const childOrder = { ...lists.childOrder };
  if (task.isDir) {
    for (const id of childOrder[task.id] ?? []) {
      removedIds.add(id);
      byId.delete(id);
    }
    delete childOrder[task.id];
    removedParents.add(task.id);
  }
  const wasTop = old !== undefined && !old.hasParent;
  return {
    ...state,
    [kind]: {
      ...lists,
      byId,
      order: wasTop ? lists.order.filter((id) => id !== task.id) : lists.order,
      childOrder,
      unfinished: lists.unfinished - (wasTop && isUnfinished(old) ? 1 : 0),
    },
    removedIds,
    removedParents,
  };
}

/** Whether any top-level task is still open (the side bar's dot). */
export function hasUnfinishedTransfers(state: TransferLists): boolean {
  return TRANSFER_KINDS.some((kind) => state[kind].unfinished > 0);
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
