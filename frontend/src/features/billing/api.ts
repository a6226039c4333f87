/**
 * The billing view's calls: bill and bonus-credit records, decoded once.
 * The service passes the main API's records on unchanged, so each member is
 * read under the spellings those records use.
 */
import { WalletService } from '../../bindings';
import { asNumber, asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import type { CallOptions } from '../../runtime/transport';

export interface BillRecord {
  /** 1 = not yet settled. */
  type: number;
  subType: number;
  typeStr: string;
  timeMs: number | null;
  amountCent: number | null;
  displayId: string;
  description: string;
  deadlineMs: number | null;
  /** The record's detail blocks (`Info`: BillingInfo, HwItemBillInfo, ...), read by the view's row rules. */
  details: JsonObject;
}

export interface BonusRecord {
  type: number;
  subType: number;
  sourceType: number;
  id: number;
  bonusId: number;
  timeMs: number | null;
  /** In 1/100000 of a unit. */
  amount: number | null;
  deadlineMs: number | null;
  description: string;
  details: JsonObject;
}

export interface RecordPage<T> {
  rows: T[];
  total: number;
}

const firstOf = (o: JsonObject, keys: string[]): unknown => keys.map((k) => o[k]).find((v) => v !== undefined && v !== null);
const firstNumber = (o: JsonObject, ...keys: string[]): number | null => numberOrNull(firstOf(o, keys));
const firstText = (o: JsonObject, ...keys: string[]): string => {
  const v = keys.map((k) => o[k]).find((x) => typeof x === 'string' && x.trim() !== '');
  return typeof v === 'string' ? v : '';
};

/**
 * A time given as Unix seconds or milliseconds (values above 10,000,000,000
 * are milliseconds), an object with `seconds`, or a date text; null when none.
 */
export function timeOf(value: unknown): number | null {
  if (typeof value === 'number' && Number.isFinite(value) && value > 0) return value > 10_000_000_000 ? value : value * 1000;
  if (isObject(value)) return timeOf(value.seconds);
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

export function decodeBill(value: unknown): BillRecord {
  const o = asObject(value);
  return {
    type: asNumber(o.type),
    subType: firstNumber(o, 'subType', 'sub_type') ?? 0,
    typeStr: firstText(o, 'typeStr', 'type_str'),
    timeMs: timeOf(firstOf(o, ['billTime', 'bill_time', 'time', 'createdAt', 'created_at'])),
    amountCent: firstNumber(o, 'amount', 'amountCent', 'amount_cent'),
    displayId: firstText(o, 'displayID', 'displayId', 'display_id'),
    description: firstText(o, 'desc', 'description', 'info'),
    deadlineMs: timeOf(o.deadlineTime),
    details: asObject(o.Info),
  };
}

export function decodeBonus(value: unknown): BonusRecord {
  const o = asObject(value);
  return {
    type: asNumber(o.type),
    subType: asNumber(o.subType),
    sourceType: firstNumber(o, 'sourceType', 'source_type') ?? 0,
    id: asNumber(o.id),
    bonusId: firstNumber(o, 'bonusID', 'bonus_id') ?? 0,
    timeMs: timeOf(firstOf(o, ['createTime', 'create_time', 'createdAt', 'created_at'])),
    amount: firstNumber(o, 'originalAmount', 'amount'),
    deadlineMs: timeOf(o.deadlineTime),
    description: firstText(o, 'desc', 'description', 'reason'),
    details: asObject(o.Info),
  };
}

/** The records under `member` (objects only) and the total: `pagination.total`, else the count. */
function decodePage<T>(reply: unknown, member: string, decode: (v: unknown) => T): RecordPage<T> {
  const o = asObject(reply);
  const list = Array.isArray(o[member]) ? (o[member] as unknown[]).filter(isObject) : [];
  return { rows: list.map(decode), total: numberOrNull(asObject(o.pagination).total) ?? list.length };
}

export const decodeBillPage = (reply: unknown) => decodePage(reply, 'bills', decodeBill);
export const decodeBonusPage = (reply: unknown) => decodePage(reply, 'bonuses', decodeBonus);

export const listBills = (query: { page: number; perPage: number; catalog: number; keywords: string }, options: CallOptions = {}) =>
  WalletService.ListBills.withOptions(options, query).then(decodeBillPage);

export const listBonusUsage = (query: { page: number; perPage: number }, options: CallOptions = {}) =>
  WalletService.ListBonusUsage.withOptions(options, query).then(decodeBonusPage);
