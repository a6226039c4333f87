// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { codedCallError } from '../../runtime/transport';
import { DEMO_PROFILE, renderApp } from '../../testing/renderApp';

beforeEach(() => localStorage.clear());
afterEach(() => {
  toast.dismiss();
  cleanup();
  vi.unstubAllGlobals();
});

const POOLS = {
  pools: [
    {
      resource_pool_id: 'pool-gpu-4090-east',
      domain: 0,
      max_available_units: 3,
      items: [{ id: 7101, paymentType: 5, prices: [{ type: 1, priceCent: 4800 }] }],
      machine: {
        unit: { total: 1 },
        gpu: { total: 8, available: 3 },
        items: [{ id: 7103, paymentType: 1, prices: [{ type: 1, priceCent: 99900 }] }],
        hardware: { machine: { gpuName: 'RTX 4090', diskGB: 50 }, discountPriceMillicent: 168_000, priceMillicent: 198_000 },
      },
    },
    {
      resource_pool_id: 'pool-gpu-a100-north',
      domain: 2,
      max_available_units: 1,
      machine: { unit: { total: 1 }, gpu: { available: 1 }, hardware: { machine: { gpuName: 'A100-80G' }, priceMillicent: 780_000 } },
    },
  ],
};

type Handler = (args: unknown[]) => unknown;

/** Generous: the page and the instance list load lazily, slowly on a busy machine. */
const WAIT_MS = 15_000;

async function openRental(overrides: Record<string, Handler> = {}) {
  const view = renderApp('/instances/rent', {
    'auth.AuthService.GetUserInfo': () => ({
      ...DEMO_PROFILE,
      domainServicesVolume: [...DEMO_PROFILE.domainServicesVolume, { domain: 2, services: {} }],
    }),
    'domain.DomainService.ListDomains': () => [
      { domain: 0, displayName: '华东一区' },
      { domain: 2, displayName: '华北二区' },
    ],
    'instance.InstanceService.ListRentalPools': () => POOLS,
    'instance.InstanceService.GetRentalAccount': () => ({ account: { balance: 1000, totalBonus: { moneyCent: 500 }, rentingHourlyCostCent: 200 } }),
    'instance.InstanceService.ListRentalImages': () => ({ images: [{ id: 11, name: 'PyTorch 2.3 CUDA 12.1', desc: 'pytorch' }], pagination: { total: 1 } }),
    'instance.InstanceService.RentInstance': () => ({ userNode: {} }),
    ...overrides,
  });
  await screen.findByRole('radio', { name: 'RTX 4090 华东一区' }, { timeout: WAIT_MS });
  return view;
}

async function pickImage() {
  fireEvent.click(screen.getByRole('button', { name: '选择镜像' }));
  const d = await screen.findByRole('dialog', { name: '选择镜像' });
  fireEvent.click(await within(d).findByRole('radio', { name: /PyTorch 2\.3/ }));
  fireEvent.click(within(d).getByRole('button', { name: '确认选择' }));
}

const rentCalls = (backend: { calls: Array<[string, unknown[]]> }) =>
  backend.calls.filter(([n]) => n === 'instance.InstanceService.RentInstance').map(([, a]) => a[0] as Record<string, unknown>);

describe('rental page', { timeout: 60_000 }, () => {
  it('renting by the hour sends the shown price and the default mount', async () => {
    const { backend } = await openRental();
    // (1000 + 500) / (168 + 200) = 4 whole hours.
    await screen.findByText('预估可租用 4 小时', undefined, { timeout: WAIT_MS });
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    await screen.findByText('请选择镜像');
    await pickImage();
    fireEvent.click(screen.getByRole('button', { name: '增加数量' }));
    await screen.findByText(/容器实例 2卡/);
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    await screen.findByText('恭喜您，租用成功！', undefined, { timeout: WAIT_MS });
    expect(rentCalls(backend)).toEqual([
      {
        resourcePoolID: 'pool-gpu-4090-east',
        category: 0,
        quantity: 2,
        imageID: 11,
        snapshotID: 0,
        paymentType: 0,
        expectedPriceCent: 336,
        autoSwitch: false,
        command: '#!/bin/bash\n',
        envs: '',
        ports: [],
        mounts: [{ source: '/', dest: '/mnt', readOnly: false }],
        vncSupport: false,
        tmuxSupport: false,
      },
    ]);
    await screen.findByRole('heading', { level: 1, name: '我的实例' }, { timeout: WAIT_MS });
  });

  it('a monthly package opens the payment details and sends the package price', async () => {
    const { backend } = await openRental({
      'instance.InstanceService.GetRentalAccount': () => ({ account: { balance: 200000 } }),
    });
    await pickImage();
    expect((screen.getByRole('radio', { name: '按周计费' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: '按月计费' }));
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    const d = await screen.findByRole('dialog', { name: '付款详情' });
    expect(within(d).getByText('¥999.00')).toBeTruthy();
    fireEvent.click(within(d).getByRole('checkbox', { name: '到期后自动转按时计费' }));
    fireEvent.click(within(d).getByRole('button', { name: '我已阅读并知晓，立即付款' }));
    await screen.findByText('恭喜您，租用成功！', undefined, { timeout: WAIT_MS });
    expect(rentCalls(backend)[0]).toMatchObject({ paymentType: 1, expectedPriceCent: 99900, autoSwitch: true });
  });

  it('a region-2 hourly order warns once; after 下次不再提示 it never warns again', async () => {
    const { backend } = await openRental();
    fireEvent.click(screen.getByRole('radio', { name: /^A100.* 华北二区$/ }));
    await pickImage();
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    const d = await screen.findByRole('dialog', { name: '2区使用风险提示' });
    expect(d.textContent).not.toMatch(/\d{4}-\d{2}-\d{2}/);
    fireEvent.click(within(d).getByRole('checkbox', { name: '下次不再提示' }));
    fireEvent.click(within(d).getByRole('button', { name: '我知道了' }));
    await screen.findByText('恭喜您，租用成功！', undefined, { timeout: WAIT_MS });
    expect(Number(localStorage.getItem('offline-alert'))).toBeGreaterThan(0);
    expect(rentCalls(backend)[0]).toMatchObject({ resourcePoolID: 'pool-gpu-a100-north', expectedPriceCent: 780 });
  });

  it('a third-party region-2 pool priced by a zero discount shows both warnings in turn, then orders at the list price', async () => {
    const pool = structuredClone(POOLS.pools[1]) as { machine: { hardware: Record<string, unknown> } };
    pool.machine.hardware = { ...pool.machine.hardware, discountPriceMillicent: 0, attributes: { isThirdParty: true } };
    const { backend } = await openRental({ 'instance.InstanceService.ListRentalPools': () => ({ pools: [POOLS.pools[0], pool] }) });
    fireEvent.click(screen.getByRole('radio', { name: /^A100.* 华北二区$/ }));
    await pickImage();
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    const first = await screen.findByRole('dialog', { name: '2区使用风险提示' });
    fireEvent.click(within(first).getByRole('button', { name: '我知道了' }));
    const second = await screen.findByRole('dialog', { name: '风险提示' });
    expect(rentCalls(backend)).toEqual([]);
    fireEvent.click(within(second).getByRole('checkbox', { name: '下次不再提示' }));
    fireEvent.click(within(second).getByRole('button', { name: '我知道了' }));
    await screen.findByText('恭喜您，租用成功！', undefined, { timeout: WAIT_MS });
    expect(localStorage.getItem('offline-alert')).toBeNull();
    expect(Number(localStorage.getItem('third-party-alert'))).toBeGreaterThan(0);
    expect(rentCalls(backend)).toHaveLength(1);
    expect(rentCalls(backend)[0]).toMatchObject({ resourcePoolID: 'pool-gpu-a100-north', expectedPriceCent: 780, mounts: [] });
  });

  it.each([
    { name: 'code 57', code: 200057, text: '抱歉，该机器已被其他人租走了，再选一台吧' },
    { name: 'a price that changed', code: 1001, message: '资源价格已变化，请刷新后重新确认费用', text: '资源价格已变化，请刷新后重新确认费用' },
  ])('a refused order: $name', async ({ code, message, text }) => {
    await openRental({
      'instance.InstanceService.RentInstance': () => {
        throw codedCallError(code, message ?? 'refused');
      },
    });
    await pickImage();
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    await screen.findByText(text);
    await waitFor(() => expect(screen.getByRole('button', { name: '下单' })).toBeTruthy());
  });

  it('an order no single host has room for is refused before anything is sent', async () => {
    const pool = structuredClone(POOLS.pools[0]) as Record<string, unknown>;
    pool.hosts = [
      { host_name: 'gpu-01', available_units: 1 },
      { host_name: 'gpu-02', available_units: 2 },
    ];
    const { backend } = await openRental({ 'instance.InstanceService.ListRentalPools': () => ({ pools: [pool] }) });
    await pickImage();
    const quantity = screen.getByRole('textbox', { name: '租用数量' });
    fireEvent.change(quantity, { target: { value: '3' } });
    fireEvent.keyDown(quantity, { key: 'Enter' });
    await screen.findByText(/容器实例 3卡/, undefined, { timeout: WAIT_MS });
    fireEvent.click(screen.getByRole('button', { name: '下单' }));
    await screen.findByText('当前无可用主机满足 3卡 申请', undefined, { timeout: WAIT_MS });
    expect(rentCalls(backend)).toEqual([]);
  });

  it("the region filter lists the loaded pools' regions by number, whatever order the reply gives", async () => {
    await openRental({
      'instance.InstanceService.ListRentalPools': () => ({ pools: [...POOLS.pools].reverse(), domainInfos: [{ domain: 11 }] }),
    });
    const filter = screen.getByRole('combobox', { name: '选择区域' });
    expect(within(filter).getAllByRole('option').map((o) => o.textContent)).toEqual(['全部区域', '华东一区', '华北二区']);
  });
});
