/**
 * The terminal's pure rules: how input is cut into writes, the reconnect
 * schedule after a dropped session, and the emulator's colours.
 */

export const MAX_WRITE_BYTES = 65_536;

const utf8Length = (codePoint: number): number => (codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4);

/**
 * Splits input into pieces of at most `limit` bytes of UTF-8, never inside a
 * character: a character that would straddle the limit moves whole into the
 * next piece.
 */
export function chunkInput(input: string, limit = MAX_WRITE_BYTES): string[] {
  const pieces: string[] = [];
  let start = 0;
  let bytes = 0;
  let index = 0;
  for (const ch of input) {
    const size = utf8Length(ch.codePointAt(0) ?? 0);
    if (bytes + size > limit && index > start) {
      pieces.push(input.slice(start, index));
      start = index;
      bytes = 0;
    }
    bytes += size;
    index += ch.length;
  }
  if (index > start) pieces.push(input.slice(start, index));
  return pieces;
}

export const utf8ByteLength = (piece: string): number => {
  let n = 0;
  for (const ch of piece) n += utf8Length(ch.codePointAt(0) ?? 0);
  return n;
};

export interface ReconnectCounters {
  attempt: number;
  shortSessions: number;
}

export type ReconnectStep =
  | { kind: 'retry'; counters: ReconnectCounters; delayMs: number; line: string; status: string }
  | { kind: 'give-up'; counters: ReconnectCounters; line: string };

const DELAYS_S = [1, 2, 5, 10, 20];

/** What follows a session of `durationMs` that closed with `reason`. */
export function nextReconnect(counters: ReconnectCounters, durationMs: number, reason: string): ReconnectStep {
  const attempt = durationMs >= 60_000 ? 1 : counters.attempt + 1;
  const shortSessions = durationMs >= 5_000 ? 0 : counters.shortSessions + 1;
  const next = { attempt, shortSessions };
  if (shortSessions > 10) {
    return { kind: 'give-up', counters: next, line: `${reason}，已连续重连 10 次，请手动重试` };
  }
  const s = DELAYS_S[Math.min(attempt, DELAYS_S.length) - 1];
  return {
    kind: 'retry',
    counters: next,
    delayMs: s * 1000,
    line: `${reason}，${s} 秒后自动重连（第 ${attempt} 次）`,
    status: `连接已断开，${s} 秒后自动重连（第 ${attempt} 次）`,
  };
}

export interface TerminalColours {
  background: string;
  foreground: string;
  cursor: string;
  selectionBackground: string;
}

export function terminalTheme(dark: boolean): TerminalColours {
  return dark
    ? { background: '#171717', foreground: '#f5f5f5', cursor: '#f5f5f5', selectionBackground: '#3b5cca80' }
    : { background: '#ffffff', foreground: '#171717', cursor: '#0035fc', selectionBackground: '#0035fc30' };
}

export function searchDecorations(dark: boolean) {
  return dark
    ? {
        matchBackground: '#3b5cca66',
        matchBorder: '#7aa2ff',
        matchOverviewRuler: '#7aa2ff',
        activeMatchBackground: '#f5a52499',
        activeMatchBorder: '#ffcc66',
        activeMatchColorOverviewRuler: '#ffcc66',
      }
    : {
        matchBackground: '#0035fc26',
        matchBorder: '#0035fc',
        matchOverviewRuler: '#0035fc',
        activeMatchBackground: '#f5a52459',
        activeMatchBorder: '#b26a00',
        activeMatchColorOverviewRuler: '#b26a00',
      };
}

export const FONT_FAMILY = [
  'Menlo',
  'Monaco',
  'Consolas',
  '"Cascadia Mono"',
  '"DejaVu Sans Mono"',
  '"PingFang SC"',
  '"Hiragino Sans GB"',
  '"Microsoft YaHei"',
  '"Noto Sans CJK SC"',
  'monospace',
].join(', ');

export const DEFAULT_FONT_SIZE = 13;

export const clampFontSize = (size: number): number => Math.min(20, Math.max(10, size));

export type ClipboardKey = 'copy' | 'paste' | 'find' | null;

/** The clipboard and find keys; a copy key without a selection goes to the shell. */
export function clipboardKey(
  e: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean },
  mac: boolean,
  hasSelection: boolean,
): ClipboardKey {
  const key = e.key.toLowerCase();
  const copyCombo = mac ? e.metaKey && key === 'c' : e.ctrlKey && e.shiftKey && key === 'c';
  if (copyCombo) return hasSelection ? 'copy' : null;
  if (mac ? e.metaKey && key === 'v' : e.ctrlKey && e.shiftKey && key === 'v') return 'paste';
  if ((mac ? e.metaKey : e.ctrlKey) && key === 'f') return 'find';
  return null;
}

/**
 * Writes pieces strictly one after another. A failed write shows and drops
 * the rest of that input, so a paste never arrives with a hole in it.
 */
export class WriteQueue {
  private tail: Promise<void> = Promise.resolve();

  constructor(
    private readonly write: (piece: string) => Promise<void>,
    private readonly onFailure: (err: unknown) => void,
  ) {}

  send(input: string): Promise<void> {
    const pieces = chunkInput(input);
    this.tail = this.tail.then(async () => {
      for (const piece of pieces) {
        try {
          await this.write(piece);
        } catch (err) {
          this.onFailure(err);
          return;
        }
      }
    });
    return this.tail;
  }
}
