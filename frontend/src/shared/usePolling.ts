import { useEffect, useSyncExternalStore } from 'react';

function subscribeVisibility(onChange: () => void): () => void {
  document.addEventListener('visibilitychange', onChange);
  return () => document.removeEventListener('visibilitychange', onChange);
}

/** Whether the page is visible (the window not hidden or minimised). */
export function usePageVisible(): boolean {
  return useSyncExternalStore(
    subscribeVisibility,
    () => document.visibilityState !== 'hidden',
    () => true,
  );
}

/**
 * Reads again `delayMs` after each answer (`answeredAt` changes on success
 * and failure alike), only while `active` and the page is visible; showing
 * the page again after it was hidden reads at once.
 */
export function usePolling(refetch: () => unknown, answeredAt: number, delayMs: number, active: boolean): void {
  const visible = usePageVisible();
  useEffect(() => {
    if (!active || !visible || answeredAt === 0) return;
    const wait = Math.max(0, answeredAt + delayMs - Date.now());
    const timer = setTimeout(() => void refetch(), wait);
    return () => clearTimeout(timer);
  }, [refetch, answeredAt, delayMs, active, visible]);
}

/** A query's last answer, success or failure: what `usePolling` counts its delay from. */
export const answeredAt = (query: { dataUpdatedAt: number; errorUpdatedAt: number }): number => Math.max(query.dataUpdatedAt, query.errorUpdatedAt);
