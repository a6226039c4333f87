/** The billing view's query keys. */
import { viewKeys } from '../../shared/queryKeys';

const keys = viewKeys('billing');

export const billingKeys = {
  firstPage: (tab: string, keywords: string) => keys.read('first-page', tab, keywords),
};
