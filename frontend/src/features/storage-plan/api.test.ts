import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AuthService } from '../../bindings';
import { DEMO_LOGIN, liveBinaries, startLiveBackend, type LiveBackend } from '../../testing/liveBackend';
import {
  decodeOrders,
  decodePlanItem,
  decodePlanOrder,
  listOrders,
  listPlans,
  minimumBonusDiscount,
  previewBonusPayment,
} from './api';

describe('plan replies', () => {
  it.each([
    {
      name: 'prices under priceCent or price; entries without a number are dropped',
      item: { id: 7, desc: { storage: { capacityMB: 51200 } }, prices: [{ type: 1, priceCent: 2500 }, { type: 3, price: 2000 }, { type: 4 }, { priceCent: 5 }] },
      expected: { id: 7, capacityMB: 51200, paymentType: 0, prices: [{ type: 1, priceCent: 2500 }, { type: 3, priceCent: 2000 }] },
    },
    {
      name: 'capacity spelled capacityMb',
      item: { id: 8, paymentType: 1, desc: { storage: { capacityMb: 20480 } } },
      expected: { id: 8, capacityMB: 20480, paymentType: 1, prices: [] },
    },
    {
      name: 'capacity spelled capacity, prices not a list',
      item: { id: 9, desc: { storage: { capacity: 1024 } }, prices: 'none' },
      expected: { id: 9, capacityMB: 1024, paymentType: 0, prices: [] },
    },
  ])('plan: $name', ({ item, expected }) => {
    expect(decodePlanItem(item)).toEqual(expected);
  });

  it.each([
    { name: 'auto-renewal true', order: { item: { id: 1 }, autoRenewal: true }, autoRenewal: true, itemId: 1, deadlineMs: null },
    { name: 'auto-renewal "On"', order: { item_id: 2, autoRenewal: ' On ' }, autoRenewal: true, itemId: 2, deadlineMs: null },
    { name: 'auto-renewal 0', order: { item_id: 3, autoRenewal: 0, deadline: 1700000000 }, autoRenewal: false, itemId: 3, deadlineMs: 1_700_000_000_000 },
    { name: 'auto-renewal "no"', order: { item: { id: 4 }, autoRenewal: 'no', deadlineTime: { seconds: 5 } }, autoRenewal: false, itemId: 4, deadlineMs: 5000 },
  ])('order: $name', ({ order, autoRenewal, itemId, deadlineMs }) => {
    expect(decodePlanOrder(order)).toMatchObject({ autoRenewal, itemId, deadlineMs });
  });

  it('no orders is no current order', () => {
    expect(decodeOrders({ orders: [] })).toBeNull();
    expect(decodeOrders({ code: 0 })).toBeNull();
  });
});

const bins = liveBinaries();

describe.runIf(bins !== null)('plan replies of the real client', () => {
  let backend: LiveBackend;
  beforeAll(async () => {
    backend = await startLiveBackend(bins!);
    expect(await AuthService.Login(DEMO_LOGIN.mobile, DEMO_LOGIN.password)).toBe(true);
  }, 60_000);
  afterAll(() => backend?.stop(), 30_000);

  it('the demo account has a 50 GB plan in region 0 that does not renew by itself', async () => {
    const order = await listOrders(0);
    expect(order).toMatchObject({ itemId: 1002, capacityMB: 51200, autoRenewal: false, domain: 0 });
    expect(order!.deadlineMs! - Date.now()).toBeGreaterThan(19 * 86_400_000);
    expect(order!.prices).toEqual([
      { type: 4, priceCent: 1500 },
      { type: 3, priceCent: 2000 },
      { type: 1, priceCent: 2500 },
    ]);
  });

  it('region 0 offers four plans with their capacities', async () => {
    const plans = await listPlans(0, true);
    expect(plans.map((p) => [p.id, p.capacityMB])).toEqual([
      [1001, 20480],
      [1002, 51200],
      [1003, 102400],
      [1004, 1048576],
    ]);
  });

  it('the lowest bonus-credit discount is 85 percent', async () => {
    await expect(minimumBonusDiscount()).resolves.toBe(85);
  });

  it('an upgrade quote names the upgrade price and that the bonus credit is short', async () => {
    await expect(previewBonusPayment({ itemID: 1003, domain: 0, modify: true })).resolves.toEqual({
      orderAmountCent: 3000,
      availableDeductAmountMillicent: 500000,
      estimatedDeductFaceMillicent: 500000,
      sufficient: false,
      hourlyNodeRiskRequired: true,
      operationType: 2,
    });
  });
});
