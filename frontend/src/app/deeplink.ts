/** Deep links: which "quorrel-desktop://" links the app follows, and the queue before the router exists. */
import { deepLinkAccepts } from './routes';

/**
 * The in-app location a deep link leads to (path, query and fragment), or
 * null when the link is not one the app follows.
 */
export function deepLinkTarget(payload: unknown): string | null {
  if (typeof payload !== 'string') return null;
  let url: URL;
  try {
    url = new URL(payload.trim());
  } catch {
    return null;
  }
  if (url.protocol.toLowerCase() !== 'quorrel-desktop:') return null;
  const path = `/${url.host}${url.pathname}`.replace(/^\/+/, '/');
  if (!deepLinkAccepts(path)) return null;
  return `${path}${url.search}${url.hash}`;
}

type Navigate = (to: string) => void;

/** Holds links that arrive before the router exists and replays them in order. */
export class DeepLinkRouter {
  private navigate: Navigate | null = null;
  private readonly queue: string[] = [];

  handle(payload: unknown): void {
    const target = deepLinkTarget(payload);
    if (target === null) return;
    if (this.navigate) this.navigate(target);
    else this.queue.push(target);
  }

  /** Attaches the router; queued links are navigated to at once, in order. */
  attach(navigate: Navigate): () => void {
    this.navigate = navigate;
    while (this.queue.length > 0 && this.navigate === navigate) {
      navigate(this.queue.shift()!);
    }
    return () => {
      if (this.navigate === navigate) this.navigate = null;
    };
  }
}

/** The process's deep-link router. */
export const deepLinks = new DeepLinkRouter();
