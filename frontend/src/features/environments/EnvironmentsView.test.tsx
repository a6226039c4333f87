// @vitest-environment jsdom
import { cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEMO_PROFILE, renderApp } from '../../testing/renderApp';
import { codedCallError } from '../../runtime/transport';

const GB = 1024 ** 3;

const PROFILE = {
  ...DEMO_PROFILE,
  domainServicesVolume: [
    {
      domain: 0,
      services: { '9': { accessableServices: [{ label: '默认线路', value: 'https://line-0', weight: 10 }] } },
      volume: { quotaGB: 10, usageMB: 0 },
    },
    {
      domain: 2,
      services: { '9': { accessableServices: [{ label: '默认线路', value: 'https://line-2', weight: 10 }] } },
      volume: { quotaGB: 2, usageMB: 1024 },
    },
  ],
};

const ENVS = [
  { id: 11, flag: { id: 110, subject: '训练环境' }, path: '/snapshots/11.snap', sizeByte: String(2 * GB), status: 3, generatedTime: '1767225600' },
  { id: 12, flag: { id: 120, subject: '推理环境' }, path: '/snapshots/12.snap', sizeByte: '1024', status: 4 },
];

const DELETING = [
  { id: 21, path: '/snapshots/21.snap', status: 5 },
  { id: 22, path: '/', status: 5 },
  { id: 23, path: '/data/models', status: 5 },
];

const coded = (code: number, message: string) => codedCallError(code, message);

function renderEnvironments(overrides: Parameters<typeof renderApp>[1] = {}, path = '/environments') {
  return renderApp(path, {
    'auth.AuthService.GetUserInfo': () => PROFILE,
    'domain.DomainService.ListDomains': () => [
      { domain: 0, displayName: '华东一区' },
      { domain: 2, displayName: '华北二区' },
    ],
    'fs.FsService.GetEnvironmentQuota': () => ({ data: { recoveryAllowed: false, resumeQuota: 0 } }),
    'fs.FsService.ListEnvironments': ([, , , statuses]) =>
      (statuses as number[]).includes(5) ? { snapshots: DELETING } : { data: { snapshots: ENVS, total: 2 } },
    'fs.FsService.CheckEnvironmentFile': ([, , p]) => ({ exists: true, size: p === '/snapshots/11.snap' ? 2 * GB : 1024 }),
    'fs.FsService.DeletePath': () => null,
    ...overrides,
  });
}

// The view's module loads lazily; on a busy machine that takes longer than the default second.
configure({ asyncUtilTimeout: 15_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const table = () => screen.findByRole('table', { name: '环境列表' });
const rowOf = async (name: string) => within(await table()).getByText(name).closest('tr') as HTMLElement;

describe('environments view', () => {
  it('lists the environments; one in use cannot be deleted', async () => {
    renderEnvironments();
    const running = await rowOf('推理环境');
    const del = within(running).getByRole('button', { name: '删除环境' }) as HTMLButtonElement;
    expect(del.disabled).toBe(true);
    expect(del.title).toBe('环境正在使用中，无法删除');
    expect(within(running).getByText('运行中')).toBeTruthy();
    expect(screen.getByText('共 2 条 · 第 1 / 1 页')).toBeTruthy();
  });

  it('the background clean-up deletes only environment files of records being deleted', async () => {
    const { backend } = renderEnvironments();
    const logs = backend.logs;
    await table();
    await waitFor(() => expect(logs.some((l) => l[1] === 'environment_cleanup_skipped' && (l[2] as { id: number }).id === 23)).toBe(true));
    await waitFor(() => expect(backend.names()).toContain('fs.FsService.DeletePath'));
    const deleted = backend.calls.filter((c) => c[0] === 'fs.FsService.DeletePath').map((c) => c[1]);
    expect(deleted).toEqual([[0, 'https://line-0', '/snapshots/21.snap', 'personal', 0]]);
    expect(logs.filter((l) => l[1] === 'environment_cleanup_skipped').map((l) => (l[2] as { id: number }).id).sort()).toEqual([22, 23]);
  });

  it('renames with the trimmed name; a name with "&" is refused first', async () => {
    const { backend } = renderEnvironments({ 'fs.FsService.RenameEnvironment': () => null });
    fireEvent.click(within(await rowOf('训练环境')).getByRole('button', { name: '重命名' }));
    const dialog = await screen.findByRole('dialog', { name: '重命名环境' });
    const input = within(dialog).getByRole('textbox', { name: '环境名称' });
    fireEvent.change(input, { target: { value: 'a&b' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await within(dialog).findByText('环境名称不能包含 / > | & * ? " \' 等字符');
    expect(backend.names()).not.toContain('fs.FsService.RenameEnvironment');
    fireEvent.change(input, { target: { value: '  新名字  ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await screen.findByText('环境已重命名');
    expect(backend.calls.find((c) => c[0] === 'fs.FsService.RenameEnvironment')?.[1]).toEqual([110, '新名字']);
  });

  it.each([
    { name: 'a file already gone counts as cleaned', deletePath: () => Promise.reject(coded(200015, '文件不存在')), toast: '环境记录已删除', pending: false },
    { name: 'a failed file deletion is kept for a retry', deletePath: () => Promise.reject(new Error('network down')), toast: '环境记录已删除，但文件清理失败，请点击重试清理', pending: true },
  ])('delete: $name', async ({ deletePath, toast, pending }) => {
    let userDelete = false;
    const { backend } = renderEnvironments({
      'fs.FsService.DeleteEnvironment': () => {
        userDelete = true;
        return null;
      },
      'fs.FsService.DeletePath': ([, , p]) => (userDelete && p === '/snapshots/11.snap' ? deletePath() : null),
    });
    fireEvent.click(within(await rowOf('训练环境')).getByRole('button', { name: '删除环境' }));
    const dialog = await screen.findByRole('dialog', { name: '删除环境' });
    expect(dialog.textContent).toContain('将删除 训练环境');
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await screen.findByText(toast);
    expect(backend.calls.find((c) => c[0] === 'fs.FsService.DeleteEnvironment')?.[1]).toEqual([11]);
    const list = screen.queryByRole('list', { name: '待清理的环境文件' });
    expect(list !== null).toBe(pending);
    if (pending) expect(within(list!).getByRole('button', { name: '重试清理' })).toBeTruthy();
  });

  it('a target with 1 GB free for a 2 GB environment keeps confirm disabled and offers more space', async () => {
    renderEnvironments();
    fireEvent.click(within(await rowOf('训练环境')).getByRole('button', { name: '跨区迁移' }));
    const dialog = await screen.findByRole('dialog', { name: '跨区迁移环境' });
    expect((within(dialog).getByRole('combobox', { name: '目标区域' }) as HTMLSelectElement).value).toBe('2');
    expect((within(dialog).getByRole('button', { name: '确认' }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).getByRole('link', { name: '扩容' }).getAttribute('href')).toBe('/storage-plan');
    expect(within(dialog).getByText(/目标网盘剩余 .*，容量不足或容量信息不可用/)).toBeTruthy();
  });

  it('migrations are read again while one can still change, and can be cancelled', async () => {
    let reads = 0;
    const { backend } = renderEnvironments(
      {
        'fs.FsService.ListEnvironmentTransfers': () => {
          reads++;
          return { syncTasks: [{ id: 5, snapName: '训练环境', status: reads > 1 ? 5 : 2, progress: 40 }], total: 1 };
        },
        'fs.FsService.OperateEnvironmentTransfer': () => null,
      },
      '/environments?tab=transfers',
    );
    const migrations = await screen.findByRole('table', { name: '迁移任务' });
    expect(within(migrations).getByText('迁移中 · 40%')).toBeTruthy();
    fireEvent.click(within(migrations).getByRole('button', { name: '取消' }));
    const dialog = await screen.findByRole('dialog', { name: '取消迁移任务' });
    expect(within(dialog).getByText('确认取消「训练环境」的迁移任务？')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await screen.findByText('迁移任务操作已提交');
    expect(backend.calls.find((c) => c[0] === 'fs.FsService.OperateEnvironmentTransfer')?.[1]).toEqual([5, 'cancel']);
    await within(await screen.findByRole('table', { name: '迁移任务' })).findByText('迁移取消 · 40%');
  });

  it('a region not yet opened is opened after asking, then shown', async () => {
    const opened = { ...PROFILE, registerableDomains: [3] };
    let registered = false;
    const { backend } = renderEnvironments({
      'auth.AuthService.GetUserInfo': () =>
        registered
          ? {
              ...opened,
              domainServicesVolume: [
                ...opened.domainServicesVolume,
                { domain: 3, services: { '9': { accessableServices: [{ value: 'https://line-3' }] } } },
              ],
            }
          : opened,
      'auth.AuthService.RegisterUserDomain': () => {
        registered = true;
        return null;
      },
    });
    await table();
    const region = screen.getByRole('combobox', { name: '区域' }) as HTMLSelectElement;
    await waitFor(() => expect(within(region).getByRole('option', { name: /（未开通）$/ })).toBeTruthy());
    fireEvent.change(region, { target: { value: '3' } });
    const dialog = await screen.findByRole('dialog', { name: '使用新区域提示' });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认开通并切换' }));
    await screen.findByText('区域已开通');
    expect(backend.calls.find((c) => c[0] === 'auth.AuthService.RegisterUserDomain')?.[1]).toEqual([3]);
    await waitFor(() => expect(region.value).toBe('3'));
    await waitFor(() =>
      expect(backend.calls.filter((c) => c[0] === 'setting.SettingService.SetSelection').map((c) => c[1])).toContainEqual([
        'personal',
        0,
        3,
        'https://line-3',
      ]),
    );
  });

  it('recovery is offered while the quota allows it and takes one recovery', async () => {
    const { backend } = renderEnvironments({
      'fs.FsService.GetEnvironmentQuota': () => ({
        data: { recoveryAllowed: true, deadlineTime: '2099-01-01T00:00:00Z', resumeQuota: 3, maxResumeSizeMB: 4096 },
      }),
      'fs.FsService.ListEnvironments': ([, , , statuses]) =>
        (statuses as number[]).includes(5)
          ? { snapshots: [] }
          : { snapshots: [{ id: 31, flag: { id: 310, subject: '损坏环境' }, path: '/snapshots/31.snap', sizeByte: '1024', status: 7, resumable: true }] },
      'fs.FsService.RecoverEnvironment': () => null,
    });
    const row = await rowOf('损坏环境');
    const recover = within(row).getByRole('button', { name: '恢复环境' }) as HTMLButtonElement;
    await waitFor(() => expect(recover.disabled).toBe(false));
    fireEvent.click(recover);
    const dialog = await screen.findByRole('dialog', { name: '恢复环境' });
    expect(within(dialog).getByText('3 次')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '确认' }));
    await screen.findByText('恢复请求已提交');
    expect(backend.calls.find((c) => c[0] === 'fs.FsService.RecoverEnvironment')?.[1]).toEqual([31]);
  });

  it('a reply without its list shows the failure with a reload', async () => {
    renderEnvironments({ 'fs.FsService.ListEnvironments': () => ({ data: {} }) });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('环境数据加载失败');
    expect(alert.textContent).toContain('环境数据响应异常，请重试');
    expect(within(alert).getByRole('button', { name: '重新加载' })).toBeTruthy();
  });
});
