// @vitest-environment jsdom
import { act, cleanup, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderApp } from '../../testing/renderApp';
import { usePolling } from '../../shared/usePolling';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const ssh = { protocol: 1, srcPort: 22, url: '127.0.0.1:2222' };
const node = (id: number, displayID: string, status: number, extra: Record<string, unknown> = {}) => ({
  status,
  displayID,
  flag: { subject: `实例${id}` },
  domain: { id: 0, label: '华东一区' },
  supportQuickSave: status === 2,
  node: { id, hwIDs: [1], ports: [ssh], hardware: { gpu: { name: 'RTX 4090' }, discountPriceMillicent: 198_000, machine: { cpuIds: [1, 2], ramMB: 32768 } }, image: { ports: [{ protocol: 1, srcPort: 22 }, { protocol: 2, srcPort: 8888 }] } },
  ...extra,
});

const released = node(9003, 'ins-c', 4, {
  nodeStorage: { id: 7, status: 3, expireTime: { seconds: Math.floor(Date.now() / 1000) + 86400 } },
});

function handlers(overrides: Record<string, (args: unknown[]) => unknown> = {}) {
  return {
    'instance.InstanceService.ListInstances': () => ({ userNodes: [node(9001, 'ins-a', 2), node(9002, 'ins-b', 10), released], total: 3 }),
    'instance.InstanceService.GetInstance': (args: unknown[]) =>
      [node(9001, 'ins-a', 2), released].find((n) => n.node.id === args[0]) ?? node(Number(args[0]), 'x', 2),
    'instance.InstanceService.GetMonitor': () => ({ chartType: [1, 3], displayID: 'ins-a', status: 2 }),
    'instance.InstanceService.GetMonitorChart': () => ({ code: 87 }),
    'instance.InstanceService.GetBills': () => ({ bills: [] }),
    ...overrides,
  };
}

const openMenu = async (name: RegExp) => {
  const trigger = await screen.findByRole('button', { name });
  fireEvent.keyDown(trigger, { key: 'Enter' });
  return screen.findByRole('menu');
};

// Moves train.py of the root into the folder "data" through the menu and the dialog; gives the dialog.
const moveTrainIntoData = async () => {
  const menu = await openMenu(/^更多操作 train\.py$/);
  fireEvent.click(within(menu).getByRole('menuitem', { name: '移动' }));
  const dialog = await screen.findByRole('dialog', { name: '移动到' });
  fireEvent.click(await within(dialog).findByRole('button', { name: 'data' }));
  await within(within(dialog).getByRole('navigation', { name: '目标路径' })).findByText('data');
  fireEvent.click(within(dialog).getByRole('button', { name: '移动到此处' }));
  return dialog;
};

describe('instance list', () => {
  it('lists the instances with their derived status and sends the status filter and keywords', async () => {
    const { backend } = renderApp('/instances', handlers());
    const table = await screen.findByRole('table');
    await within(table).findByText('实例9001');
    expect(within(table).getByText('恢复中')).toBeTruthy();
    expect(within(table).getByText('已释放')).toBeTruthy();
    expect(within(table).getAllByText('1 × RTX 4090')).toHaveLength(3);

    fireEvent.change(screen.getByRole('combobox', { name: '状态筛选' }), { target: { value: '8,9,10' } });
    fireEvent.change(screen.getByRole('textbox', { name: '搜索实例名称或 ID' }), { target: { value: '  ins-b ' } });
    fireEvent.click(screen.getByRole('button', { name: '搜索' }));
    await waitFor(() => {
      const last = backend.calls.filter((c) => c[0] === 'instance.InstanceService.ListInstances').at(-1);
      expect(last?.[1][0]).toEqual({ page: 1, perPage: 20, keywords: 'ins-b', statuses: '8,9,10' });
    });
  });

  it('shows "实例列表响应异常，请重试" for a reply without a list', async () => {
    renderApp('/instances', handlers({ 'instance.InstanceService.ListInstances': () => ({ foo: 1 }) }));
    await screen.findByText('实例列表响应异常，请重试');
    expect(screen.getByRole('button', { name: '重试' })).toBeTruthy();
  });
});

describe('polling only while the page is visible', () => {
  it('waits while hidden and reads at once when shown again', () => {
    vi.useFakeTimers();
    let state: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    const refetch = vi.fn();
    const answeredAt = Date.now();
    renderHook(() => usePolling(refetch, answeredAt, 15_000, true));
    act(() => {
      state = 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
    });
    act(() => void vi.advanceTimersByTime(60_000));
    expect(refetch).not.toHaveBeenCalled();
    act(() => {
      state = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
    });
    act(() => void vi.advanceTimersByTime(0));
    expect(refetch).toHaveBeenCalledTimes(1);
  });

  it('reads after the delay while visible', () => {
    vi.useFakeTimers();
    const refetch = vi.fn();
    renderHook(() => usePolling(refetch, Date.now(), 15_000, true));
    act(() => void vi.advanceTimersByTime(14_999));
    expect(refetch).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(refetch).toHaveBeenCalledTimes(1);
  });
});

describe('instance details', () => {
  it('opens on the overview and switches tabs; the monitor gives way after code 87', async () => {
    renderApp('/instances/9001', handlers());
    await screen.findByRole('heading', { name: '实例9001' });
    expect(screen.getByRole('tab', { name: '概览', selected: true })).toBeTruthy();
    await screen.findByText('ssh root@127.0.0.1 -p 2222');
    fireEvent.click(screen.getByRole('tab', { name: '监控' }));
    await screen.findByText('未收集到机器监控数据');
    expect(screen.getByText('请检查机器状态是否为运行中')).toBeTruthy();
  });

  it.each([
    { name: 'GPU', state: 'gpuState', util: 'gpuUtilPercent', rows: [['GPU', '75.5%'], ['显存', '12/48 GB']] },
    { name: 'NPU', state: 'npuState', util: 'npuUtilPercent', rows: [['NPU', '75.5%'], ['NPU 内存', '12/48 GB']] },
  ])('the live figures sum the $name cards', async ({ state, util, rows }) => {
    const cards = [
      { [util]: 50, memUsedMB: 8192, memTotalMB: 24576 },
      { [util]: 25.5, memUsedMB: 4096, memTotalMB: 24576 },
    ];
    renderApp(
      '/instances/9001',
      handlers({ 'instance.InstanceService.GetMonitor': () => ({ chartType: [1], displayID: 'ins-a', status: 2, usageState: { [state]: cards, cpuUtilPercent: 12 } }) }),
    );
    for (const [label, value] of rows) {
      const term = await screen.findByText(label, { selector: 'dt' });
      expect(term.nextElementSibling?.textContent).toBe(value);
    }
  });

  it('refuses a record of another instance', async () => {
    renderApp('/instances/9001', handlers({ 'instance.InstanceService.GetInstance': () => node(1234, 'x', 2) }));
    await screen.findByText('实例信息与当前页面不一致，请刷新后重试');
  });
});

describe('operations', () => {
  it('a remark is sent through Operate with the trimmed name', async () => {
    const operate = vi.fn((_args: unknown[], _options?: unknown) => null);
    renderApp('/instances/9001', handlers({ 'instance.InstanceService.Operate': operate }));
    await screen.findByRole('heading', { name: '实例9001' });
    const menu = await openMenu(/实例操作 ins-a/);
    fireEvent.click(within(menu).getByRole('menuitem', { name: '修改备注' }));
    const dialog = await screen.findByRole('dialog', { name: '修改备注' });
    const field = within(dialog).getByRole('textbox', { name: '实例备注' });
    fireEvent.change(field, { target: { value: '   ' } });
    expect((within(dialog).getByRole('button', { name: '确认' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  新名字 ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await screen.findByText('修改备注请求已完成');
    expect(operate.mock.calls[0][0]).toEqual([9001, 'remark', '新名字']);
  });

  it('a resume with a package checks the quantity and sends the shown price', async () => {
    const execute = vi.fn((_args: unknown[]) => ({}));
    renderApp(
      '/instances/9003',
      handlers({
        'instance.InstanceService.GetOperationData': () => ({
          machine: { unitStep: 2, gpu: { available: 8, total: 8, max: 8 }, hardware: { discountPriceMillicent: 198_000 }, items: [{ id: 71, paymentType: 5, prices: [{ priceCent: 4800 }] }] },
          accountInfo: { account: { balance: 100_000 } },
        }),
        'instance.InstanceService.ExecuteOperation': execute,
      }),
    );
    fireEvent.click(await screen.findByRole('button', { name: '恢复实例' }));
    const dialog = await screen.findByRole('dialog', { name: '恢复实例' });
    const quantity = await within(dialog).findByRole('spinbutton', { name: '租赁数量' });
    expect((quantity as HTMLInputElement).value).toBe('2');
    fireEvent.change(quantity, { target: { value: '3' } });
    await within(dialog).findByText('恢复数量超出当前机器的可用范围');
    fireEvent.change(quantity, { target: { value: '4' } });
    fireEvent.change(within(dialog).getByRole('combobox', { name: '计费方式' }), { target: { value: '5' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await waitFor(() => expect(execute).toHaveBeenCalled());
    const options = execute.mock.calls[0][0][1] as Record<string, unknown>;
    expect(options).toMatchObject({ action: 'resume', hardwareQty: 4, paymentType: 5, expectedPriceCent: 9600, command: '#!/bin/bash\n' });
  });

  it('after a paid operation the side bar shows the balance the service now holds', async () => {
    let balance = 12_345;
    renderApp(
      '/instances/9003',
      handlers({
        'wallet.WalletService.GetAccount': () => ({ account: { balance } }),
        'instance.InstanceService.GetOperationData': () => ({
          machine: { unitStep: 1, gpu: { available: 8, total: 8, max: 8 }, hardware: { discountPriceMillicent: 198_000 }, items: [{ id: 71, paymentType: 5, prices: [{ priceCent: 4800 }] }] },
          accountInfo: { account: { balance } },
        }),
        'instance.InstanceService.ExecuteOperation': () => {
          balance -= 4800;
          return {};
        },
      }),
    );
    const wallet = await screen.findByRole('region', { name: '钱包' });
    await within(wallet).findByText('¥123.45');
    fireEvent.click(await screen.findByRole('button', { name: '恢复实例' }));
    const dialog = await screen.findByRole('dialog', { name: '恢复实例' });
    await within(dialog).findByRole('spinbutton', { name: '租赁数量' });
    fireEvent.change(within(dialog).getByRole('combobox', { name: '计费方式' }), { target: { value: '5' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await within(wallet).findByText('¥75.45');
  });
});

describe('instance files tab', () => {
  const entry = (name: string, isDir: boolean, seconds: number) => ({
    name,
    size: isDir ? 0 : 2048,
    isDir,
    createTime: { seconds, nanos: 0 },
    modTime: { seconds, nanos: 0 },
    ownerId: 0,
  });
  const files = (args: unknown[]) => ({
    path: args[2],
    infos: args[2] === '/' ? [entry('data', true, 100), entry('train.py', false, 200)] : [entry('part-0.csv', false, 50)],
  });

  it('lists the instance disk in its own scope, opens folders and refuses a rename that leaves the folder', async () => {
    const { backend } = renderApp('/instances/9001/files', handlers({ 'fs.FsService.ListFiles': files }));
    const table = await screen.findByRole('table', { name: '实例文件列表' });
    await within(table).findByText('train.py');
    // Region, the SSH address as the line, the folder, the scope "instance" and the node number.
    expect(backend.calls.find((c) => c[0] === 'fs.FsService.ListFiles')?.[1]).toEqual([0, '127.0.0.1:2222', '/', 'instance', 9001]);
    // Newest first.
    expect(within(table).getAllByRole('row').slice(1).map((r) => r.textContent?.includes('train.py'))).toEqual([true, false]);

    fireEvent.click(within(table).getByRole('button', { name: 'data' }));
    await within(table).findByText('part-0.csv');
    expect(backend.calls.filter((c) => c[0] === 'fs.FsService.ListFiles').at(-1)?.[1][2]).toBe('/data/');
    expect(within(screen.getByRole('navigation', { name: '当前路径' })).getByRole('button', { name: '全部文件' })).toBeTruthy();

    const menu = await openMenu(/^更多操作 part-0\.csv$/);
    fireEvent.click(within(menu).getByRole('menuitem', { name: '重命名' }));
    const dialog = await screen.findByRole('dialog', { name: '重命名' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: '新名称' }), { target: { value: '../escape.csv' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确定' }));
    await within(dialog).findByText(/^文件夹名称不能包含以下字符：/);
    expect(backend.calls.some((c) => c[0] === 'fs.FsService.UpdatePath')).toBe(false);
  });

  it('a rename or move onto a name the folder holds is refused before anything is sent', async () => {
    const clash = (args: unknown[]) => ({
      path: args[2],
      infos: args[2] === '/' ? [entry('data', true, 100), entry('train.py', false, 200)] : [entry('train.py', false, 50)],
    });
    const { backend } = renderApp('/instances/9001/files', handlers({ 'fs.FsService.ListFiles': clash, 'fs.FsService.UpdatePath': () => null }));
    const table = await screen.findByRole('table', { name: '实例文件列表' });
    await within(table).findByText('train.py');

    const menu = await openMenu(/^更多操作 train\.py$/);
    fireEvent.click(within(menu).getByRole('menuitem', { name: '重命名' }));
    let dialog = await screen.findByRole('dialog', { name: '重命名' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: '新名称' }), { target: { value: 'data' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确定' }));
    await within(dialog).findByText('已存在同名文件或文件夹');
    fireEvent.click(within(dialog).getByRole('button', { name: '取消' }));

    dialog = await moveTrainIntoData();
    await within(dialog).findByText('已存在同名文件或文件夹');
    expect(backend.calls.some((c) => c[0] === 'fs.FsService.UpdatePath')).toBe(false);
  });

  it('moves a file into a folder it browses to, never a folder into itself', async () => {
    const { backend } = renderApp('/instances/9001/files', handlers({ 'fs.FsService.ListFiles': files, 'fs.FsService.UpdatePath': () => null }));
    const table = await screen.findByRole('table', { name: '实例文件列表' });
    await within(table).findByText('train.py');

    const menu = await openMenu(/^更多操作 data$/);
    fireEvent.click(within(menu).getByRole('menuitem', { name: '移动' }));
    let dialog = await screen.findByRole('dialog', { name: '移动到' });
    // The folder being moved is not offered as a target.
    await within(dialog).findByText('当前目录没有子文件夹');
    fireEvent.click(within(dialog).getByRole('button', { name: '取消' }));

    dialog = await moveTrainIntoData();
    await waitFor(() =>
      expect(backend.calls.find((c) => c[0] === 'fs.FsService.UpdatePath')?.[1]).toEqual([0, '127.0.0.1:2222', '/train.py', '/data/train.py', 'instance', 9001]),
    );
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '移动到' })).toBeNull());
  });

  it('does not offer the disk of an instance that cannot connect', async () => {
    renderApp('/instances/9003/files', handlers());
    await screen.findByText('实例运行且 SSH 可用时，可以管理实例文件。');
  });
});
