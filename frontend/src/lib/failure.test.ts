import { describe, expect, it } from 'vitest';
import { CallError, codedCallError } from '../runtime/transport';
import { codedErrorOf, readFailure, serverCode, userMessage } from './failure';

describe('reading a failed call', () => {
  // The coded error comes from the reply's members only: a text that looks
  // like one is still a plain text.
  it.each([
    ['a coded call error', codedCallError(1002, '未登录，请重新登录'), { code: 1002, message: '未登录，请重新登录' }],
    ['a text shaped like a coded error', new CallError('{"code":1002,"message":"未登录，请重新登录"}'), null],
    ['a plain text', new CallError('invalid theme'), null],
    ['a bare Error', new Error('{"code":1,"message":"m"}'), null],
    ['a string', '{"code":1,"message":"m"}', null],
  ])('coded error of %s', (_name, err, expected) => {
    expect(codedErrorOf(err)).toEqual(expected);
  });

  it.each([
    ['coded message wins', codedCallError(1001, '请选择团队'), 'fallback', '请选择团队'],
    ['fallback for plain text', new CallError('quit handler is not initialized'), '退出失败，请稍后重试', '退出失败，请稍后重试'],
    ['default without fallback', new CallError('boom'), undefined, '操作失败'],
    ['empty coded message falls back', codedCallError(1, ''), 'fb', 'fb'],
  ])('message shown: %s', (_name, err, fallback, expected) => {
    expect(userMessage(err, { fallback })).toBe(expected);
  });

  it('raw-text fallback shows a plain back-end text unchanged', () => {
    expect(userMessage(new CallError('invalid theme'), { fallback: '保存失败', showText: true })).toBe('invalid theme');
    expect(userMessage(new CallError('  '), { fallback: '保存失败', showText: true })).toBe('保存失败');
  });

  it.each([
    [200176, 176],
    [200000, 0],
    [1002, null],
  ])('server code of %i', (code, expected) => {
    expect(serverCode(code)).toBe(expected);
  });

  // Each kind of failure, read one way: what it is, and what a view with a
  // fixed fallback and a view that shows the back end's text tell the user.
  interface KindCase {
    name: string;
    err: unknown;
    kind: string;
    fixed: string;
    withText: string;
  }
  const kinds: KindCase[] = [
    {
      name: 'a coded error of the service',
      err: codedCallError(200176, '余额不足'),
      kind: 'coded',
      fixed: '余额不足',
      withText: '余额不足',
    },
    {
      name: 'a call the page cancelled',
      err: new CallError('call cancelled', 'cancelled'),
      kind: 'cancelled',
      fixed: '',
      withText: '',
    },
    {
      name: 'an aborted fetch',
      err: new DOMException('The operation was aborted.', 'AbortError'),
      kind: 'cancelled',
      fixed: '',
      withText: '',
    },
    {
      name: 'a native dialog the user closed',
      err: new CallError('Operation Canceled by the User.'),
      kind: 'dismissed',
      fixed: '',
      withText: '',
    },
    {
      name: 'an endpoint that refused the call with a JSON body',
      err: new CallError('session secret mismatch', 'endpoint', 403),
      kind: 'endpoint',
      fixed: '保存失败',
      withText: '保存失败',
    },
    {
      name: 'an endpoint failure that still carries a coded error',
      err: codedCallError(1003, '网络异常，请稍后再试', 'endpoint', 502),
      kind: 'coded',
      fixed: '网络异常，请稍后再试',
      withText: '网络异常，请稍后再试',
    },
    {
      name: 'a plain back-end text',
      err: new CallError('invalid theme'),
      kind: 'text',
      fixed: '保存失败',
      withText: 'invalid theme',
    },
    {
      name: 'a text that only mentions the word canceled',
      err: new CallError('upload canceled'),
      kind: 'text',
      fixed: '保存失败',
      withText: 'upload canceled',
    },
  ];

  it.each(kinds)('reads $name as $kind', ({ err, kind, fixed, withText }) => {
    expect(readFailure(err).kind).toBe(kind);
    expect(userMessage(err, { fallback: '保存失败' })).toBe(fixed);
    expect(userMessage(err, { fallback: '保存失败', showText: true })).toBe(withText);
  });
});
