import { afterEach, describe, expect, it, vi } from 'vitest';
import { CallError, httpTransport } from './transport';

type Sent = { url: string; body: Record<string, unknown> };

function stubFetch(reply: (sent: Sent) => Response | Promise<Response>) {
  const sent: Sent[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const s = { url, body: JSON.parse(String(init.body)) };
    sent.push(s);
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    return reply(s);
  });
  return sent;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('runtime transport', () => {
  it('posts the call ID, method ID and positional arguments and yields the result', async () => {
    const sent = stubFetch(() => new Response('{"result":{"ok":true}}'));
    await expect(httpTransport(2324543658, [2, 'https://line', '/', 'team', 12])).resolves.toEqual({ ok: true });
    expect(sent[0].url).toBe('/__runtime/call');
    expect(sent[0].body).toMatchObject({ methodId: 2324543658, args: [2, 'https://line', '/', 'team', 12] });
    expect(sent[0].body.callId).toMatch(/^[0-9a-f]{32}$/);
  });

  it.each([
    ['a coded error text, unchanged', 200, '{"error":"{\\"code\\":1002,\\"message\\":\\"未登录，请重新登录\\"}","code":1002,"message":"未登录，请重新登录"}', '{"code":1002,"message":"未登录，请重新登录"}', 'failed'],
    ['a plain error text', 200, '{"error":"invalid theme"}', 'invalid theme', 'failed'],
    ['a refused request with a body', 403, 'forbidden', 'forbidden', 'endpoint'],
    ['a refused request with a JSON error body', 403, '{"error":"bad launch secret"}', 'bad launch secret', 'endpoint'],
    ['a refused request without a body', 500, '', 'runtime call failed: status 500', 'endpoint'],
    ['a reply that is not JSON', 200, '<html>', 'runtime reply is not JSON', 'endpoint'],
  ])('fails with %s', async (_name, status, body, text, kind) => {
    stubFetch(() => new Response(body, { status }));
    const err = (await httpTransport(1, []).catch((e: unknown) => e)) as CallError;
    expect(err).toBeInstanceOf(CallError);
    expect(err.message).toBe(text);
    expect(err.kind).toBe(kind);
  });

  // The coded error is read from the reply's members beside the text, never
  // dug out of the text itself.
  it.each([
    ['a coded failure', 200, '{"error":"wrap: {\\"code\\":1003,\\"message\\":\\"网络异常\\"}","code":1003,"message":"网络异常"}', { code: 1003, message: '网络异常' }],
    ['a coded failure with an empty message', 200, '{"error":"{\\"code\\":1,\\"message\\":\\"\\"}","code":1,"message":""}', { code: 1, message: '' }],
    ['a text shaped like a coded error, without the members', 200, '{"error":"{\\"code\\":1002,\\"message\\":\\"m\\"}"}', null],
    ['a code that is not a number', 200, '{"error":"x","code":"1002","message":"m"}', null],
    ['a plain failure', 200, '{"error":"invalid theme"}', null],
    ['a refusal carrying a coded error', 502, '{"error":"{\\"code\\":1003,\\"message\\":\\"网络异常\\"}","code":1003,"message":"网络异常"}', { code: 1003, message: '网络异常' }],
  ])('carries the coded error of %s', async (_name, status, body, coded) => {
    stubFetch(() => new Response(body, { status }));
    const err = (await httpTransport(1, []).catch((e: unknown) => e)) as CallError;
    expect(err).toBeInstanceOf(CallError);
    expect(err.coded).toEqual(coded);
  });

  it('a missing result reads as null', async () => {
    stubFetch(() => new Response('{}'));
    await expect(httpTransport(1, [])).resolves.toBeNull();
  });

  it('aborting sends a cancel with the same call ID', async () => {
    let release!: (r: Response) => void;
    const sent = stubFetch((s) => (s.url === '/__runtime/call' ? new Promise<Response>((r) => (release = r)) : new Response('{}')));
    const controller = new AbortController();
    const pending = httpTransport(7, [], { signal: controller.signal });
    await Promise.resolve();
    controller.abort();
    release(new Response('{"error":"context canceled"}'));
    await expect(pending).rejects.toMatchObject({ name: 'CallError', kind: 'cancelled' });
    const cancel = sent.find((s) => s.url === '/__runtime/cancel');
    expect(cancel?.body).toEqual({ callId: sent[0].body.callId });
  });
});
