import { lazy, Suspense, useSyncExternalStore, type ComponentProps } from 'react';
import type { Toaster } from 'sonner';
import { loadNotifier, notifierWanted, onNotifierWanted } from '../lib/notify';

const LoadedToaster = lazy(() => loadNotifier().then((module) => ({ default: module.Toaster })));

/** The toaster, mounted once the first notice is asked for (lib/notify); nothing before. */
export function LazyToaster(props: ComponentProps<typeof Toaster>) {
  const wanted = useSyncExternalStore(onNotifierWanted, notifierWanted);
  if (!wanted) return null;
  return (
    <Suspense fallback={null}>
      <LoadedToaster {...props} />
    </Suspense>
  );
}
