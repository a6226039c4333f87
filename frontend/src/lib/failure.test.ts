import { describe, expect, it } from 'vitest';
import { CallError } from '../runtime/transport';
import { extractCodedError, readFailure, serverCode, userMessage } from './failure';

describe('reading a failed call', () => {
  it.each([
    ['empty text', '', null],
    ['plain English text', 'invalid theme', null],
    ['the compact coded error', '{"code":1002,"message":"未登录，请重新登录"}', { code: 1002, message: '未登录，请重新登录' }],
    ['text before and after the JSON', 'call failed: {"code":1003,"message":"网络异常，请稍后再试"} (retry)', { code: 1003, message: '网络异常，请稍后再试' }],
    ['blanks around', '  {"code":1,"message":"m"}  ', { code: 1, message: 'm' }],
    ['a message holding a coded error', '{"code":1,"message":"{\\"code\\":200176,\\"message\\":\\"登录已过期\\"}"}', { code: 200176, message: '登录已过期' }],
    ['a message holding JSON without a message', '{"code":5,"message":"{\\"x\\":1}"}', { code: 5, message: '{"x":1}' }],
    ['a cause object', '{"error":"x","cause":{"code":1004,"message":"服务响应异常，请稍后再试"}}', { code: 1004, message: '服务响应异常，请稍后再试' }],
    ['braces that are not JSON', 'oops {not json}', null],
    ['a JSON list', '[1,2]', null],
    ['an object without message or cause', '{"code":1}', null],
    ['only a closing brace before an opening one', '} text {', null],
  ])('%s', (_name, text, expected) => {
    expect(extractCodedError(text)).toEqual(expected);
  });

  it.each([
    ['coded message wins', new CallError('{"code":1001,"message":"请选择团队"}'), 'fallback', '请选择团队'],
    ['fallback for plain text', new CallError('quit handler is not initialized'), '退出失败，请稍后重试', '退出失败，请稍后重试'],
    ['default without fallback', new CallError('boom'), undefined, '操作失败'],
    ['empty coded message falls back', new CallError('{"code":1,"message":""}'), 'fb', 'fb'],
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
      err: new CallError('{"code":200176,"message":"余额不足"}'),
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
      err: new CallError('{"code":1003,"message":"网络异常，请稍后再试"}', 'endpoint', 502),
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
