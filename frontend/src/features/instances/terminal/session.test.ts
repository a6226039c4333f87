import { describe, expect, it } from 'vitest';
import { TerminalSession, type Clock, type Emulator, type TerminalApi } from './session';

/** A fake back end: scripted open results and a read queue fed by the test. */
function fakeBackend(opens: { sessionId: string; fingerprint: string; address: string }[]) {
  const log: string[] = [];
  const reads: ((r: { data: string; closed: boolean; reason: string }) => void)[] = [];
  let failWriteAt = -1;
  let writes = 0;
  const api: TerminalApi = {
    open: async (cols, rows, fp) => {
      log.push(`open ${cols}x${rows} ${fp || '-'}`);
      const next = opens.shift();
      if (!next) throw new Error('no more sessions');
      return next;
    },
    read: (id) => new Promise((resolve) => reads.push((r) => (log.push(`read ${id}`), resolve(r)))),
    write: async (id, text) => {
      writes += 1;
      if (writes === failWriteAt) throw new Error('写入失败');
      log.push(`write ${id} ${new TextEncoder().encode(text).length}`);
    },
    resize: async (id, c, r) => void log.push(`resize ${id} ${c}x${r}`),
    close: async (id) => void log.push(`close ${id}`),
  };
  return {
    api,
    log,
    failWriteAt: (n: number) => (failWriteAt = n),
    answer: (r: { data?: string; closed?: boolean; reason?: string }) => reads.shift()?.({ data: '', closed: false, reason: '', ...r }),
    pendingReads: () => reads.length,
  };
}

function fakeEmulator() {
  const output: string[] = [];
  const emulator: Emulator = {
    cols: 80,
    rows: 24,
    write: async (d) => void output.push(typeof d === 'string' ? d : new TextDecoder().decode(d)),
    setInputEnabled: () => undefined,
    focus: () => undefined,
    dispose: () => undefined,
  };
  return { emulator, output };
}

function fakeClock() {
  let now = 0;
  const timers: { at: number; fn: () => void }[] = [];
  const clock: Clock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const t = { at: now + ms, fn };
      timers.push(t);
      return t;
    },
    clearTimeout: (h) => void timers.splice(timers.indexOf(h as (typeof timers)[0]), 1),
  };
  return {
    clock,
    advance: (ms: number) => {
      now += ms;
      for (const t of timers.filter((x) => x.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    },
    waiting: () => timers.map((t) => t.at - now),
  };
}

const until = async (cond: () => boolean) => {
  for (let i = 0; i < 200 && !cond(); i += 1) await new Promise((r) => setTimeout(r, 0));
  expect(cond()).toBe(true);
};

describe('terminal session', () => {
  it('asks to trust a new host key and connects with it', async () => {
    const be = fakeBackend([
      { sessionId: '', fingerprint: 'SHA256:abc', address: '10.0.0.5:22' },
      { sessionId: 's1', fingerprint: '', address: '' },
    ]);
    const { emulator, output } = fakeEmulator();
    const session = new TerminalSession(be.api, async () => emulator, fakeClock().clock, () => true);
    await session.connect();
    expect(session.snapshot().trust).toEqual({ address: '10.0.0.5:22', fingerprint: 'SHA256:abc' });
    session.answerTrust(true);
    await until(() => session.snapshot().state === 'connected');
    expect(session.snapshot().message).toBe('SSH 已连接');
    expect(be.log.slice(0, 2)).toEqual(['open 80x24 -', 'open 80x24 SHA256:abc']);
    await until(() => be.pendingReads() === 1);
    be.answer({ data: btoa('echo hi\r\nhi\r\n') });
    await until(() => output.join('').includes('hi\r\n'));
  });

  it('cancelling the trust dialog leaves "连接已取消"', async () => {
    const be = fakeBackend([{ sessionId: '', fingerprint: 'SHA256:abc', address: 'h:22' }]);
    const session = new TerminalSession(be.api, async () => fakeEmulator().emulator, fakeClock().clock, () => true);
    await session.connect();
    session.answerTrust(false);
    expect(session.snapshot()).toMatchObject({ state: 'closed', message: '连接已取消', trust: null });
  });

  it('without a session or fingerprint fails with "无法创建终端会话"', async () => {
    const be = fakeBackend([{ sessionId: '', fingerprint: '', address: '' }]);
    const session = new TerminalSession(be.api, async () => fakeEmulator().emulator, fakeClock().clock, () => true);
    await session.connect();
    expect(session.snapshot()).toMatchObject({ state: 'error', message: '无法创建终端会话' });
  });

  it('a failed write shows and stops the rest of that paste', async () => {
    const be = fakeBackend([{ sessionId: 's1', fingerprint: '', address: '' }]);
    const { emulator, output } = fakeEmulator();
    const session = new TerminalSession(be.api, async () => emulator, fakeClock().clock, () => true);
    await session.connect();
    be.failWriteAt(2);
    await session.input('x'.repeat(200_000));
    await until(() => output.some((o) => o.includes('输入发送失败')));
    expect(be.log.filter((l) => l.startsWith('write'))).toEqual(['write s1 65536']);
    await session.input('ls\r');
    expect(be.log.filter((l) => l.startsWith('write'))).toEqual(['write s1 65536', 'write s1 3']);
  });

  it('a drop with a reason closes the session and reconnects after the scheduled wait', async () => {
    const be = fakeBackend([
      { sessionId: 's1', fingerprint: '', address: '' },
      { sessionId: 's2', fingerprint: '', address: '' },
    ]);
    const { emulator, output } = fakeEmulator();
    const time = fakeClock();
    const session = new TerminalSession(be.api, async () => emulator, time.clock, () => true);
    await session.connect();
    time.advance(120_000);
    await until(() => be.pendingReads() === 1);
    be.answer({ closed: true, reason: '网络中断' });
    await until(() => session.snapshot().pending !== null);
    expect(session.snapshot()).toMatchObject({ state: 'closed', message: '连接已断开，1 秒后自动重连（第 1 次）' });
    expect(output.join('')).toContain('网络中断，1 秒后自动重连（第 1 次）');
    expect(be.log).toContain('close s1');
    expect(time.waiting()).toEqual([1000]);
    time.advance(1000);
    await until(() => session.snapshot().state === 'connected');
    expect(be.log.filter((l) => l.startsWith('open'))).toHaveLength(2);
  });

  it('a close without a reason ends with "连接已关闭" and no reconnect', async () => {
    const be = fakeBackend([{ sessionId: 's1', fingerprint: '', address: '' }]);
    const { emulator, output } = fakeEmulator();
    const time = fakeClock();
    const session = new TerminalSession(be.api, async () => emulator, time.clock, () => true);
    await session.connect();
    await until(() => be.pendingReads() === 1);
    be.answer({ closed: true });
    await until(() => session.snapshot().state === 'closed');
    expect(session.snapshot().message).toBe('连接已关闭');
    expect(output.join('')).toContain('连接已关闭');
    expect(time.waiting()).toEqual([]);
  });

  it('ending the terminal cancels a pending reconnect and closes the session', async () => {
    const be = fakeBackend([{ sessionId: 's1', fingerprint: '', address: '' }]);
    const time = fakeClock();
    const session = new TerminalSession(be.api, async () => fakeEmulator().emulator, time.clock, () => true);
    await session.connect();
    await until(() => be.pendingReads() === 1);
    be.answer({ closed: true, reason: 'x' });
    await until(() => session.snapshot().pending !== null);
    await session.end();
    expect(time.waiting()).toEqual([]);
    time.advance(60_000);
    expect(be.log.filter((l) => l.startsWith('open'))).toHaveLength(1);
  });
});
