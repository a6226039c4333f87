/**
 * Server state: reads are TanStack queries over this one client; views read
 * through `useScopedQuery` (./scopedQuery, with the query observer it needs).
 * The client loads with the signed-in frame, which provides it, never with
 * the login page. Logging in and out clears the whole cache.
 */
import { QueryClient } from '@tanstack/react-query';
import { clearedWithSession } from './sessionData';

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

clearedWithSession(() => queryClient.clear());
