/**
 * Notices in the corner (the toast library), loaded with the first notice
 * rather than with the first page: a notice asked for before the library is
 * there waits, in order, and shows once it is. Everything the page shows as
 * a toast goes through `toast` here.
 */
import type { ExternalToast } from 'sonner';

type Notifier = typeof import('sonner');
type Message = Parameters<Notifier['toast']['success']>[0];

let notifier: Notifier | null = null;
let loading: Promise<Notifier> | null = null;
const listeners = new Set<() => void>();

/** Loads the library (once); the toaster mounts from then on. */
export function loadNotifier(): Promise<Notifier> {
  if (!loading) {
    loading = import('sonner').then((module) => {
      notifier = module;
      return module;
    });
    for (const listener of listeners) listener();
  }
  return loading;
}

/** Whether a notice was asked for, so the toaster is wanted. */
export const notifierWanted = (): boolean => loading !== null;

/** Calls `listener` when the toaster becomes wanted; returns its removal. */
export function onNotifierWanted(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function run(show: (n: Notifier) => void): void {
  if (notifier) show(notifier);
  else
    loadNotifier().then(show, (err: unknown) => {
      // Without the library there is nowhere to show the notice: the console keeps it.
      console.error('notice not shown:', err);
    });
}

export const toast = {
  success: (message: Message, data?: ExternalToast) => run((n) => n.toast.success(message, data)),
  error: (message: Message, data?: ExternalToast) => run((n) => n.toast.error(message, data)),
  warning: (message: Message, data?: ExternalToast) => run((n) => n.toast.warning(message, data)),
  info: (message: Message, data?: ExternalToast) => run((n) => n.toast.info(message, data)),
  dismiss: (id?: string | number) => run((n) => n.toast.dismiss(id)),
};
