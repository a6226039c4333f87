/**
 * The one way the page reaches the back end: a POST to the runtime endpoint
 * on the page's own origin, in the window and in browser mode alike.
 */

/**
 * How a bound call failed: the method answered with its error text
 * ("failed"), the caller cancelled it ("cancelled"), or the runtime endpoint
 * itself refused or broke the call ("endpoint": a status other than 200, a
 * reply that is not JSON, no connection).
 */
export type CallErrorKind = 'failed' | 'cancelled' | 'endpoint';

/** A failed bound call; `message` is the back end's error text, unchanged. */
export class CallError extends Error {
  readonly kind: CallErrorKind;
  /** The endpoint's HTTP status, 0 when none arrived. */
  readonly status: number;

  constructor(text: string, kind: CallErrorKind = 'failed', status = 0) {
    super(text);
    this.name = 'CallError';
    this.kind = kind;
    this.status = status;
  }
}

/** The error text inside a refused call's body: its `error` member when it is JSON, else the body. */
function refusalText(body: string, status: number): string {
  const trimmed = body.trim();
  if (trimmed === '') return `runtime call failed: status ${status}`;
  try {
    const parsed: unknown = JSON.parse(trimmed);
    if (parsed && typeof parsed === 'object' && 'error' in parsed) {
      const error = (parsed as { error: unknown }).error;
      return typeof error === 'string' ? error : JSON.stringify(error);
    }
  } catch (err) {
    // A body that is not JSON is the text itself.
    if (!(err instanceof SyntaxError)) throw err;
  }
  return trimmed;
}

export interface CallOptions {
  /** Aborting sends a cancel for the call; the promise then rejects. */
  signal?: AbortSignal;
}

export type Transport = (methodId: number, args: unknown[], options?: CallOptions) => Promise<unknown>;

function randomCallId(): string {
  const bytes = new Uint8Array(16);
  if (globalThis.crypto?.getRandomValues) {
    globalThis.crypto.getRandomValues(bytes);
  } else {
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function post(path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  // The body goes as a string: the window's custom scheme handler cannot take
  // Blob or FormData bodies.
  return fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
    cache: 'no-store',
    signal,
  });
}

export const httpTransport: Transport = async (methodId, args, options) => {
  const callId = randomCallId();
  const signal = options?.signal;
  if (signal?.aborted) throw new CallError('call cancelled', 'cancelled');
  const onAbort = () => {
    void post('/__runtime/cancel', { callId }).catch(() => undefined);
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    let response: Response;
    try {
      response = await post('/__runtime/call', { callId, methodId, args }, signal);
    } catch (err) {
      if (signal?.aborted) throw new CallError('call cancelled', 'cancelled');
      throw new CallError(err instanceof Error ? err.message : String(err), 'endpoint');
    }
    const text = await response.text();
    if (signal?.aborted) throw new CallError('call cancelled', 'cancelled');
    if (!response.ok) {
      throw new CallError(refusalText(text, response.status), 'endpoint', response.status);
    }
    let reply: unknown;
    try {
      reply = JSON.parse(text);
    } catch (err) {
      if (!(err instanceof SyntaxError)) throw err;
      throw new CallError('runtime reply is not JSON', 'endpoint', response.status);
    }
    if (reply && typeof reply === 'object' && 'error' in reply) {
      const error = (reply as { error: unknown }).error;
      throw new CallError(typeof error === 'string' ? error : JSON.stringify(error));
    }
    return reply && typeof reply === 'object' ? ((reply as { result?: unknown }).result ?? null) : null;
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
};

let current: Transport = httpTransport;

/** Replaces the transport (tests use an in-memory one). */
export function setTransport(transport: Transport): void {
  current = transport;
}

export function invoke(methodId: number, args: unknown[], options?: CallOptions): Promise<unknown> {
  return current(methodId, args, options);
}
