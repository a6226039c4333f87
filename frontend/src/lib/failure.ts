/** Reading a failed bound call: the coded error inside its text, and what to show. */

export interface CodedError {
  code: number;
  message: string;
}

/** The failure's own text: the back end's error text for a failed call. */
export function failureText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err === null || err === undefined) return '';
  try {
    return String(err);
  } catch {
    return '';
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const codeOf = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * Finds the coded error {code, message} in a failure text: the JSON object
 * the text is (or holds between its first "{" and last "}"), looking through
 * a message that itself holds a coded error, or into a `cause`.
 */
export function extractCodedError(text: string): CodedError | null {
  let t = text.trim();
  if (t === '') return null;
  if (!(t.startsWith('{') && t.endsWith('}'))) {
    const start = t.indexOf('{');
    const end = t.lastIndexOf('}');
    if (start < 0 || end <= start) return null;
    return extractCodedError(t.slice(start, end + 1));
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(t);
  } catch {
    return null;
  }
  if (!isRecord(parsed)) return null;
  if (typeof parsed.message === 'string') {
    const inner = extractCodedError(parsed.message);
    if (inner && inner.message !== '') return inner;
    return { code: codeOf(parsed.code), message: parsed.message };
  }
  const cause = parsed.cause;
  if (isRecord(cause) && typeof cause.message === 'string') {
    return { code: codeOf(cause.code), message: cause.message };
  }
  return null;
}

export function codedErrorOf(err: unknown): CodedError | null {
  return extractCodedError(failureText(err));
}

/**
 * The message to show for a failure: the coded error's message, else the
 * view's fallback, else "操作失败".
 */
export function failureMessage(err: unknown, fallback?: string): string {
  const coded = codedErrorOf(err);
  if (coded && coded.message !== '') return coded.message;
  if (fallback) return fallback;
  return '操作失败';
}

/** The coded message, else the failure's own text, else `fallback`. */
export function failureMessageOrText(err: unknown, fallback: string): string {
  const text = failureText(err).trim();
  return failureMessage(err, text !== '' ? failureText(err) : fallback);
}

/** The server's own code n of a coded error 200000 + n, or null. */
export function serverCode(code: number): number | null {
  return code >= 200000 ? code - 200000 : null;
}
