import { describe, expect, it } from 'vitest';
import { FrameCoalescer, repeatGate, WindowSizeReporter, type Timers } from './timing';

/** Timers driven by hand: `advance` runs whatever falls due. */
class ManualTimers implements Timers {
  now = 0;
  private next = 1;
  private pending = new Map<number, { at: number; fn: () => void }>();
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.pending.delete(handle as number);
  }
  advance(ms: number) {
    this.now += ms;
    for (const [id, t] of [...this.pending]) {
      if (t.at <= this.now) {
        this.pending.delete(id);
        t.fn();
      }
    }
  }
}

describe('repeated "auth:expired"', () => {
  it.each([
    ['1 ms apart: one handled', [0, 1], [true, false]],
    ['1600 ms apart: both handled', [0, 1600], [true, true]],
    ['exactly 1500 ms apart: both handled', [0, 1500], [true, true]],
    ['a burst counts from the previous arrival', [0, 1000, 2000, 3600], [true, false, false, true]],
  ])('%s', (_name, times, expected) => {
    let t = 0;
    const gate = repeatGate(1500, () => t);
    expect(
      times.map((at) => {
        t = at;
        return gate();
      }),
    ).toEqual(expected);
  });
});

describe('window size reports', () => {
  const setup = () => {
    const timers = new ManualTimers();
    const reports: string[] = [];
    const reporter = new WindowSizeReporter({ width: 1120, height: 720 }, (s) => reports.push(`${s.width}x${s.height}`), timers);
    return { timers, reports, reporter };
  };

  it('continuous resizing reports once, 300 ms after the last resize', () => {
    const { timers, reports, reporter } = setup();
    for (let i = 0; i < 10; i++) {
      reporter.resized({ width: 1200 + i, height: 800.4 });
      timers.advance(100);
    }
    expect(reports).toEqual([]);
    timers.advance(199);
    expect(reports).toEqual([]);
    timers.advance(1);
    expect(reports).toEqual(['1209x800']);
  });

  it('does not report when the final size equals the last reported one', () => {
    const { timers, reports, reporter } = setup();
    reporter.resized({ width: 1300, height: 700 });
    reporter.resized({ width: 1120.2, height: 719.6 });
    timers.advance(300);
    expect(reports).toEqual([]);
  });

  it('leaving reports at once without waiting', () => {
    const { timers, reports, reporter } = setup();
    reporter.resized({ width: 1000, height: 600 });
    reporter.leave({ width: 1001, height: 600 });
    expect(reports).toEqual(['1001x600']);
    timers.advance(1000);
    expect(reports).toEqual(['1001x600']);
  });
});

describe('per-frame coalescing', () => {
  const setup = () => {
    const frames: Array<() => void> = [];
    const one: string[] = [];
    const batches: string[][] = [];
    const c = new FrameCoalescer<{ id: number; v: string }>(
      (x) => x.id,
      (x) => one.push(x.v),
      (xs) => batches.push(xs.map((x) => x.v)),
      (fn) => frames.push(fn),
    );
    const frame = () => frames.splice(0).forEach((fn) => fn());
    return { c, one, batches, frames, frame };
  };

  it('three quick updates for one task within a frame apply only the last', () => {
    const { c, one, batches, frames, frame } = setup();
    c.push({ id: 1, v: 'a' });
    c.push({ id: 1, v: 'b' });
    c.push({ id: 1, v: 'c' });
    expect(frames).toHaveLength(1);
    frame();
    expect(one).toEqual(['c']);
    expect(batches).toEqual([]);
  });

  it('several tasks in one frame go as one batch, newest per task', () => {
    const { c, one, batches, frame } = setup();
    c.push({ id: 1, v: '1a' });
    c.push({ id: 2, v: '2a' });
    c.push({ id: 1, v: '1b' });
    frame();
    expect(one).toEqual([]);
    expect(batches).toEqual([['2a', '1b']]);
  });

  it('a later frame starts afresh; cancel drops what is pending', () => {
    const { c, one, frame } = setup();
    c.push({ id: 1, v: 'a' });
    frame();
    c.push({ id: 2, v: 'b' });
    c.cancel();
    frame();
    expect(one).toEqual(['a']);
  });
});
