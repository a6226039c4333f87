/** The recharge view's calls: creating a recharge order and reading its state, decoded once. */
import { WalletService } from '../../bindings';
import { asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import type { CallOptions } from '../../runtime/transport';

export interface RechargeOrder {
  code: string;
  /** 2 paid; 1 waiting (processing while time remains, else expired); anything else failed. */
  status: number;
  feeCent: number;
  payUrl: string;
  /** Whole seconds left to pay, at least 0. */
  remainingSecs: number;
  expireMs: number | null;
}

const text = (o: JsonObject, ...keys: string[]): string => {
  const v = keys.map((k) => o[k]).find((x) => typeof x === 'string');
  return typeof v === 'string' ? v : '';
};
const number = (o: JsonObject, ...keys: string[]): number | null =>
  keys.map((k) => numberOrNull(o[k])).find((n) => n !== null) ?? null;

/** The payment code of a created order (`paymentCode` or `payment_code`); empty when none. */
export const decodePaymentCode = (reply: unknown): string => text(asObject(reply), 'paymentCode', 'payment_code');

/** The order under the reply's `info`, or null. */
export function decodeRechargeOrder(reply: unknown): RechargeOrder | null {
  const info = asObject(reply).info;
  if (!isObject(info)) return null;
  const seconds = numberOrNull(asObject(info.expireTime ?? info.expire_time).seconds);
  return {
    code: text(info, 'code'),
    status: number(info, 'status') ?? 0,
    feeCent: number(info, 'feeCent', 'fee_cent') ?? 0,
    payUrl: text(info, 'payURL', 'pay_url'),
    remainingSecs: Math.max(0, Math.floor(number(info, 'remainingSecs', 'remaining_secs') ?? 0)),
    expireMs: seconds === null ? null : seconds * 1000,
  };
}

export const createRechargeOrder = (feeCent: number, payType: number) =>
  WalletService.CreateRechargeOrder(feeCent, payType).then(decodePaymentCode);

export const getRechargeOrder = (code: string, options: CallOptions = {}) =>
  WalletService.GetRechargeOrder.withOptions(options, code).then(decodeRechargeOrder);
