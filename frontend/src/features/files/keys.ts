/** The files view's query keys. */
import { viewKeys } from '../../shared/queryKeys';
import { scopeKey, type Scope } from '../../shared/scopedQuery';

const keys = viewKeys('files');

export const fileKeys = {
  list: (folder: string, canList: boolean) => keys.read('list', folder, canList),
  snapshots: () => keys.read('snapshots'),
  subvolumes: (role: unknown, expired: unknown) => keys.read('subvolumes', role, expired),
  /** Every listing in one scope (to list again after a change). */
  listsIn: (scope: Scope) => [...scopeKey(scope), ...keys.read('list')],
};
