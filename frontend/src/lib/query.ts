/**
 * Server state: reads are TanStack queries over this one client; views read
 * through `useScopedQuery` (./scopedQuery, kept out of the initial bundle
 * with the query observer it needs). Logging out clears the whole cache.
 */
import { QueryClient } from '@tanstack/react-query';

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      // Failures are shown by the views; a failed call is not silently repeated.
      retry: false,
      refetchOnWindowFocus: false,
      staleTime: 30_000,
    },
  },
});
