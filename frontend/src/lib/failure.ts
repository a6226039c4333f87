/** Reading a failed bound call: its coded error, and what to show. */
import { CallError, type CodedError } from '../runtime/transport';

export type { CodedError };

/** The failure's own text: the back end's error text for a failed call. */
export function failureText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err === null || err === undefined) return '';
  try {
    return String(err);
  } catch {
    // An object whose conversion throws has no text of its own.
    return '';
  }
}

/** The coded error a failed call's reply carried beside its text, or null. */
export function codedErrorOf(err: unknown): CodedError | null {
  return err instanceof CallError ? err.coded : null;
}

/**
 * A failed call, read once: a coded error of the service, a call the user or
 * the page cancelled, a native dialog the user dismissed, a failure of the
 * runtime endpoint itself, or a plain text of the back end.
 */
export type Failure =
  | { kind: 'coded'; code: number; message: string; text: string }
  | { kind: 'cancelled'; text: string }
  | { kind: 'dismissed'; text: string }
  | { kind: 'endpoint'; status: number; text: string }
  | { kind: 'text'; text: string };

/** What a native file dialog's failure says when the user closed it. */
const DISMISSALS = [
  'cancelled by user',
  'canceled by user',
  'user cancelled',
  'user canceled',
  'canceled by the user',
  'cancelled by the user',
];

const isAbort = (err: unknown) =>
  (err instanceof CallError && err.kind === 'cancelled') ||
  (typeof DOMException !== 'undefined' && err instanceof DOMException && err.name === 'AbortError');

export function readFailure(err: unknown): Failure {
  const text = failureText(err);
  if (isAbort(err)) return { kind: 'cancelled', text };
  const coded = codedErrorOf(err);
  if (coded) return { kind: 'coded', ...coded, text };
  const lower = text.trim().toLowerCase();
  if (lower !== '' && DISMISSALS.some((d) => lower.includes(d))) return { kind: 'dismissed', text };
  if (err instanceof CallError && err.kind === 'endpoint') return { kind: 'endpoint', status: err.status, text };
  return { kind: 'text', text };
}

/** Whether the user meant it: a cancelled call or a dismissed dialog, shown to nobody. */
export const isQuiet = (failure: Failure): boolean => failure.kind === 'cancelled' || failure.kind === 'dismissed';

export interface MessageRule {
  /** The view's fixed text; "操作失败" when none. */
  fallback?: string;
  /** Show a plain back-end text as it is (views whose rule is "the failure's own text"). */
  showText?: boolean;
}

/**
 * The message a user sees for a failure: the coded error's message; else,
 * where the view shows the back end's own text, that plain text; else the
 * view's fallback, else "操作失败". Endpoint failures never show their text.
 * Quiet failures give the empty text.
 */
export function userMessage(err: unknown, rule: MessageRule = {}): string {
  const failure = readFailure(err);
  if (isQuiet(failure)) return '';
  if (failure.kind === 'coded' && failure.message !== '') return failure.message;
  if (failure.kind === 'text' && rule.showText && failure.text.trim() !== '') return failure.text;
  return rule.fallback || '操作失败';
}

/** The server's own code n of a coded error 200000 + n, or null. */
export function serverCode(code: number): number | null {
  return code >= 200000 ? code - 200000 : null;
}
