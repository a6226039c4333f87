import { toast } from './notify';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CallError, codedCallError } from '../runtime/transport';
import { fakeBackend } from '../testing/fakeBackend';
import { runAction } from './action';

vi.mock('./notify', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

describe('the action helper', () => {
  beforeEach(() => vi.mocked(toast.error).mockClear());

  it.each([
    { name: 'a coded failure', err: codedCallError(200046, '余额不足，请充值后再尝试'), shown: '余额不足，请充值后再尝试', logged: 'coded' },
    { name: 'a plain back-end text', err: new CallError('disk quota exceeded'), shown: '保存失败', logged: 'text' },
    { name: 'a refused endpoint call', err: new CallError('forbidden', 'endpoint', 403), shown: '保存失败', logged: 'endpoint' },
    { name: 'a cancelled call', err: new CallError('call cancelled', 'cancelled'), shown: null, logged: null },
    { name: 'a dismissed file dialog', err: new CallError('cancelled by user'), shown: null, logged: null },
  ])('$name: shown $shown, logged as $logged', async ({ err, shown, logged }) => {
    const backend = fakeBackend({});
    const result = await runAction({ name: 'settings.save', fallback: '保存失败' }, () => Promise.reject(err));
    expect(result.ok).toBe(false);
    expect(vi.mocked(toast.error).mock.calls).toEqual(shown === null ? [] : [[shown]]);
    const entries = backend.logs.map(([level, message, fields]) => [level, message, (fields as { kind: string }).kind]);
    expect(entries).toEqual(logged === null ? [] : [['warn', 'frontend_call_failed', logged]]);
  });

  it.each([
    { name: 'a code the view names', err: codedCallError(200053, '资源不足'), shown: '当前资源不足，请刷新后重新选择' },
    { name: 'a code the view does not name', err: codedCallError(200046, '余额不足'), shown: '余额不足' },
    { name: 'a plain text', err: new CallError('boom'), shown: 'boom' },
  ])("$name: the view's own text first, then the rule", async ({ err, shown }) => {
    fakeBackend({});
    const codeText = (code: number) => (code === 200053 ? '当前资源不足，请刷新后重新选择' : null);
    await runAction({ name: 'rental.rent', fallback: '租用失败', showText: true, codeText }, () => Promise.reject(err));
    expect(vi.mocked(toast.error).mock.calls).toEqual([[shown]]);
  });

  it('a success gives the value and shows nothing', async () => {
    fakeBackend({});
    await expect(runAction({ name: 'x' }, async () => 7)).resolves.toEqual({ ok: true, value: 7 });
    expect(toast.error).not.toHaveBeenCalled();
  });
});
