/** The instance views' query keys. */
import { viewKeys } from '../../shared/queryKeys';

const keys = viewKeys('instances');

export const instanceKeys = {
  list: (page: number, keywords: string, statuses: string) => keys.read('list', page, keywords, statuses),
  detail: (id: number) => keys.read('detail', id),
  monitor: (displayID: string) => keys.read('monitor', displayID),
  bills: (displayID: string, status: unknown, totalCost: unknown) => keys.read('bills', displayID, status, totalCost),
  charts: (displayID: string, types: string) => keys.read('charts', displayID, types),
  operation: (id: number, ...params: unknown[]) => keys.read('operation', id, ...params),
  /** Every listing of one instance's files (to list them all again). */
  files: (id: number) => keys.read('files', id),
  /** The lists of instances, in every scope. */
  lists: keys.matches('list'),
  /** The lists and the details of instances, in every scope. */
  listsAndDetails: keys.matches('list', 'detail'),
};
