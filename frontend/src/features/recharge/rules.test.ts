import { describe, expect, it } from 'vitest';
import { alipayRechargeLink, amountCents, countdown, drawableQr, orderState, paymentQr } from './rules';

const APP = '2021004112600001';

describe('amount rule', () => {
  it.each([
    { text: '1', cents: 100 },
    { text: '1.5', cents: 150 },
    { text: ' 100 ', cents: 10000 },
    { text: '12.34', cents: 1234 },
    { text: '1.', cents: 100 },
    { text: '0.99', cents: null },
    { text: '1.234', cents: null },
    { text: '1,5', cents: null },
    { text: '-5', cents: null },
    { text: '', cents: null },
    { text: '1e3', cents: null },
    { text: '99999999999999999', cents: null },
  ])('"$text" → $cents', ({ text, cents }) => {
    expect(amountCents(text)).toBe(cents);
  });
});

describe('QR contents', () => {
  it('the Alipay link starts the mini-program at the recharge page with the encoded code', () => {
    const link = alipayRechargeLink(APP, 'RC10001-7');
    expect(link).toBe(
      'alipays://platformapi/startapp?appId=2021004112600001&page=subPages%2Frecharge-detail%2Findex%3Fcode%253DRC10001-7',
    );
  });

  it.each([
    { name: 'Alipay ignores the pay URL', method: 'alipay' as const, payUrl: 'javascript:alert(1)', ok: true },
    { name: 'UnionPay https pay URL', method: 'unionpay' as const, payUrl: 'https://pay.quorrel.test/unionpay/RC1', ok: true },
    { name: 'UnionPay http pay URL', method: 'unionpay' as const, payUrl: 'http://pay.quorrel.test/x', ok: true },
    { name: 'UnionPay empty pay URL', method: 'unionpay' as const, payUrl: '', ok: false },
    { name: 'UnionPay script URL', method: 'unionpay' as const, payUrl: 'javascript:alert(1)', ok: false },
    { name: 'UnionPay another app scheme', method: 'unionpay' as const, payUrl: 'upwallet://pay?x=1', ok: false },
    { name: 'UnionPay plain text', method: 'unionpay' as const, payUrl: 'pay here', ok: false },
  ])('$name', ({ method, payUrl, ok }) => {
    const result = paymentQr(method, APP, 'RC1', payUrl);
    expect(result.ok).toBe(ok);
    if (!result.ok) expect(result.message).toBe('订单支付地址无效，请返回重试');
  });

  it.each([
    { name: 'a mini-program link of another app', value: 'alipays://platformapi/startapp?appId=999&page=x', ok: false },
    { name: 'our mini-program link', value: `alipays://platformapi/startapp?appId=${APP}&page=x`, ok: true },
    { name: 'a data URL', value: 'data:text/html,hi', ok: false },
  ])('drawable: $name', ({ value, ok }) => {
    expect(drawableQr(value, APP)).toBe(ok);
  });
});

describe('order state', () => {
  it.each([
    { name: 'paid', order: { status: 2, remainingSecs: 0 }, state: 'paid' },
    { name: 'waiting with time left', order: { status: 1, remainingSecs: 5 }, state: 'processing' },
    { name: 'waiting without time', order: { status: 1, remainingSecs: 0 }, state: 'expired' },
    { name: 'anything else', order: { status: 3, remainingSecs: 5 }, state: 'failed' },
  ])('$name', ({ order, state }) => {
    expect(orderState(order)).toBe(state);
  });

  it.each([
    [900, '15:00'],
    [61, '01:01'],
    [0, '00:00'],
  ])('countdown %d → %s', (secs, text) => {
    expect(countdown(secs)).toBe(text);
  });
});
