// How long one batch of "transfer:update" events takes to apply at 20,000
// tasks; a batch has one animation frame (16 ms). The former list-of-arrays
// form, which searched and copied a list per update, runs beside it as the
// reference. Run with `npm run bench`.
import { bench, describe } from 'vitest';
import { decodeTransferTask, type TransferTask } from '../bindings/types';
import { applyTransferUpdates, emptyTransferLists, setChildTasks, setTopTasks, type TransferLists } from './transfers';

const TASKS = 20_000;
const UPDATES = 2_000;
const FOLDER = 1;

const base = decodeTransferTask({});
const child = (id: number, transferredBytes = 0): TransferTask => ({
  ...base,
  id,
  kind: 'download',
  status: 'running',
  hasParent: true,
  parentId: FOLDER,
  transferredBytes,
});
const top = (id: number): TransferTask => ({ ...base, id, kind: 'download', status: 'running' });

const children = Array.from({ length: TASKS }, (_, i) => child(i + 10));
const tops = Array.from({ length: TASKS }, (_, i) => top(i + 10));
// Updates spread over the whole list, as progress of many parallel files.
const childUpdates = Array.from({ length: UPDATES }, (_, i) => child(10 + ((i * 7919) % TASKS), i));
const topUpdates = childUpdates.map((u) => ({ ...u, hasParent: false, parentId: 0 }));
const freshChildren = Array.from({ length: TASKS }, (_, i) => child(100_000 + i));

const withChildren: TransferLists = setChildTasks(setTopTasks(emptyTransferLists(), 'download', [top(FOLDER)]), 'download', FOLDER, children);
const withTops: TransferLists = setTopTasks(emptyTransferLists(), 'download', tops);

/** The former form: a plain array per list, searched and copied for each update. */
function arrayReference(list: TransferTask[], updates: TransferTask[]): TransferTask[] {
  let out = list;
  for (const task of updates) {
    const index = out.findIndex((t) => t.id === task.id);
    if (index < 0) {
      out = [task, ...out];
    } else {
      const next = out.slice();
      next[index] = { ...out[index], ...task };
      out = next;
    }
  }
  return out;
}

const options = { time: 400, iterations: 5 };
const once = { time: 0, iterations: 3, warmupIterations: 0, warmupTime: 0 };

describe(`${UPDATES} updates into ${TASKS} children of one folder (one frame is 16 ms)`, () => {
  bench('normalised lists', () => void applyTransferUpdates(withChildren, childUpdates), options);
  bench('array lists (reference)', () => void arrayReference(children, childUpdates), once);
});

describe(`${UPDATES} updates into ${TASKS} top-level tasks (one frame is 16 ms)`, () => {
  bench('normalised lists', () => void applyTransferUpdates(withTops, topUpdates), options);
  bench('array lists (reference)', () => void arrayReference(tops, topUpdates), once);
});

// The array form needs about 20 s for this one (quadratic), so it has no reference run here.
describe(`${TASKS} new children in one batch (one frame is 16 ms)`, () => {
  bench('normalised lists', () => void applyTransferUpdates(withChildren, freshChildren), options);
});
