// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { codedCallError } from '../../runtime/transport';
import { DEMO_PROFILE, renderApp } from '../../testing/renderApp';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const DAY_S = 86_400;
const nowS = () => Math.floor(Date.now() / 1000);

const item = (id: number, capacityMB: number, prices: Array<[number, number]>) => ({
  id,
  paymentType: 1,
  desc: { storage: { capacityMB } },
  prices: prices.map(([type, priceCent]) => ({ type, priceCent })),
});

const ITEMS = [
  item(1001, 20480, [[1, 1000], [2, 500]]),
  item(1002, 51200, [[4, 1500], [3, 2000], [1, 2500]]),
  item(1003, 102400, [[4, 3000], [3, 4000], [1, 5000]]),
  item(1004, 1048576, [[4, 30000], [3, 36000], [1, 40000]]),
];

const currentOrder = (deadlineDays = 20, autoRenewal = false) => ({
  orders: [{ id: 70001, domain: 0, item: ITEMS[1], item_id: 1002, deadlineTime: { seconds: nowS() + deadlineDays * DAY_S }, autoRenewal }],
});

const coded = (code: number, message: string) => () => {
  throw codedCallError(code, message);
};

const planHandlers = (overrides: Record<string, (args: unknown[]) => unknown> = {}) => ({
  'auth.AuthService.GetUserInfo': () => ({
    ...DEMO_PROFILE,
    domainServicesVolume: [{ ...DEMO_PROFILE.domainServicesVolume[0], volume: { usageMB: 10240, quotaGB: 50, initialQuotaGB: 5 } }],
  }),
  'volume.PlanService.ListOrders': () => currentOrder(),
  'volume.PlanService.ListPlans': () => ({ items: ITEMS }),
  'volume.PlanService.GetBonusDiscounts': () => ({ minimum: { percent: 85 } }),
  'volume.PlanService.PreviewBonusPayment': () => ({
    quote: { orderAmountCent: 3000, availableDeductAmountMillicent: 9_000_000, estimatedDeductFaceMillicent: 3_000_000, sufficient: true, hourlyNodeRiskRequired: true, operationType: 2 },
  }),
  'volume.PlanService.Purchase': () => ({ order: {} }),
  ...overrides,
});

const args = (backend: { calls: Array<[string, unknown[]]> }, name: string) =>
  backend.calls.filter(([n]) => n === `volume.PlanService.${name}`).map(([, a]) => a);

async function openPlans(overrides: Record<string, (args: unknown[]) => unknown> = {}) {
  const view = renderApp('/storage-plan', planHandlers(overrides));
  await screen.findByRole('heading', { level: 1, name: '网盘套餐' });
  await screen.findByRole('radio', { name: '100G 套餐' });
  return view;
}

const dialog = (name: string) => screen.findByRole('dialog', { name });

/** Agrees to the terms, chooses the 100G plan and opens the change dialog. */
async function openChange100G() {
  fireEvent.click(screen.getByRole('checkbox', { name: '我已阅读并同意' }));
  fireEvent.click(screen.getByRole('radio', { name: '100G 套餐' }));
  fireEvent.click(screen.getByRole('button', { name: '确认更换套餐' }));
  return dialog('确认更换套餐');
}

describe('storage plans view', { timeout: 20_000 }, () => {
  it('shows usage, the current plan and the plans on offer with their labels', async () => {
    await openPlans();
    expect(screen.getByText('当前套餐：50G')).toBeTruthy();
    expect(screen.getByText('10G / 50G')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '更换套餐' })).toBeTruthy();
    // The current order's own plan is not offered again.
    expect(screen.queryByRole('radio', { name: '50G 套餐' })).toBeNull();
    const plan100 = screen.getByRole('radio', { name: '100G 套餐' });
    expect(within(plan100).getByText('限时8折')).toBeTruthy();
    expect(within(plan100).getByText('应付 ¥30.00')).toBeTruthy();
    expect(screen.getByRole('textbox', { name: '更大网盘容量（GB）' })).toBeTruthy();
  });

  it('a plan change paid from the balance sends the shown upgrade price', async () => {
    const { backend } = await openPlans();
    fireEvent.click(screen.getByRole('radio', { name: '100G 套餐' }));
    fireEvent.click(screen.getByRole('button', { name: '确认更换套餐' }));
    await screen.findByText('请先阅读并同意网盘存储许可及服务协议');
    fireEvent.click(screen.getByRole('checkbox', { name: '我已阅读并同意' }));
    fireEvent.click(screen.getByRole('button', { name: '确认更换套餐' }));
    const d = await dialog('确认更换套餐');
    fireEvent.click(within(d).getByRole('radio', { name: '余额' }));
    expect(within(d).getByText('¥30.00')).toBeTruthy();
    fireEvent.click(within(d).getByRole('button', { name: '确认支付' }));
    await screen.findByText('网盘更换套餐成功！');
    expect(args(backend, 'Purchase')).toEqual([[{ itemID: 1003, domain: 0, modify: true, expectedPriceCent: 3000 }]]);
  });

  it('a balance renewal sends the renewal price the dialog shows', async () => {
    const { backend } = await openPlans();
    fireEvent.click(screen.getByRole('button', { name: '手动续费' }));
    const d = await dialog('网盘续费');
    fireEvent.click(within(d).getByRole('radio', { name: '余额' }));
    expect(within(d).getByText('¥20.00')).toBeTruthy();
    fireEvent.click(within(d).getByRole('button', { name: '确认支付' }));
    await screen.findByText('网盘续费成功！');
    expect(args(backend, 'Purchase')).toEqual([[{ itemID: 1002, domain: 0, modify: false, expectedPriceCent: 2000 }]]);
  });

  it('an order 200 days ahead refuses a manual renewal', async () => {
    await openPlans({ 'volume.PlanService.ListOrders': () => currentOrder(200) });
    fireEvent.click(screen.getByRole('button', { name: '手动续费' }));
    await screen.findByText('网盘现只支持最多续费6个月！');
    expect(screen.queryByRole('dialog', { name: '网盘续费' })).toBeNull();
  });

  it('a balance purchase refused with server code 46 opens the recharge view', async () => {
    await openPlans({ 'volume.PlanService.Purchase': coded(200046, '余额不足，请充值后再尝试') });
    const d = await openChange100G();
    fireEvent.click(within(d).getByRole('radio', { name: '余额' }));
    fireEvent.click(within(d).getByRole('button', { name: '确认支付' }));
    await screen.findByRole('heading', { level: 1, name: '充值' });
  });

  it('a bonus payment asks for the risk confirmation and then pays the quoted amount', async () => {
    let status = 3;
    const { backend } = await openPlans({
      'volume.PlanService.PurchaseWithBonus': () => ({ result: { status } }),
    });
    const d = await openChange100G();
    await within(d).findByText('30.00颗');
    expect(within(d).getByText('已享受最低 8.5 折采购折扣')).toBeTruthy();
    expect(within(d).getByRole('radio', { name: 'Pellix' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(within(d).getByRole('button', { name: '确认支付' }));
    const risk = await dialog('确认Pellix支付风险');
    expect(risk.textContent).toContain('本次购买将扣减Pellix');
    expect(args(backend, 'PurchaseWithBonus')).toEqual([]);
    status = 1;
    fireEvent.click(within(risk).getByRole('button', { name: '确认继续' }));
    await screen.findByText('网盘更换套餐成功！');
    expect(args(backend, 'PurchaseWithBonus')).toEqual([
      [{ itemID: 1003, domain: 0, modify: true, checkPrice: true, expectedPriceCent: 3000, riskPromptShown: true, riskConfirmed: true }],
    ]);
  });

  it('a bonus payment without a quote cannot pay', async () => {
    let previews = 0;
    const { backend } = await openPlans({
      // The first quote fails; the second never comes back.
      'volume.PlanService.PreviewBonusPayment': () => (++previews === 1 ? coded(1003, '网络异常，请稍后再试')() : new Promise(() => {})),
    });
    const d = await openChange100G();
    // The failed quote falls back to the balance; choosing the bonus credit again waits for a quote.
    await waitFor(() => expect(within(d).getByRole('radio', { name: '余额' }).getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(within(d).getByRole('radio', { name: 'Pellix' }));
    await waitFor(() => expect(args(backend, 'PreviewBonusPayment')).toHaveLength(2));
    const pay = within(d).getByRole('button', { name: '确认支付' }) as HTMLButtonElement;
    expect(within(d).getByRole('radio', { name: 'Pellix' }).getAttribute('aria-checked')).toBe('true');
    expect(pay.disabled).toBe(true);
    fireEvent.click(pay);
    expect(args(backend, 'PurchaseWithBonus')).toEqual([]);
  });

  it('a first quote that is not enough switches to the balance with the shortfall kept', async () => {
    await openPlans({
      'volume.PlanService.PreviewBonusPayment': () => ({
        quote: { orderAmountCent: 3000, availableDeductAmountMillicent: 500_000, estimatedDeductFaceMillicent: 500_000, sufficient: false },
      }),
    });
    const d = await openChange100G();
    await waitFor(() => expect(within(d).getByRole('radio', { name: '余额' }).getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(within(d).getByRole('radio', { name: 'Pellix' }));
    await within(d).findByText('当前Pellix不足，还差￥25.00！');
    // The dialog already says the credit is short: paying with it is not offered.
    expect((within(d).getByRole('button', { name: '确认支付' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(d).getByRole('radio', { name: '余额' }));
    await waitFor(() => expect((within(d).getByRole('button', { name: '确认支付' }) as HTMLButtonElement).disabled).toBe(false));
  });

  it('a failed load shows the message with the refresh hint', async () => {
    renderApp('/storage-plan', planHandlers({ 'volume.PlanService.ListOrders': coded(1003, '网络异常，请稍后再试') }));
    await screen.findByText('网络异常，请稍后再试，请刷新后重试。');
    expect(screen.getByRole('button', { name: '刷新' })).toBeTruthy();
  });
});
