/**
 * The storage-plan view's own rules: which price each plan shows and costs,
 * its discount label, which plans may be chosen, when a renewal is allowed,
 * and what the bonus credit lacks. Pure, table-tested.
 */
import type { BonusQuote, PlanItem, PlanOrder, PlanPrice } from './api';
import { PRICE_KIND } from './api';

/** Plans of at least 600 GiB are chosen with a stepper. */
export const LARGE_PLAN_MB = 614_400;
/** A renewal may reach at most this many periods ahead. */
export const MAX_RENEWAL_PERIODS = 6;
/** The capacity every account has without a plan, in GB. */
export const FREE_CAPACITY_GB = 5;
export const DAY_MS = 86_400_000;
export const PERIOD_DAYS = 30;
/** The plan preselected after loading, when it may be chosen. */
export const DEFAULT_PLAN_MB = 51_200;

const findPrice = (prices: PlanPrice[], kind: number) => prices.find((p) => p.type === kind) ?? null;

/** The first of the kinds whose first entry has a price other than 0. */
function pickPrice(prices: PlanPrice[], kinds: number[]): PlanPrice | null {
  for (const kind of kinds) {
    const found = findPrice(prices, kind);
    if (found && found.priceCent !== 0) return found;
  }
  return null;
}

const lastPrice = (prices: PlanPrice[]) => (prices.length > 0 ? prices[prices.length - 1] : null);

/** The price an order renews at: student, renewal, list price, else the last entry. */
export function orderPrice(prices: PlanPrice[]): PlanPrice | null {
  return pickPrice(prices, [PRICE_KIND.student, PRICE_KIND.renewal, PRICE_KIND.list]) ?? lastPrice(prices);
}

/**
 * "首月7折", "教育折扣8折", "限时7折", or null: n = ceil(price / list × 10,
 * rounded to one decimal); none without a list price, when the price is not
 * below it, or when n reaches 10.
 */
export function discountLabel(price: PlanPrice | null, listCent: number | null): string | null {
  if (!price || listCent === null || listCent <= 0 || price.priceCent >= listCent) return null;
  const tenths = Math.round((price.priceCent / listCent) * 100) / 10;
  const n = Math.ceil(tenths - 1e-9);
  if (n >= 10) return null;
  const word = price.type === PRICE_KIND.firstMonth ? '首月' : price.type === PRICE_KIND.student ? '教育折扣' : '限时';
  return `${word}${n}折`;
}

export interface PlanPackage {
  id: number;
  capacityMB: number;
  large: boolean;
  currentCent: number;
  upgradeCent: number;
  /** What choosing it costs now: the upgrade price with an order, else the current price. */
  payCent: number;
  listCent: number;
  firstMonthCent: number | null;
  studentCent: number | null;
  periodDays: number;
  discount: string | null;
}

export function toPackage(item: PlanItem, hasOrder: boolean): PlanPackage {
  const { prices } = item;
  const current = hasOrder
    ? orderPrice(prices)
    : (lastPrice(prices) ?? findPrice(prices, PRICE_KIND.firstMonth) ?? findPrice(prices, PRICE_KIND.list));
  const currentCent = current?.priceCent ?? 0;
  const upgradeCent = hasOrder
    ? (pickPrice(prices, [PRICE_KIND.upgrade, PRICE_KIND.list])?.priceCent ?? currentCent)
    : currentCent;
  const list = findPrice(prices, PRICE_KIND.list);
  const listCent = list && list.priceCent !== 0 ? list.priceCent : currentCent;
  return {
    id: item.id,
    capacityMB: item.capacityMB,
    large: item.capacityMB >= LARGE_PLAN_MB,
    currentCent,
    upgradeCent,
    payCent: hasOrder ? upgradeCent : currentCent,
    listCent,
    firstMonthCent: findPrice(prices, PRICE_KIND.firstMonth)?.priceCent ?? null,
    studentCent: findPrice(prices, PRICE_KIND.student)?.priceCent ?? null,
    periodDays: PERIOD_DAYS,
    discount: discountLabel(current, list?.priceCent ?? null),
  };
}

/** The plans on offer: the current order's own plan left out, smallest first. */
export function packagesOf(items: PlanItem[], order: PlanOrder | null): PlanPackage[] {
  return items
    .filter((item) => !order || item.id !== order.itemId)
    .map((item) => toPackage(item, order !== null))
    .sort((a, b) => a.capacityMB - b.capacityMB);
}

export interface Usage {
  usedMB: number;
  usedGB: number;
  quotaGB: number;
  initialQuotaGB: number;
  percent: number;
}

export function usageOf(volume: { usageMB?: number; quotaGB?: number; initialQuotaGB?: number } | undefined): Usage {
  const usedMB = volume?.usageMB ?? 0;
  const quotaGB = volume?.quotaGB ?? 0;
  const usedGB = Math.round((usedMB / 1024) * 100) / 100;
  return {
    usedMB,
    usedGB,
    quotaGB,
    initialQuotaGB: volume?.initialQuotaGB ?? 0,
    percent: quotaGB > 0 ? Math.min(100, (usedGB / quotaGB) * 100) : 0,
  };
}

/** A plan holds what is used when its capacity plus the region's initial quota is at least the used space. */
export const holdsUsage = (pkg: PlanPackage, usage: Usage): boolean =>
  pkg.capacityMB + usage.initialQuotaGB * 1024 >= usage.usedMB;

/** Large plans are listed only when they hold more than is used. */
export const largePlansOf = (packages: PlanPackage[], usage: Usage): PlanPackage[] =>
  packages.filter((p) => p.large && p.capacityMB + usage.initialQuotaGB * 1024 > usage.usedMB);

/** The preselected plan: 50 GiB when it may be chosen, else the first that may. */
export function defaultPackage(packages: PlanPackage[], usage: Usage): PlanPackage | null {
  const choosable = packages.filter((p) => (p.large ? largePlansOf([p], usage).length > 0 : holdsUsage(p, usage)));
  return choosable.find((p) => p.capacityMB === DEFAULT_PLAN_MB) ?? choosable[0] ?? null;
}

/** The large plan a typed size leads to: the first of at least that many GB, else the largest. */
export function largePlanFor(large: PlanPackage[], typedGB: number): PlanPackage | null {
  if (large.length === 0) return null;
  return large.find((p) => p.capacityMB >= typedGB * 1024) ?? large[large.length - 1];
}

/** Whether a purchase may be paid with bonus credit. */
export function bonusAllowedForPurchase(pkg: PlanPackage | null, order: PlanOrder | null): boolean {
  if (!pkg) return false;
  if (order?.autoRenewal) return false;
  if (order && pkg.capacityMB < order.capacityMB) return false;
  return pkg.payCent > 0;
}

export type RenewalCheck = { ok: true; expectedPriceCent: number; newDeadlineMs: number } | { ok: false; message: string };

/**
 * Whether a manual renewal may go ahead, and the price it must send: the
 * price the dialog shows, so that the server refuses a renewal whose price
 * changed. A deadline more than six periods ahead is refused, and so is a
 * renewal whose price is unknown.
 */
export function checkRenewal(order: PlanOrder, nowMs: number): RenewalCheck {
  const periodMs = PERIOD_DAYS * DAY_MS;
  if (order.deadlineMs !== null && order.deadlineMs > nowMs + MAX_RENEWAL_PERIODS * periodMs) {
    return { ok: false, message: '网盘现只支持最多续费6个月！' };
  }
  const price = orderPrice(order.prices)?.priceCent ?? 0;
  if (price <= 0) return { ok: false, message: '获取续费价格失败，请刷新后重试' };
  return { ok: true, expectedPriceCent: price, newDeadlineMs: (order.deadlineMs ?? nowMs) + periodMs };
}

/**
 * The amount a payment dialog charges, as it shows it: the bonus quote's
 * order amount when paying with bonus credit, else the balance price. Null
 * while there is no quote, or no price above 0: such a dialog cannot pay.
 */
export function shownPriceCent(method: 'balance' | 'bonus', quote: BonusQuote | null, balancePriceCent: number): number | null {
  const cent = method === 'bonus' ? (quote?.orderAmountCent ?? 0) : balancePriceCent;
  return cent > 0 ? cent : null;
}

/** What the bonus credit lacks in millicents; under half a cent counts as none. */
export function bonusShortfallMillicent(quote: BonusQuote): number {
  const d = quote.orderAmountCent * 1000 - quote.availableDeductAmountMillicent;
  return d < 500 ? 0 : d;
}

/** Millicents as yuan with two decimals ("5.00"). */
export const millicentYuan = (millicent: number): string => (millicent / 100_000).toFixed(2);

/** The note under the bonus credit for a quote that is not enough. */
export function bonusShortNote(quote: BonusQuote): string {
  const shortfall = bonusShortfallMillicent(quote);
  if (shortfall === 0) return '合规Pellix可抵扣价值与订单金额相差不足￥0.01，不足以全额抵扣，请切换为余额支付。';
  return `合规Pellix最多可抵扣￥${millicentYuan(quote.availableDeductAmountMillicent)}，还差￥${millicentYuan(shortfall)}，请切换为余额支付。`;
}

/** The warning line under the bonus credit, or null when the quote is enough. */
export function bonusWarning(quote: BonusQuote): string | null {
  if (quote.sufficient) return null;
  const shortfall = bonusShortfallMillicent(quote);
  return shortfall === 0 ? '当前Pellix不足！' : `当前Pellix不足，还差￥${millicentYuan(shortfall)}！`;
}

/** "已享受最低 8.5 折采购折扣", or null at 100 percent or more. */
export function discountNote(percent: number | null): string | null {
  if (percent === null || percent >= 100) return null;
  return `已享受最低 ${(percent / 10).toFixed(1)} 折采购折扣`;
}

/** Regions offered: opened and openable ones, less region 1, ascending. */
export function offeredRegions(opened: number[], registerable: number[]): Array<{ domain: number; opened: boolean }> {
  const all = new Set([...opened, ...registerable].filter((d) => d !== 1));
  return [...all].sort((a, b) => a - b).map((domain) => ({ domain, opened: opened.includes(domain) }));
}

/** Capacity in whole GB. */
export const capacityGB = (mb: number): number => Math.round(mb / 1024);
