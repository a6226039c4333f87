/**
 * The storage-plan calls, each reply decoded once into named types. The
 * service passes the main API's objects on unchanged, so the readers accept
 * the spellings those objects use (`priceCent` or `price`, `capacityMB`,
 * `capacityMb` or `capacity`, `item.id` or `item_id`, ...).
 */
import { PlanService } from '../../bindings';
import { asNumber, asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import type { CallOptions } from '../../runtime/transport';

/** Price kinds of a plan's `prices`. */
export const PRICE_KIND = { list: 1, firstMonth: 2, renewal: 3, upgrade: 4, student: 5 } as const;

export interface PlanPrice {
  type: number;
  priceCent: number;
}

export interface PlanItem {
  id: number;
  capacityMB: number;
  paymentType: number;
  /** Entries without a numeric type or price are dropped. */
  prices: PlanPrice[];
}

export interface PlanOrder {
  itemId: number;
  capacityMB: number;
  prices: PlanPrice[];
  /** The paid-up end, ms since the epoch; null when the order names none. */
  deadlineMs: number | null;
  autoRenewal: boolean;
  domain: number;
}

export interface BonusQuote {
  sufficient: boolean;
  estimatedDeductFaceMillicent: number;
  availableDeductAmountMillicent: number;
  orderAmountCent: number;
  hourlyNodeRiskRequired: boolean;
  operationType: number;
}

export interface BonusPurchase {
  /** 1 paid, 2 bonus credit short, 3 risk confirmation needed; anything else failed. */
  status: number;
  quote: BonusQuote | null;
}

const first = (o: JsonObject, ...keys: string[]): number | null => {
  for (const k of keys) {
    const n = numberOrNull(o[k]);
    if (n !== null) return n;
  }
  return null;
};

function decodePrices(value: unknown): PlanPrice[] {
  if (!Array.isArray(value)) return [];
  const prices: PlanPrice[] = [];
  for (const entry of value) {
    const o = asObject(entry);
    const type = numberOrNull(o.type);
    const priceCent = first(o, 'priceCent', 'price');
    if (type !== null && priceCent !== null) prices.push({ type, priceCent });
  }
  return prices;
}

const capacityOf = (item: JsonObject): number =>
  first(asObject(asObject(item.desc).storage), 'capacityMB', 'capacityMb', 'capacity') ?? 0;

export function decodePlanItem(value: unknown): PlanItem {
  const o = asObject(value);
  return { id: asNumber(o.id), capacityMB: capacityOf(o), paymentType: asNumber(o.paymentType), prices: decodePrices(o.prices) };
}

/** true, a non-zero number, or "1", "true", "yes", "on" in any case. */
function truthy(value: unknown): boolean {
  if (value === true) return true;
  if (typeof value === 'number') return Number.isFinite(value) && value !== 0;
  return typeof value === 'string' && ['1', 'true', 'yes', 'on'].includes(value.trim().toLowerCase());
}

export function decodePlanOrder(value: unknown): PlanOrder | null {
  if (!isObject(value)) return null;
  const item = asObject(value.item);
  const seconds = numberOrNull(asObject(value.deadlineTime).seconds) ?? numberOrNull(value.deadline);
  return {
    itemId: numberOrNull(item.id) ?? asNumber(value.item_id),
    capacityMB: capacityOf(item),
    prices: decodePrices(item.prices),
    deadlineMs: seconds === null ? null : seconds * 1000,
    autoRenewal: truthy(value.autoRenewal),
    domain: asNumber(value.domain),
  };
}

export function decodeBonusQuote(value: unknown): BonusQuote | null {
  if (!isObject(value)) return null;
  return {
    sufficient: value.sufficient === true,
    estimatedDeductFaceMillicent: asNumber(value.estimatedDeductFaceMillicent),
    availableDeductAmountMillicent: asNumber(value.availableDeductAmountMillicent),
    orderAmountCent: asNumber(value.orderAmountCent),
    hourlyNodeRiskRequired: value.hourlyNodeRiskRequired === true,
    operationType: asNumber(value.operationType),
  };
}

/** The current order: the first of the reply's `orders`, or none. */
export const decodeOrders = (reply: unknown): PlanOrder | null => {
  const orders = asObject(reply).orders;
  return Array.isArray(orders) && orders.length > 0 ? decodePlanOrder(orders[0]) : null;
};

export const decodePlans = (reply: unknown): PlanItem[] => {
  const items = asObject(reply).items;
  return Array.isArray(items) ? items.map(decodePlanItem) : [];
};

/** The lowest discount percent of bonus-credit purchases, or null. */
export const decodeMinimumDiscount = (reply: unknown): number | null => numberOrNull(asObject(asObject(reply).minimum).percent);

export const decodeBonusPurchase = (reply: unknown): BonusPurchase => {
  const o = asObject(reply);
  return { status: asNumber(asObject(o.result).status), quote: decodeBonusQuote(o.quote) };
};

export const listOrders = (domain: number, options: CallOptions = {}) =>
  PlanService.ListOrders.withOptions(options, domain).then(decodeOrders);

export const listPlans = (domain: number, fromOrder: boolean, options: CallOptions = {}) =>
  PlanService.ListPlans.withOptions(options, { domain, fromOrder }).then(decodePlans);

export const purchase = (o: { itemID: number; domain: number; modify: boolean; expectedPriceCent: number }) =>
  PlanService.Purchase(o).then((reply) => decodePlanOrder(asObject(reply).order));

export const updateAutoRenewal = (domain: number, enabled: boolean) =>
  PlanService.UpdateAutoRenewal(domain, enabled).then((reply) => decodePlanOrder(asObject(reply).order));

export const minimumBonusDiscount = (options: CallOptions = {}) =>
  PlanService.GetBonusDiscounts.withOptions(options).then(decodeMinimumDiscount);

export const previewBonusPayment = (o: { itemID: number; domain: number; modify: boolean }, options: CallOptions = {}) =>
  PlanService.PreviewBonusPayment.withOptions(options, o).then((reply) => decodeBonusQuote(asObject(reply).quote));

export const purchaseWithBonus = (o: Parameters<typeof PlanService.PurchaseWithBonus>[0]) =>
  PlanService.PurchaseWithBonus(o).then(decodeBonusPurchase);
