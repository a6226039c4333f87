/**
 * Usage reports to the web-analytics service. The script is loaded only when
 * the build names an analytics host (and site); without one nothing is
 * loaded and every call is dropped.
 */

export interface AnalyticsSettings {
  host: string;
  siteId: string;
  scriptId: string;
}

/** What the analytics script installs on the page. */
export interface AnalyticsObject {
  event(name: string, properties?: Record<string, unknown>): void;
  identify(userId: string, traits?: Record<string, unknown>): void;
  clearUserId(): void;
}

export const ANALYTICS_GLOBAL = 'rybbit';
const POLL_ATTEMPTS = 20;
const POLL_INTERVAL_MS = 100;
const QUEUE_LIMIT = 200;

export interface AnalyticsEnvironment {
  document: Document;
  window: Window;
  setTimeout(fn: () => void, ms: number): unknown;
}

type Call = (target: AnalyticsObject) => void;

export class Analytics {
  private target: AnalyticsObject | null = null;
  private queue: Call[] = [];
  private loading = false;

  constructor(
    private readonly settings: AnalyticsSettings,
    private readonly env: AnalyticsEnvironment | null = typeof window === 'undefined'
      ? null
      : { document, window, setTimeout: (fn, ms) => window.setTimeout(fn, ms) },
  ) {}

  get enabled(): boolean {
    return this.settings.host !== '' && this.settings.siteId !== '' && this.env !== null;
  }

  /** Adds the script element once; a script that failed to load is removed so a later start retries. */
  start(): void {
    if (!this.enabled || this.loading || this.target) return;
    const env = this.env!;
    const existing = env.document.getElementById(this.settings.scriptId);
    this.loading = true;
    if (existing) {
      this.poll(0);
      return;
    }
    const script = env.document.createElement('script');
    script.id = this.settings.scriptId;
    script.src = `${this.settings.host}/api/script.js`;
    script.defer = true;
    script.async = true;
    script.setAttribute('data-site-id', this.settings.siteId);
    script.setAttribute('data-replay-collect-fonts', 'false');
    script.setAttribute('data-replay-slim-dom-options', 'true');
    script.setAttribute('data-replay-batch-size', '20');
    script.setAttribute('data-replay-batch-interval', '2000');
    script.addEventListener('load', () => this.poll(0));
    script.addEventListener('error', () => {
      script.remove();
      this.loading = false;
    });
    env.document.head.appendChild(script);
  }

  event(name: string, properties: Record<string, unknown> = {}): void {
    const props = { ...properties, fe_version: 'desktop' };
    this.run((t) => t.event(name, props));
  }

  identify(userId: string, traits: Record<string, unknown>): void {
    this.run((t) => t.identify(userId, traits));
  }

  clearUserId(): void {
    this.run((t) => t.clearUserId());
  }

  private run(call: Call): void {
    if (!this.enabled) return;
    if (this.target) {
      this.safely(call, this.target);
      return;
    }
    if (this.queue.length < QUEUE_LIMIT) this.queue.push(call);
  }

  private safely(call: Call, target: AnalyticsObject): void {
    try {
      call(target);
    } catch {
      // Analytics never breaks the page.
    }
  }

  private poll(attempt: number): void {
    const env = this.env!;
    const candidate = (env.window as unknown as Record<string, unknown>)[ANALYTICS_GLOBAL] as AnalyticsObject | undefined;
    if (candidate && typeof candidate.event === 'function') {
      this.target = candidate;
      this.loading = false;
      const queued = this.queue;
      this.queue = [];
      for (const call of queued) this.safely(call, candidate);
      return;
    }
    if (attempt + 1 >= POLL_ATTEMPTS) {
      this.loading = false;
      return;
    }
    env.setTimeout(() => this.poll(attempt + 1), POLL_INTERVAL_MS);
  }
}
