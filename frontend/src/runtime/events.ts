/**
 * Named events from the back end. In the window the shell evaluates
 * `window.__zentoraEmit(name, payload)`; in browser mode the page reads the
 * same events as server-sent events. The back end buffers events until the
 * page reports that it listens.
 */

export const EVENT_NAMES = [
  'transfer:update',
  'update:progress',
  'files:dropped',
  'auth:expired',
  'app:quit-confirm-required',
  'app:deep-link',
] as const;
export type EventName = (typeof EVENT_NAMES)[number];

type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();

/** Adds a handler; the returned function removes it again. */
export function onEvent(name: EventName, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

/** Hands one event to its handlers; a throwing handler does not stop the others. */
export function dispatchEvent(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      queueMicrotask(() => {
        throw err;
      });
    }
  }
}

declare global {
  interface Window {
    __zentoraEmit?: (name: string, payload: unknown) => void;
  }
}

function isBrowserMode(): boolean {
  return location.protocol === 'http:' || location.protocol === 'https:';
}

let connected = false;

/**
 * Starts receiving events and resolves once the page can receive them, so
 * that `reportReady` can follow. Safe to call once only.
 */
export function connectEvents(): Promise<void> {
  if (connected) return Promise.resolve();
  connected = true;
  window.__zentoraEmit = (name, payload) => dispatchEvent(name, payload);
  if (!isBrowserMode() || typeof EventSource === 'undefined') return Promise.resolve();
  return new Promise((resolve) => {
    const source = new EventSource('/__runtime/events', { withCredentials: true });
    for (const name of EVENT_NAMES) {
      source.addEventListener(name, (event) => {
        let payload: unknown;
        try {
          payload = JSON.parse((event as MessageEvent<string>).data);
        } catch {
          return;
        }
        dispatchEvent(name, payload);
      });
    }
    let first = true;
    source.addEventListener('open', () => {
      // A reconnect after a dropped stream reports ready again so that events
      // buffered meanwhile are delivered.
      if (first) {
        first = false;
        resolve();
      } else {
        void reportReady();
      }
    });
    source.addEventListener('error', () => {
      if (first) {
        first = false;
        resolve();
      }
    });
  });
}

/** Tells the back end the page listens; buffered events follow. */
export async function reportReady(): Promise<void> {
  try {
    await fetch('/__runtime/ready', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch {
    // The back end retries nothing here; a page without a back end simply gets no events.
  }
}
