import { create } from 'zustand';
import { TransferService } from '../bindings';
import type { TransferKind, TransferTask } from '../bindings/types';
import {
  applyTransferUpdates,
  emptyTransferLists,
  removeTransferTask,
  type TransferLists,
} from '../lib/transfers';

const LISTERS = {
  download: () => TransferService.ListDownloadTasks(),
  upload: () => TransferService.ListUploadTasks(),
  import: () => TransferService.ListImportTasks(),
} as const;

const SUBTASK_LISTERS = {
  download: (id: number) => TransferService.ListDownloadSubtasks(id),
  upload: (id: number) => TransferService.ListUploadSubtasks(id),
  import: (id: number) => TransferService.ListImportSubtasks(id),
} as const;

interface TransferActions {
  /** Loads a kind's top-level list; skipped while one is loading. */
  load(kind: TransferKind): Promise<void>;
  loadChildren(kind: TransferKind, parentId: number): Promise<void>;
  dropChildren(kind: TransferKind, parentId: number): void;
  apply(updates: TransferTask[]): void;
  remove(task: TransferTask): void;
  /** Empties every list and mark (login, logout). */
  reset(): void;
}

export const useTransfers = create<TransferLists & TransferActions>()((set, get) => {
  let generation = 0;
  return {
    ...emptyTransferLists(),
    async load(kind) {
      if (get()[kind].status === 'loading') return;
      const gen = generation;
      set((s) => ({ [kind]: { ...s[kind], status: 'loading' } }) as Partial<TransferLists>);
      try {
        const tasks = await LISTERS[kind]();
        if (gen !== generation) return;
        set((s) => ({
          [kind]: { ...s[kind], tasks: tasks.filter((t) => !s.removedIds.has(t.id)), status: 'ready' },
        }) as Partial<TransferLists>);
      } catch {
        if (gen !== generation) return;
        set((s) => ({ [kind]: { ...s[kind], status: 'ready' } }) as Partial<TransferLists>);
      }
    },
    async loadChildren(kind, parentId) {
      const gen = generation;
      let children: TransferTask[];
      try {
        children = await SUBTASK_LISTERS[kind](parentId);
      } catch {
        children = [];
      }
      if (gen !== generation) return;
      set((s) => ({
        [kind]: {
          ...s[kind],
          children: { ...s[kind].children, [parentId]: children.filter((t) => !s.removedIds.has(t.id)) },
        },
      }) as Partial<TransferLists>);
    },
    dropChildren(kind, parentId) {
      set((s) => {
        const children = { ...s[kind].children };
        delete children[parentId];
        return { [kind]: { ...s[kind], children } } as Partial<TransferLists>;
      });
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
      generation++;
      set(emptyTransferLists());
    },
  };
});
