/**
 * One terminal of an instance page: opens the SSH session, pumps output into
 * the emulator, sends input in order, and reconnects on the schedule when the
 * session drops with a reason. The emulator and the clock are handed in, so
 * the same controller runs under tests with a fake back end.
 */
import { userMessage } from '../../../lib/failure';
import { nextReconnect, WriteQueue, type ReconnectCounters } from './rules';

export interface TerminalApi {
  open(cols: number, rows: number, trustedFingerprint: string): Promise<{ sessionId: string; fingerprint: string; address: string }>;
  read(sessionId: string): Promise<{ data: string; closed: boolean; reason: string }>;
  write(sessionId: string, text: string): Promise<void>;
  resize(sessionId: string, cols: number, rows: number): Promise<void>;
  close(sessionId: string): Promise<void>;
}

export interface Emulator {
  cols: number;
  rows: number;
  /** Writes output; resolves once the emulator processed it. */
  write(data: Uint8Array | string): Promise<void>;
  setInputEnabled(enabled: boolean): void;
  focus(): void;
  dispose(): void;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type SessionState = 'connecting' | 'connected' | 'closed' | 'error';

export interface SessionView {
  state: SessionState;
  message: string;
  pending: { attempt: number; seconds: number } | null;
  trust: { address: string; fingerprint: string } | null;
}

const GREY = '\x1b[90m';
const RED = '\x1b[31m';
const YELLOW = '\x1b[33m';
const RESET = '\x1b[0m';

function decodeBase64(data: string): Uint8Array {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class TerminalSession {
  private view: SessionView = { state: 'connecting', message: '正在连接远程终端…', pending: null, trust: null };
  private listeners = new Set<() => void>();
  private emulator: Emulator | null = null;
  private sessionId = '';
  private generation = 0;
  private trusted = '';
  private counters: ReconnectCounters = { attempt: 0, shortSessions: 0 };
  private startedAt = 0;
  private timer: unknown = null;
  private ended = false;
  private queue: WriteQueue;

  constructor(
    private readonly api: TerminalApi,
    private readonly createEmulator: () => Promise<Emulator>,
    private readonly clock: Clock,
    /** Whether the terminal is on screen (the trust dialog opens only then). */
    private readonly visible: () => boolean,
  ) {
    this.queue = new WriteQueue(
      (piece) => (this.sessionId ? this.api.write(this.sessionId, piece) : Promise.reject(new Error('终端未连接'))),
      (err) => void this.writeFailed(err),
    );
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  snapshot = (): SessionView => this.view;

  private set(next: Partial<SessionView>) {
    this.view = { ...this.view, ...next };
    for (const fn of this.listeners) fn();
  }

  get emulatorInstance(): Emulator | null {
    return this.emulator;
  }

  /** Connects (again): the previous session and emulator go first. */
  async connect(): Promise<void> {
    if (this.ended) return;
    const gen = ++this.generation;
    this.cancelWait();
    await this.closeSession();
    this.emulator?.dispose();
    this.emulator = null;
    this.set({ state: 'connecting', message: '正在连接远程终端…', pending: null, trust: null });
    try {
      const emulator = await this.createEmulator();
      if (gen !== this.generation || this.ended) {
        emulator.dispose();
        return;
      }
      this.emulator = emulator;
      const opened = await this.api.open(emulator.cols, emulator.rows, this.trusted);
      if (gen !== this.generation || this.ended) {
        if (opened.sessionId) void this.api.close(opened.sessionId).catch(() => undefined);
        return;
      }
      if (!opened.sessionId && opened.fingerprint) {
        if (this.visible()) this.set({ trust: { address: opened.address, fingerprint: opened.fingerprint } });
        else this.set({ state: 'closed', message: '连接已取消' });
        return;
      }
      if (!opened.sessionId) throw new Error('无法创建终端会话');
      this.sessionId = opened.sessionId;
      this.startedAt = this.clock.now();
      emulator.setInputEnabled(true);
      this.set({ state: 'connected', message: 'SSH 已连接' });
      emulator.focus();
      void this.readLoop(gen, opened.sessionId);
    } catch (err) {
      if (gen === this.generation) await this.fail(err);
    }
  }

  /** The trust dialog's answer. */
  answerTrust(trust: boolean): void {
    const prompt = this.view.trust;
    if (!prompt) return;
    if (!trust) {
      this.set({ trust: null, state: 'closed', message: '连接已取消' });
      return;
    }
    this.trusted = prompt.fingerprint;
    this.set({ trust: null });
    void this.connect();
  }

  /** Typed or pasted input, in order. */
  input(text: string): Promise<void> {
    if (this.view.state !== 'connected') return Promise.resolve();
    return this.queue.send(text);
  }

  resize(): void {
    if (!this.sessionId || !this.emulator) return;
    void this.api.resize(this.sessionId, this.emulator.cols, this.emulator.rows).catch(() => undefined);
  }

  /** "重新连接": forgets the trusted key and connects again. */
  manualReconnect(): void {
    this.trusted = '';
    this.counters = { attempt: 0, shortSessions: 0 };
    void this.connect();
  }

  /** "立即重连": ends the wait at once. */
  reconnectNow(): void {
    if (!this.view.pending) return;
    void this.connect();
  }

  /** The tab closed or the page went away. */
  async end(): Promise<void> {
    this.ended = true;
    this.generation += 1;
    this.cancelWait();
    await this.closeSession();
    this.emulator?.dispose();
    this.emulator = null;
  }

  private async readLoop(gen: number, sessionId: string) {
    try {
      for (;;) {
        const result = await this.api.read(sessionId);
        if (gen !== this.generation) return;
        if (result.data && this.emulator) await this.emulator.write(decodeBase64(result.data));
        if (gen !== this.generation) return;
        if (result.closed) {
          if (result.reason) await this.dropped(result.reason);
          else await this.closedByPeer();
          return;
        }
      }
    } catch (err) {
      if (gen === this.generation) await this.fail(err);
    }
  }

  private async closedByPeer() {
    this.emulator?.setInputEnabled(false);
    await this.emulator?.write(`\r\n${GREY}连接已关闭${RESET}\r\n`);
    this.sessionId = '';
    this.set({ state: 'closed', message: '连接已关闭' });
  }

  private async dropped(reason: string) {
    const duration = this.clock.now() - this.startedAt;
    await this.closeSession();
    const step = nextReconnect(this.counters, duration, reason);
    this.counters = step.counters;
    this.emulator?.setInputEnabled(false);
    if (step.kind === 'give-up') {
      await this.emulator?.write(`\r\n${RED}${step.line}${RESET}\r\n`);
      this.set({ state: 'error', message: reason, pending: null });
      return;
    }
    await this.emulator?.write(`\r\n${YELLOW}${step.line}${RESET}\r\n`);
    const gen = this.generation;
    this.set({ state: 'closed', message: step.status, pending: { attempt: step.counters.attempt, seconds: step.delayMs / 1000 } });
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      if (gen === this.generation && !this.ended) void this.connect();
    }, step.delayMs);
  }

  private async fail(err: unknown) {
    this.emulator?.setInputEnabled(false);
    await this.closeSession();
    this.set({ state: 'error', message: userMessage(err, { showText: true, fallback: '终端连接失败' }), pending: null });
  }

  private async writeFailed(err: unknown) {
    const text = userMessage(err, { showText: true, fallback: '发送失败' });
    await this.emulator?.write(`\r\n${RED}输入发送失败，本次粘贴的其余内容已停止发送：${text}${RESET}\r\n`);
    this.set({ message: `输入发送失败：${text}` });
  }

  private cancelWait() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private async closeSession() {
    const id = this.sessionId;
    this.sessionId = '';
    if (id) await this.api.close(id).catch(() => undefined);
  }
}
