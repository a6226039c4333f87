/** The rental view's query keys. */
import { viewKeys } from '../../shared/queryKeys';

const keys = viewKeys('rental');

export const rentalKeys = {
  pools: (scope: unknown, region: string | null) => keys.read('pools', scope, region),
  account: () => keys.read('account'),
  images: (...params: unknown[]) => keys.read('images', ...params),
  imageConfig: () => keys.read('image-config'),
  teams: () => keys.read('teams'),
};
