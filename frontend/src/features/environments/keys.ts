/** The environments view's query keys. */
import { viewKeys } from '../../shared/queryKeys';

const keys = viewKeys('environments');

export const environmentKeys = {
  quota: (...params: unknown[]) => keys.read('quota', ...params),
  list: (...params: unknown[]) => keys.read('list', ...params),
};
