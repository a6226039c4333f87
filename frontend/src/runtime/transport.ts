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

/** A coded error of the service: what the user is meant to read. */
export interface CodedError {
  code: number;
  message: string;
}

/** A failed bound call; `message` is the back end's error text, unchanged. */
export class CallError extends Error {
  readonly kind: CallErrorKind;
  /** The endpoint's HTTP status, 0 when none arrived. */
  readonly status: number;
  /** The coded error the reply carried beside the text; null when it carried none. */
  readonly coded: CodedError | null;

  constructor(text: string, kind: CallErrorKind = 'failed', status = 0, coded: CodedError | null = null) {
    super(text);
    this.name = 'CallError';
    this.kind = kind;
    this.status = status;
    this.coded = coded;
  }
}

/** A failed call as the back end words a coded error: its compact JSON text, with the code and message beside it. */
export function codedCallError(code: number, message: string, kind: CallErrorKind = 'failed', status = 0): CallError {
  return new CallError(JSON.stringify({ code, message }), kind, status, { code, message });
}

/** The error members of a reply body: `error` is the text, `code` and `message` the coded error when there is one. */
function replyFailure(reply: Record<string, unknown>): { text: string; coded: CodedError | null } {
  const error = reply.error;
  const text = typeof error === 'string' ? error : JSON.stringify(error);
  const { code, message } = reply;
  const coded = typeof code === 'number' && Number.isFinite(code) && typeof message === 'string' ? { code, message } : null;
  return { text, coded };
}

/** A refused call: the failure its JSON body's members carry, else the body as the text. */
function refusal(body: string, status: number): CallError {
  const trimmed = body.trim();
  if (trimmed === '') return new CallError(`runtime call failed: status ${status}`, 'endpoint', status);
  try {
    const parsed: unknown = JSON.parse(trimmed);
    if (parsed && typeof parsed === 'object' && 'error' in parsed) {
      const { text, coded } = replyFailure(parsed as Record<string, unknown>);
      return new CallError(text, 'endpoint', status, coded);
    }
  } catch (err) {
    // A body that is not JSON is the text itself.
    if (!(err instanceof SyntaxError)) throw err;
  }
  return new CallError(trimmed, 'endpoint', status);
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
      throw refusal(text, response.status);
    }
    let reply: unknown;
    try {
      reply = JSON.parse(text);
    } catch (err) {
      if (!(err instanceof SyntaxError)) throw err;
      throw new CallError('runtime reply is not JSON', 'endpoint', response.status);
    }
    if (reply && typeof reply === 'object' && 'error' in reply) {
      const { text: failure, coded } = replyFailure(reply as Record<string, unknown>);
      throw new CallError(failure, 'failed', 0, coded);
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
