import { create } from 'zustand';
import { logFailure } from '../lib/action';
import { TransferService } from '../bindings';
import type { TransferKind, TransferTask } from '../bindings/types';
import type { CallOptions } from '../runtime/transport';
import {
  applyTransferUpdates,
  dropChildTasks,
  emptyTransferLists,
  removeTransferTask,
  setChildTasks,
  setTopTasks,
  type TransferLists,
} from '../lib/transfers';
import { clearedWithSession } from '../lib/sessionData';

const LISTERS = {
  download: (o: CallOptions) => TransferService.ListDownloadTasks.withOptions(o),
  upload: (o: CallOptions) => TransferService.ListUploadTasks.withOptions(o),
  import: (o: CallOptions) => TransferService.ListImportTasks.withOptions(o),
} as const;

const SUBTASK_LISTERS = {
  download: (o: CallOptions, id: number) => TransferService.ListDownloadSubtasks.withOptions(o, id),
  upload: (o: CallOptions, id: number) => TransferService.ListUploadSubtasks.withOptions(o, id),
  import: (o: CallOptions, id: number) => TransferService.ListImportSubtasks.withOptions(o, id),
} as const;

interface TransferActions {
  /** Loads a kind's top-level list; skipped while one is loading. */
  load(kind: TransferKind): Promise<void>;
  loadChildren(kind: TransferKind, parentId: number): Promise<void>;
  dropChildren(kind: TransferKind, parentId: number): void;
  apply(updates: TransferTask[]): void;
  remove(task: TransferTask): void;
  /** Empties every list and mark and cancels pending reads (login, logout). */
  reset(): void;
}

export const useTransfers = create<TransferLists & TransferActions>()((set, get) => {
  // Reads started before a reset are cancelled with it and change nothing.
  let session = new AbortController();
  return {
    ...emptyTransferLists(),
    async load(kind) {
      if (get()[kind].status === 'loading') return;
      const { signal } = session;
      set((s) => ({ [kind]: { ...s[kind], status: 'loading' } }) as Partial<TransferLists>);
      try {
        const tasks = await LISTERS[kind]({ signal });
        if (signal.aborted) return;
        set((s) => setTopTasks(s, kind, tasks));
      } catch (err) {
        logFailure('transfers.load', err);
        if (signal.aborted) return;
        set((s) => ({ [kind]: { ...s[kind], status: 'ready' } }) as Partial<TransferLists>);
      }
    },
    async loadChildren(kind, parentId) {
      const { signal } = session;
      let children: TransferTask[];
      try {
        children = await SUBTASK_LISTERS[kind]({ signal }, parentId);
      } catch (err) {
        logFailure('transfers.load-children', err);
        children = [];
      }
      if (signal.aborted) return;
      set((s) => setChildTasks(s, kind, parentId, children));
    },
    dropChildren(kind, parentId) {
      set((s) => dropChildTasks(s, kind, parentId));
    },
    apply(updates) {
      const state = get();
      const next = applyTransferUpdates(state, updates);
      if (next !== state) set(next);
    },
    remove(task) {
      set((s) => removeTransferTask(s, task));
    },
    reset() {
      session.abort();
      session = new AbortController();
      set(emptyTransferLists());
    },
  };
});

clearedWithSession(() => useTransfers.getState().reset());

/** One task by kind and ID, for a row that re-renders only when its own task changes. */
export function useTransferTask(kind: TransferKind, id: number): TransferTask | undefined {
  return useTransfers((s) => s[kind].byId.get(id));
}
