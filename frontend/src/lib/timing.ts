/** Small timing rules of the frame, with injectable clocks and timers. */

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Ignores an event that follows the previous one by less than `windowMs`
 * (counted from the previous arrival, handled or not).
 */
export function repeatGate(windowMs: number, now: () => number = Date.now): () => boolean {
  let last: number | null = null;
  return () => {
    const t = now();
    const pass = last === null || t - last >= windowMs;
    last = t;
    return pass;
  };
}

export interface Size {
  width: number;
  height: number;
}

/**
 * Reports the window's size 300 ms after the last resize, and only when the
 * rounded size differs from the last one reported.
 */
export class WindowSizeReporter {
  private last: Size;
  private pending: Size | null = null;
  private timer: unknown = null;

  constructor(
    initial: Size,
    private readonly report: (size: Size) => void,
    private readonly timers: Timers = browserTimers,
    private readonly delayMs = 300,
  ) {
    this.last = { width: Math.round(initial.width), height: Math.round(initial.height) };
  }

  resized(size: Size): void {
    this.pending = size;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.flush();
    }, this.delayMs);
  }

  /** Reports at once (leaving the frame): the current size if it changed. */
  leave(current: Size): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.pending = current;
    this.flush();
  }

  private flush(): void {
    if (!this.pending) return;
    const size = { width: Math.round(this.pending.width), height: Math.round(this.pending.height) };
    this.pending = null;
    if (size.width === this.last.width && size.height === this.last.height) return;
    this.last = size;
    this.report(size);
  }
}

export type FrameScheduler = (fn: () => void) => void;

export const animationFrame: FrameScheduler = (fn) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
  else globalThis.setTimeout(fn, 16);
};

/**
 * Collects items by key until the next frame (the newest per key wins) and
 * then hands them over: one by one when a single item is pending, as a batch
 * otherwise.
 */
export class FrameCoalescer<T> {
  private pending = new Map<string | number, T>();
  private scheduled = false;

  constructor(
    private readonly keyOf: (item: T) => string | number,
    private readonly applyOne: (item: T) => void,
    private readonly applyBatch: (items: T[]) => void,
    private readonly schedule: FrameScheduler = animationFrame,
  ) {}

  push(item: T): void {
    const key = this.keyOf(item);
    this.pending.delete(key);
    this.pending.set(key, item);
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }

  /** Drops what is pending (the listener went away). */
  cancel(): void {
    this.pending.clear();
  }

  private flush(): void {
    this.scheduled = false;
    const items = [...this.pending.values()];
    this.pending.clear();
    if (items.length === 1) this.applyOne(items[0]);
    else if (items.length > 1) this.applyBatch(items);
  }
}
