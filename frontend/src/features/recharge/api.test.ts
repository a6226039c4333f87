import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AuthService } from '../../bindings';
import { DEMO_LOGIN, liveBinaries, startLiveBackend, type LiveBackend } from '../../testing/liveBackend';
import { createRechargeOrder, decodePaymentCode, decodeRechargeOrder, getRechargeOrder } from './api';

describe('recharge replies', () => {
  it.each([
    { name: 'camel case', reply: { code: 0, paymentCode: 'RC1' }, code: 'RC1' },
    { name: 'snake case', reply: { code: 0, payment_code: 'RC2' }, code: 'RC2' },
    { name: 'none', reply: { code: 0 }, code: '' },
  ])('payment code in $name', ({ reply, code }) => {
    expect(decodePaymentCode(reply)).toBe(code);
  });

  it('an order in snake case, its remaining time floored and never negative', () => {
    expect(decodeRechargeOrder({ info: { status: 1, fee_cent: 500, pay_url: 'https://p', remaining_secs: 12.9, expire_time: { seconds: 10 } } })).toEqual({
      code: '',
      status: 1,
      feeCent: 500,
      payUrl: 'https://p',
      remainingSecs: 12,
      expireMs: 10_000,
    });
    expect(decodeRechargeOrder({ info: { remainingSecs: -3 } })?.remainingSecs).toBe(0);
    expect(decodeRechargeOrder({ code: 0 })).toBeNull();
  });
});

const bins = liveBinaries();

describe.runIf(bins !== null)('recharge replies of the real client', () => {
  let backend: LiveBackend;
  beforeAll(async () => {
    backend = await startLiveBackend(bins!);
    expect(await AuthService.Login(DEMO_LOGIN.mobile, DEMO_LOGIN.password)).toBe(true);
  }, 60_000);
  afterAll(() => backend?.stop(), 30_000);

  it('a UnionPay order of ¥10 is created and read back waiting, with its pay address', async () => {
    const code = await createRechargeOrder(1000, 6);
    expect(code).toMatch(/^RC10001-\d+$/);
    const order = await getRechargeOrder(code);
    expect(order).toMatchObject({ code, status: 1, feeCent: 1000, payUrl: `https://pay.quorrel.test/unionpay/${code}`, remainingSecs: 900 });
    expect(order!.expireMs! - Date.now()).toBeGreaterThan(800_000);
  });
});
