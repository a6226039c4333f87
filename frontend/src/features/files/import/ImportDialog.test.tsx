// @vitest-environment jsdom
import { cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEMO_PROFILE, renderApp } from '../../../testing/renderApp';
import { codedCallError } from '../../../runtime/transport';

// The first render loads the view's chunk, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 15_000 });

// jsdom lays nothing out: give elements a size so the browsers' virtualisers show rows.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
});

afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
  vi.unstubAllGlobals();
});

async function openImport(entry: string) {
  const trigger = await screen.findByRole('button', { name: '导入' });
  trigger.focus();
  fireEvent.keyDown(trigger, { key: 'Enter' });
  fireEvent.click(await screen.findByRole('menuitem', { name: entry }));
}

describe('the import dialog over the fake back end', () => {
  it('an HTTP link is queued as one import into the current folder', async () => {
    const { backend } = renderApp('/files', { 'transfer.TransferService.QueueImports': () => [] });
    await openImport('HTTP 链接');
    const dialog = await screen.findByRole('dialog', { name: '从 HTTP 导入' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'HTTP/HTTPS 链接' }), { target: { value: 'https://mirror.test/sets/iris.csv' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '开始导入' }));
    await screen.findByText('已加入导入队列（1项）');
    const args = backend.calls.find(([n]) => n === 'transfer.TransferService.QueueImports')?.[1];
    expect(args?.slice(0, 2)).toEqual([0, 'https://line-0']);
    expect(args?.[2]).toMatchObject([{ name: 'iris.csv', targetPath: '/iris.csv', totalBytes: 0, options: { sourceType: 'http', httpURL: 'https://mirror.test/sets/iris.csv' } }]);
    expect(args?.slice(3)).toEqual(['personal', 0]);
  });

  it('an S3 key ID without its secret is refused at "下一步"; a saved profile fills the form', async () => {
    const { backend } = renderApp('/files', {
      'setting.SettingService.ListImportSourceProfiles': () => [{ id: 'p1', sourceType: 's3', name: '归档桶', s3Endpoint: 'http://127.0.0.1:9000', s3Bucket: 'archive' }],
    });
    await openImport('S3 对象存储');
    const dialog = await screen.findByRole('dialog', { name: '从 S3 导入' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Endpoint' }), { target: { value: 'http://127.0.0.1:9000' } });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Bucket' }), { target: { value: 'b' } });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Access Key ID' }), { target: { value: 'AK' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '下一步' }));
    await screen.findByText('S3 AK/SK 需要同时填写');
    expect(backend.names()).not.toContain('fs.FsService.BrowseImportSource');
    await within(dialog).findByRole('option', { name: '归档桶' });
    fireEvent.change(within(dialog).getByRole('combobox', { name: '已保存配置' }), { target: { value: 'p1' } });
    await waitFor(() => expect((within(dialog).getByRole('textbox', { name: 'Bucket' }) as HTMLInputElement).value).toBe('archive'));
    expect((within(dialog).getByRole('textbox', { name: 'Access Key ID' }) as HTMLInputElement).value).toBe('');
  });

  it('SSH: the saved-profile box follows the fields it saves; the browser starts at the saved folder, lists folders first and goes to a typed path', async () => {
    const { backend } = renderApp('/files', {
      'setting.SettingService.ListImportSourceProfiles': () => [],
      'fs.FsService.BrowseImportSource': (args) => ({
        path: args[1],
        infos: [
          { name: 'b.txt', isDir: false, size: 1 },
          { name: 'z', isDir: true },
          { name: 'a.txt', isDir: false, size: 1 },
          { name: 'm', isDir: true },
        ],
      }),
    });
    await openImport('SSH/SFTP');
    const dialog = await screen.findByRole('dialog', { name: '从 SSH 导入' });
    const host = within(dialog).getByRole('textbox', { name: '主机' });
    const profiles = within(dialog).getByRole('combobox', { name: '已保存配置' });
    expect(host.compareDocumentPosition(profiles) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.change(host, { target: { value: '127.0.0.1' } });
    fireEvent.change(within(dialog).getByRole('textbox', { name: '用户名' }), { target: { value: 'alice' } });
    fireEvent.change(within(dialog).getByLabelText('密码'), { target: { value: 'pw' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '下一步' }));
    const list = await within(dialog).findByRole('list', { name: '远端文件' }).catch(() => within(dialog).findByLabelText('远端文件'));
    await within(list).findByText('z');
    const names = [...list.querySelectorAll('[title], span')].map((e) => e.textContent).filter((n) => ['z', 'm', 'a.txt', 'b.txt'].includes(n ?? ''));
    expect([...new Set(names)]).toEqual(['m', 'z', 'a.txt', 'b.txt']);
    const path = within(dialog).getByRole('textbox', { name: '远端路径' });
    fireEvent.change(path, { target: { value: 'srv/data' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '前往' }));
    await waitFor(() => expect(backend.calls.filter(([n]) => n === 'fs.FsService.BrowseImportSource').map(([, a]) => a[1])).toEqual(['/', '/srv/data/']));
  });

  it('a netdisk import: the same space and region is refused with the move hint; another region queues the ticked file', async () => {
    const region2 = { domain: 2, services: { disk: { accessableServices: [{ label: '默认线路', value: 'https://line-2', weight: 10 }] } } };
    const entry = (name: string, isDir = false) => ({ name, size: 2048, modTime: { seconds: 1 }, createTime: { seconds: 1 }, ownerId: 1, isDir });
    const { backend } = renderApp('/files', {
      'auth.AuthService.GetUserInfo': () => ({ ...DEMO_PROFILE, domainServicesVolume: [...DEMO_PROFILE.domainServicesVolume, region2] }),
      'domain.DomainService.ListDomains': () => [{ domain: 0, displayName: '华东一区' }, { domain: 2, displayName: '华北二区' }],
      'fs.FsService.ListFiles': ([domain, , path]) =>
        domain === 2 && path === '/' ? { path: '/', infos: [entry('iris.csv'), entry('env.snap'), entry('sets', true)] } : { path: '/', infos: [] },
      'transfer.TransferService.QueueImports': () => [],
    });
    await openImport('跨区导入');
    const dialog = await screen.findByRole('dialog', { name: '跨区导入' });
    expect((within(dialog).getByRole('combobox', { name: '区域' }) as HTMLSelectElement).value).toBe('0');
    fireEvent.click(within(dialog).getByRole('button', { name: '开始导入' }));
    await screen.findByText('当前源和目标是同空间同区域网盘，建议直接使用移动功能');

    fireEvent.change(within(dialog).getByRole('combobox', { name: '区域' }), { target: { value: '2' } });
    const list = await within(dialog).findByRole('list', { name: '源文件列表' });
    expect(within(list).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['sets文件夹', 'iris.csv2.00 KB']);
    fireEvent.click(within(dialog).getByRole('button', { name: '开始导入' }));
    await screen.findByText('请先在源文件列表中选择文件或文件夹');
    fireEvent.click(within(list).getByRole('checkbox', { name: 'iris.csv' }));
    fireEvent.click(within(dialog).getByRole('button', { name: '开始导入' }));
    await screen.findByText('已加入导入队列（1项）');
    const args = backend.calls.find(([n]) => n === 'transfer.TransferService.QueueImports')?.[1];
    expect(args?.[2]).toMatchObject([
      { name: 'iris.csv', targetPath: '/iris.csv', totalBytes: 2048, options: { sourceType: 'netdisk', netdiskDomain: 2, netdiskLine: 'https://line-2', netdiskPath: '/iris.csv', netdiskScopeType: 'personal', netdiskTeamID: 0 } },
    ]);
  });

  it('a refused HTTP link shows the fixed text and leaves an error entry in the log', async () => {
    const { backend } = renderApp('/files', {
      'transfer.TransferService.QueueImports': () => {
        throw codedCallError(1001, '仅支持 HTTP/HTTPS 链接');
      },
    });
    await openImport('HTTP 链接');
    const dialog = await screen.findByRole('dialog', { name: '从 HTTP 导入' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'HTTP/HTTPS 链接' }), { target: { value: 'https://mirror.test/a.bin' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '开始导入' }));
    await screen.findByText('导入失败，请检查链接地址！');
    expect(backend.logs).toContainEqual(['error', 'HTTP 导入请求失败', { httpURL: 'https://mirror.test/a.bin', errorCode: 1001, errorMessage: '仅支持 HTTP/HTTPS 链接' }]);
    // A failed queueing leaves the dialog and its link in place.
    expect((within(dialog).getByRole('textbox', { name: 'HTTP/HTTPS 链接' }) as HTMLInputElement).value).toBe('https://mirror.test/a.bin');
  });
});
