import { describe, expect, it } from 'vitest';
import { decodeTransferTask, type TransferTask } from '../bindings/types';
import {
  applyTransferUpdates,
  childTasks,
  emptyTransferLists,
  topTasks,
  hasUnfinishedTransfers,
  removeTransferTask,
  taskFromTransferEvent,
} from './transfers';

const task = (t: Partial<TransferTask>): TransferTask => ({ ...decodeTransferTask({}), kind: 'download', status: 'queued', ...t });

describe('transfer updates', () => {
  it('an unknown task goes to the top; a known one is merged', () => {
    let s = emptyTransferLists();
    s = applyTransferUpdates(s, [task({ id: 1, name: 'a' }), task({ id: 2, name: 'b' })]);
    expect(topTasks(s, 'download').map((t) => t.id)).toEqual([2, 1]);
    s = applyTransferUpdates(s, [task({ id: 1, name: 'a', status: 'running', transferredBytes: 5 })]);
    expect(topTasks(s, 'download').map((t) => [t.id, t.status])).toEqual([
      [2, 'queued'],
      [1, 'running'],
    ]);
  });

  it('empty or unknown kinds count as downloads', () => {
    const s = applyTransferUpdates(emptyTransferLists(), [task({ id: 1, kind: '' }), task({ id: 2, kind: 'weird' }), task({ id: 3, kind: 'import' })]);
    expect(topTasks(s, 'download').map((t) => t.id)).toEqual([2, 1]);
    expect(topTasks(s, 'import').map((t) => t.id)).toEqual([3]);
  });

  it('a child update before its parent children were loaded starts a child list with just it', () => {
    const s = applyTransferUpdates(emptyTransferLists(), [task({ id: 9, hasParent: true, parentId: 4, kind: 'upload' })]);
    expect(childTasks(s, 'upload', 4)!.map((t) => t.id)).toEqual([9]);
    expect(topTasks(s, 'upload')).toEqual([]);
  });

  it('updates of removed tasks and children of removed parents are ignored', () => {
    let s = applyTransferUpdates(emptyTransferLists(), [
      task({ id: 1, isDir: true }),
      task({ id: 2, hasParent: true, parentId: 1 }),
      task({ id: 3 }),
    ]);
    s = removeTransferTask(s, topTasks(s, 'download').find((t) => t.id === 1)!);
    s = removeTransferTask(s, topTasks(s, 'download').find((t) => t.id === 3)!);
    const after = applyTransferUpdates(s, [task({ id: 3, status: 'running' }), task({ id: 5, hasParent: true, parentId: 1 }), task({ id: 2 })]);
    expect(after).toBe(s);
    expect(topTasks(s, 'download')).toEqual([]);
    expect(childTasks(s, 'download', 1)).toBeUndefined();
  });

  it('a batch that changes nothing keeps the same state object', () => {
    const s = emptyTransferLists();
    expect(applyTransferUpdates(s, [task({ id: 2, hasParent: true, parentId: 0 })])).toBe(s);
  });

  it('the side bar dot shows while a top-level task is neither completed nor failed', () => {
    const s = applyTransferUpdates(emptyTransferLists(), [task({ id: 1, status: 'completed' }), task({ id: 2, kind: 'upload', status: 'failed' })]);
    expect(hasUnfinishedTransfers(s)).toBe(false);
    expect(hasUnfinishedTransfers(applyTransferUpdates(s, [task({ id: 3, kind: 'import', status: 'paused' })]))).toBe(true);
  });
});

describe('"transfer:update" payloads', () => {
  it.each([
    ['task without kind takes the payload kind', { kind: 'upload', task: { id: 1 } }, 'upload'],
    ['task kind wins', { kind: 'upload', task: { id: 1, kind: 'import' } }, 'import'],
    ['no task is ignored', { kind: 'upload' }, null],
    ['not an object is ignored', 'x', null],
  ])('%s', (_name, payload, kind) => {
    const t = taskFromTransferEvent(payload, decodeTransferTask);
    expect(t === null ? null : t.kind).toBe(kind);
  });
});
