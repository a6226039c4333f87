/** The storage plan view's query keys. */
import { viewKeys } from '../../shared/queryKeys';

const keys = viewKeys('storage-plan');

export const storagePlanKeys = {
  region: (region: number | null) => keys.read('region', region),
};
