/**
 * The recharge view's own rules: the amount the user typed, the QR code's
 * contents and the order's state. Pure, table-tested.
 */
import type { RechargeOrder } from './api';

export const PAY_TYPE = { alipay: 6, unionpay: 1 } as const;
export type PayMethod = keyof typeof PAY_TYPE;
export const PRESET_YUAN = [100, 500, 1000, 2000] as const;
export const POLL_MS = 2_500;
export const AMOUNT_MESSAGE = '请输入不低于 ¥1 且最多两位小数的充值金额';
export const INVALID_PAY_URL = '订单支付地址无效，请返回重试';

/** Digits with an optional "." and at most two decimals, at least ¥1, as cents; null when invalid. */
export function amountCents(text: string): number | null {
  const m = /^(\d+)(?:\.(\d{0,2}))?$/.exec(text.trim());
  if (!m) return null;
  const cents = Number(`${m[1]}${(m[2] ?? '').padEnd(2, '0')}`);
  return Number.isSafeInteger(cents) && cents >= 100 ? cents : null;
}

const ALIPAY_START = 'alipays://platformapi/startapp';

/** The Alipay link that opens the mini-program's recharge page for a payment code. */
export function alipayRechargeLink(appId: string, paymentCode: string): string {
  const page = `subPages/recharge-detail/index?${encodeURIComponent(`code=${paymentCode}`)}`;
  return `${ALIPAY_START}?appId=${encodeURIComponent(appId)}&page=${encodeURIComponent(page)}`;
}

/** The Alipay link that opens the mini-program's login page (binding the account). */
export function alipayBindLink(appId: string): string {
  return `${ALIPAY_START}?appId=${encodeURIComponent(appId)}&page=${encodeURIComponent('pages/login/index')}`;
}

/**
 * Whether a text may be drawn as a payment QR code: an http or https URL, or
 * the mini-program link of our own app ID. Anything else (another scheme, a
 * script URL, plain text) is refused.
 */
export function drawableQr(value: string, appId: string): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') return url.hostname !== '';
  return value.startsWith(`${ALIPAY_START}?`) && url.searchParams.get('appId') === appId;
}

export type QrResult = { ok: true; value: string } | { ok: false; message: string };

/** The QR value of a new payment: the Alipay link, or the order's http(s) pay URL. */
export function paymentQr(method: PayMethod, appId: string, paymentCode: string, payUrl: string): QrResult {
  const value = method === 'alipay' ? alipayRechargeLink(appId, paymentCode) : payUrl.trim();
  return drawableQr(value, appId) ? { ok: true, value } : { ok: false, message: INVALID_PAY_URL };
}

export type OrderState = 'paid' | 'processing' | 'expired' | 'failed';

export function orderState(order: Pick<RechargeOrder, 'status' | 'remainingSecs'>): OrderState {
  if (order.status === 2) return 'paid';
  if (order.status === 1) return order.remainingSecs > 0 ? 'processing' : 'expired';
  return 'failed';
}

/** Seconds as "mm:ss" (minutes may pass 59). */
export function countdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}
