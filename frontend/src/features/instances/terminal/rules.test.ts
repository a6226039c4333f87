import { describe, expect, it, vi } from 'vitest';
import { chunkInput, clipboardKey, nextReconnect, terminalTheme, utf8ByteLength, WriteQueue, type ReconnectCounters } from './rules';

describe('input chunking', () => {
  it('cuts 200,000 ASCII bytes into 65,536 × 3 and 3,392, in order', () => {
    const input = Array.from({ length: 200_000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    const pieces = chunkInput(input);
    expect(pieces.map(utf8ByteLength)).toEqual([65536, 65536, 65536, 3392]);
    expect(pieces.join('')).toBe(input);
  });

  it.each([
    ['a 3-byte character at the boundary moves whole', 'a'.repeat(65_534) + '中' + 'b', [65534, 4]],
    ['a 4-byte character at the boundary moves whole', 'a'.repeat(65_533) + '😀', [65533, 4]],
    ['a 2-byte character that fits exactly stays', 'a'.repeat(65_534) + 'é' + 'c', [65536, 1]],
    ['empty input writes nothing', '', []],
  ])('%s', (_name, input, sizes) => {
    const pieces = chunkInput(input);
    expect(pieces.map(utf8ByteLength)).toEqual(sizes);
    expect(pieces.join('')).toBe(input);
  });
});

describe('reconnect schedule', () => {
  const run = (durationsMs: number[]) => {
    let c: ReconnectCounters = { attempt: 0, shortSessions: 0 };
    return durationsMs.map((d) => {
      const step = nextReconnect(c, d, '连接中断');
      c = step.counters;
      return step;
    });
  };

  it('reconnects after 1 s following a long session, then waits 2, 5 and 10 s', () => {
    const steps = run([120_000, 2_000, 2_000, 2_000]);
    expect(steps.map((s) => (s.kind === 'retry' ? s.delayMs : -1))).toEqual([1000, 2000, 5000, 10000]);
    expect(steps[0].line).toBe('连接中断，1 秒后自动重连（第 1 次）');
    expect(steps[0].kind === 'retry' && steps[0].status).toBe('连接已断开，1 秒后自动重连（第 1 次）');
  });

  it('waits 20 s from the fifth attempt on', () => {
    const steps = run([10_000, 10_000, 10_000, 10_000, 10_000, 10_000]);
    expect(steps.map((s) => (s.kind === 'retry' ? s.delayMs : -1))).toEqual([1000, 2000, 5000, 10000, 20000, 20000]);
  });

  it('gives up after eleven short sessions in a row', () => {
    const steps = run(Array(11).fill(2_000));
    expect(steps.slice(0, 10).every((s) => s.kind === 'retry')).toBe(true);
    expect(steps[10]).toMatchObject({ kind: 'give-up', line: '连接中断，已连续重连 10 次，请手动重试' });
  });

  it('a 6-second session in between resets the short-session count', () => {
    const steps = run([...Array(10).fill(2_000), 6_000, 2_000]);
    expect(steps.every((s) => s.kind === 'retry')).toBe(true);
  });

  it('drives the waits on a fake clock', async () => {
    vi.useFakeTimers();
    try {
      const connects: number[] = [];
      let c: ReconnectCounters = { attempt: 0, shortSessions: 0 };
      for (const d of [120_000, 1_000, 1_000]) {
        const step = nextReconnect(c, d, 'x');
        c = step.counters;
        if (step.kind !== 'retry') throw new Error('expected a retry');
        const started = Date.now();
        await new Promise<void>((resolve) => {
          setTimeout(resolve, step.delayMs);
          void vi.advanceTimersByTimeAsync(step.delayMs);
        });
        connects.push(Date.now() - started);
      }
      expect(connects).toEqual([1000, 2000, 5000]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('ordered writes', () => {
  it('writes pieces in order and stops the rest of a paste after a failure', async () => {
    const written: number[] = [];
    const failures: unknown[] = [];
    let calls = 0;
    const queue = new WriteQueue(
      async (piece) => {
        calls += 1;
        if (calls === 2) throw new Error('写入失败');
        written.push(utf8ByteLength(piece));
      },
      (err) => failures.push(err),
    );
    await queue.send('a'.repeat(200_000));
    await queue.send('next');
    expect(written).toEqual([65536, 4]);
    expect(failures).toHaveLength(1);
  });
});

describe('terminal colours and keys', () => {
  it.each([
    ['light', false, { background: '#ffffff', foreground: '#171717', cursor: '#0035fc', selectionBackground: '#0035fc30' }],
    ['dark', true, { background: '#171717', foreground: '#f5f5f5', cursor: '#f5f5f5', selectionBackground: '#3b5cca80' }],
  ])('%s theme', (_name, dark, expected) => {
    expect(terminalTheme(dark)).toEqual(expected);
  });

  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }>) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    ['Ctrl+Shift+C with a selection copies', key('C', { ctrlKey: true, shiftKey: true }), false, true, 'copy'],
    ['Ctrl+Shift+C without a selection goes to the shell', key('C', { ctrlKey: true, shiftKey: true }), false, false, null],
    ['Ctrl+C is the shell interrupt', key('c', { ctrlKey: true }), false, true, null],
    ['Ctrl+Shift+V pastes', key('V', { ctrlKey: true, shiftKey: true }), false, false, 'paste'],
    ['Command+V pastes on macOS', key('v', { metaKey: true }), true, false, 'paste'],
    ['Command+C copies on macOS', key('c', { metaKey: true }), true, true, 'copy'],
    ['Ctrl+F finds', key('f', { ctrlKey: true }), false, false, 'find'],
  ])('%s', (_name, event, mac, selection, expected) => {
    expect(clipboardKey(event, mac, selection)).toBe(expected);
  });
});
