import { describe, expect, it } from 'vitest';
import type { BonusQuote, PlanItem, PlanOrder } from './api';
import {
  bonusAllowedForPurchase,
  bonusShortNote,
  bonusWarning,
  checkRenewal,
  defaultPackage,
  discountLabel,
  discountNote,
  largePlanFor,
  largePlansOf,
  holdsUsage,
  offeredRegions,
  packagesOf,
  shownPriceCent,
  toPackage,
  usageOf,
} from './rules';

const item = (id: number, capacityMB: number, prices: Array<[number, number]>): PlanItem => ({
  id,
  capacityMB,
  paymentType: 1,
  prices: prices.map(([type, priceCent]) => ({ type, priceCent })),
});

const order = (o: Partial<PlanOrder> = {}): PlanOrder => ({
  itemId: 1002,
  capacityMB: 51200,
  prices: [
    { type: 4, priceCent: 1500 },
    { type: 3, priceCent: 2000 },
    { type: 1, priceCent: 2500 },
  ],
  deadlineMs: null,
  autoRenewal: false,
  domain: 0,
  ...o,
});

describe('price labels', () => {
  it.each([
    { name: 'first month 990 against 1500', price: { type: 2, priceCent: 990 }, list: 1500, label: '首月7折' },
    { name: 'first month 1450 against 1500 rounds to 10', price: { type: 2, priceCent: 1450 }, list: 1500, label: null },
    { name: 'another kind 68 against 100', price: { type: 3, priceCent: 68 }, list: 100, label: '限时7折' },
    { name: 'student 80 against 100', price: { type: 5, priceCent: 80 }, list: 100, label: '教育折扣8折' },
    { name: 'renewal 4000 against 5000', price: { type: 3, priceCent: 4000 }, list: 5000, label: '限时8折' },
    { name: 'ratio 0.85 gives 9', price: { type: 3, priceCent: 85 }, list: 100, label: '限时9折' },
    { name: 'equal to the list price', price: { type: 1, priceCent: 100 }, list: 100, label: null },
    { name: 'list price 0', price: { type: 2, priceCent: 50 }, list: 0, label: null },
    { name: 'no list price', price: { type: 2, priceCent: 50 }, list: null, label: null },
  ])('$name', ({ price, list, label }) => {
    expect(discountLabel(price, list)).toBe(label);
  });

  it.each([
    {
      name: 'without an order: the last entry, here the first-month price',
      item: item(1, 20480, [[1, 1500], [2, 990]]),
      hasOrder: false,
      expected: { currentCent: 990, payCent: 990, listCent: 1500, discount: '首月7折' },
    },
    {
      name: 'with an order: renewal price shown, upgrade price paid',
      item: item(2, 102400, [[4, 3000], [3, 4000], [1, 5000]]),
      hasOrder: true,
      expected: { currentCent: 4000, payCent: 3000, upgradeCent: 3000, listCent: 5000, discount: '限时8折' },
    },
    {
      name: 'with an order: student before renewal',
      item: item(3, 102400, [[1, 5000], [3, 4000], [5, 3500]]),
      hasOrder: true,
      expected: { currentCent: 3500, payCent: 5000, discount: '教育折扣7折' },
    },
    {
      name: 'with an order: a renewal price of 0 is passed over for the list price',
      item: item(4, 102400, [[1, 5000], [3, 0], [3, 4000]]),
      hasOrder: true,
      expected: { currentCent: 5000, payCent: 5000, discount: null },
    },
    {
      name: 'a single list price without an order',
      item: item(5, 20480, [[1, 5000]]),
      hasOrder: false,
      expected: { currentCent: 5000, payCent: 5000, listCent: 5000, discount: null },
    },
  ])('package: $name', ({ item: it_, hasOrder, expected }) => {
    expect(toPackage(it_, hasOrder)).toMatchObject(expected);
  });
});

describe('plan steps and limits', () => {
  const items = [
    item(1003, 102400, [[1, 5000]]),
    item(1001, 20480, [[1, 1000]]),
    item(1004, 1048576, [[1, 40000]]),
    item(1005, 2097152, [[1, 70000]]),
    item(1002, 51200, [[1, 2500]]),
  ];

  it('the current plan is left out and the rest sorted smallest first', () => {
    expect(packagesOf(items, order()).map((p) => p.id)).toEqual([1001, 1003, 1004, 1005]);
    expect(packagesOf(items, null).map((p) => p.id)).toEqual([1001, 1002, 1003, 1004, 1005]);
  });

  it('30 GB used and no initial quota: 20 GB may not be chosen, 50 GB is preselected', () => {
    const usage = usageOf({ usageMB: 30 * 1024, quotaGB: 50, initialQuotaGB: 0 });
    const packages = packagesOf(items, null);
    expect(holdsUsage(packages[0], usage)).toBe(false);
    expect(holdsUsage(packages[1], usage)).toBe(true);
    expect(defaultPackage(packages, usage)?.capacityMB).toBe(51200);
  });

  it.each([
    { name: 'equality counts as holding', used: 15360, initial: 5, capacity: 10240, holds: true },
    { name: 'one MB more does not', used: 15361, initial: 5, capacity: 10240, holds: false },
  ])('small plan: $name', ({ used, initial, capacity, holds }) => {
    const usage = usageOf({ usageMB: used, quotaGB: 20, initialQuotaGB: initial });
    expect(holdsUsage(toPackage(item(9, capacity, [[1, 100]]), false), usage)).toBe(holds);
  });

  it('large plans are listed only when they hold more than is used', () => {
    const packages = packagesOf(items, null);
    expect(largePlansOf(packages, usageOf({ usageMB: 1048576, initialQuotaGB: 0 })).map((p) => p.id)).toEqual([1005]);
    expect(largePlansOf(packages, usageOf({ usageMB: 0 })).map((p) => p.id)).toEqual([1004, 1005]);
  });

  it.each([
    { name: 'a size between the plans takes the next larger', typed: 1500, id: 1005 },
    { name: 'exactly a plan takes that plan', typed: 1024, id: 1004 },
    { name: 'a small size takes the smallest large plan', typed: 1, id: 1004 },
    { name: 'beyond the largest takes the largest', typed: 99999, id: 1005 },
  ])('stepper: $name', ({ typed, id }) => {
    const large = largePlansOf(packagesOf(items, null), usageOf({ usageMB: 0 }));
    expect(largePlanFor(large, typed)?.id).toBe(id);
  });

  it.each([
    { name: 'used and quota', volume: { usageMB: 10240, quotaGB: 50 }, usedGB: 10, percent: 20 },
    { name: 'two decimals', volume: { usageMB: 1000, quotaGB: 5 }, usedGB: 0.98, percent: 19.6 },
    { name: 'over the quota stops at 100', volume: { usageMB: 20480, quotaGB: 5 }, usedGB: 20, percent: 100 },
    { name: 'no quota', volume: { usageMB: 512 }, usedGB: 0.5, percent: 0 },
  ])('usage: $name', ({ volume, usedGB, percent }) => {
    const u = usageOf(volume);
    expect(u.usedGB).toBe(usedGB);
    expect(u.percent).toBeCloseTo(percent, 6);
  });

  it('regions: region 1 is never offered; opened ones are marked', () => {
    expect(offeredRegions([2, 0, 1], [3, 1])).toEqual([
      { domain: 0, opened: true },
      { domain: 2, opened: true },
      { domain: 3, opened: false },
    ]);
  });
});

describe('renewal-price guard', () => {
  const now = Date.UTC(2026, 0, 1);
  const day = 86_400_000;

  it.each([
    { name: 'a deadline 200 days away is refused', deadline: now + 200 * day, result: { ok: false, message: '网盘现只支持最多续费6个月！' } },
    { name: '181 days away is refused', deadline: now + 181 * day, result: { ok: false, message: '网盘现只支持最多续费6个月！' } },
    { name: '179 days away sends the shown renewal price', deadline: now + 179 * day, result: { ok: true, expectedPriceCent: 2000, newDeadlineMs: now + 209 * day } },
    { name: 'no deadline renews from now', deadline: null, result: { ok: true, expectedPriceCent: 2000, newDeadlineMs: now + 30 * day } },
  ])('$name', ({ deadline, result }) => {
    expect(checkRenewal(order({ deadlineMs: deadline }), now)).toEqual(result);
  });

  it('the sent price is the student price when the order has one', () => {
    const student = order({ prices: [{ type: 1, priceCent: 2500 }, { type: 5, priceCent: 1200 }, { type: 3, priceCent: 2000 }] });
    expect(checkRenewal(student, now)).toMatchObject({ ok: true, expectedPriceCent: 1200 });
  });

  it('a renewal without a known price never goes out without one', () => {
    expect(checkRenewal(order({ prices: [] }), now)).toEqual({ ok: false, message: '获取续费价格失败，请刷新后重试' });
  });
});

describe('the amount a payment dialog may charge', () => {
  const quoted = (orderAmountCent: number): BonusQuote => ({
    sufficient: true,
    estimatedDeductFaceMillicent: 0,
    availableDeductAmountMillicent: 0,
    orderAmountCent,
    hourlyNodeRiskRequired: false,
    operationType: 1,
  });

  it.each([
    { name: 'balance at the shown price', method: 'balance' as const, quote: null, balance: 3000, want: 3000 },
    { name: 'balance without a price cannot pay', method: 'balance' as const, quote: null, balance: 0, want: null },
    { name: 'balance at a negative price cannot pay', method: 'balance' as const, quote: null, balance: -1, want: null },
    { name: 'bonus pays the quote, not the balance price', method: 'bonus' as const, quote: quoted(2500), balance: 3000, want: 2500 },
    { name: 'bonus without a quote cannot pay', method: 'bonus' as const, quote: null, balance: 3000, want: null },
    { name: 'bonus with a quote of 0 cannot pay', method: 'bonus' as const, quote: quoted(0), balance: 3000, want: null },
  ])('$name', ({ method, quote, balance, want }) => {
    expect(shownPriceCent(method, quote, balance)).toBe(want);
  });
});

describe('bonus credit', () => {
  const quote = (q: Partial<BonusQuote>): BonusQuote => ({
    sufficient: false,
    estimatedDeductFaceMillicent: 0,
    availableDeductAmountMillicent: 0,
    orderAmountCent: 0,
    hourlyNodeRiskRequired: false,
    operationType: 1,
    ...q,
  });

  it.each([
    {
      name: '1000 cents against 999,600 millicents is short by less than a cent',
      q: quote({ orderAmountCent: 1000, availableDeductAmountMillicent: 999_600 }),
      note: '合规Pellix可抵扣价值与订单金额相差不足￥0.01，不足以全额抵扣，请切换为余额支付。',
      warning: '当前Pellix不足！',
    },
    {
      name: '3000 cents against 500,000 millicents',
      q: quote({ orderAmountCent: 3000, availableDeductAmountMillicent: 500_000 }),
      note: '合规Pellix最多可抵扣￥5.00，还差￥25.00，请切换为余额支付。',
      warning: '当前Pellix不足，还差￥25.00！',
    },
  ])('$name', ({ q, note, warning }) => {
    expect(bonusShortNote(q)).toBe(note);
    expect(bonusWarning(q)).toBe(warning);
  });

  it('a sufficient quote has no warning', () => {
    expect(bonusWarning(quote({ sufficient: true, orderAmountCent: 10 }))).toBeNull();
  });

  it.each([
    { name: '85 percent', percent: 85, note: '已享受最低 8.5 折采购折扣' },
    { name: '100 percent', percent: 100, note: null },
    { name: 'unknown', percent: null, note: null },
  ])('discount note: $name', ({ percent, note }) => {
    expect(discountNote(percent)).toBe(note);
  });

  it.each([
    { name: 'no order, priced plan', pkg: { capacityMB: 20480, payCent: 500 }, order: null, allowed: true },
    { name: 'auto-renewing order', pkg: { capacityMB: 102400, payCent: 3000 }, order: order({ autoRenewal: true }), allowed: false },
    { name: 'smaller than the current plan', pkg: { capacityMB: 20480, payCent: 500 }, order: order(), allowed: false },
    { name: 'larger than the current plan', pkg: { capacityMB: 102400, payCent: 3000 }, order: order(), allowed: true },
    { name: 'free', pkg: { capacityMB: 102400, payCent: 0 }, order: null, allowed: false },
  ])('allowed for a purchase: $name', ({ pkg, order: o, allowed }) => {
    const p = { ...toPackage(item(1, pkg.capacityMB, [[1, pkg.payCent]]), false), payCent: pkg.payCent };
    expect(bonusAllowedForPurchase(p, o)).toBe(allowed);
  });
});
