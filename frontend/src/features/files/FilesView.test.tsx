// @vitest-environment jsdom
import { cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransfers } from '../../stores/transfers';
import { DEMO_PROFILE, renderApp } from '../../testing/renderApp';

// The first render loads the view's chunk, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 15_000 });

// jsdom lays nothing out: give elements a size so the table's virtualiser shows rows.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
});

afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
  useTransfers.getState().reset();
  vi.unstubAllGlobals();
  localStorage.clear();
});

const entry = (name: string, isDir = false, seconds = 1_700_000_000) => ({ name, size: 10, modTime: { seconds }, createTime: { seconds }, ownerId: 1, isDir });
const toastWith = (text: string) => screen.findByText(text, {}, { timeout: 3000 });
/** Opens the rename dialog of a row from its menu, by the keyboard as a user of it would. */
const openRename = async (name: string) => {
  const trigger = await screen.findByRole('button', { name: `${name} 的操作` });
  trigger.focus();
  fireEvent.keyDown(trigger, { key: 'Enter' });
  fireEvent.click(await screen.findByRole('menuitem', { name: '重命名' }));
  const dialog = await screen.findByRole('dialog', { name: '重命名' });
  return { dialog, input: within(dialog).getByRole('textbox') };
};

const TEAM_PROFILE = {
  ...DEMO_PROFILE,
  teamSelectors: [{ groupId: 501, name: '视觉组', memberRole: 0, teamStatus: 1, domainServicesVolume: DEMO_PROFILE.domainServicesVolume }],
};
const teamHandlers = (permission: number) => ({
  'auth.AuthService.GetUserInfo': () => TEAM_PROFILE,
  'setting.SettingService.GetSelection': () => ({ scopeType: 'team', teamId: 501, domain: 0, line: 'https://line-0', hasSelection: true }),
  'auth.AuthService.ListTeamSubvolumes': () => [
    { id: 1, name: '默认', directory: '', isDefault: true, permission, domain: 0 },
    { id: 2, name: '数据', directory: 'data', isDefault: false, permission, domain: 0 },
  ],
  'fs.FsService.ListFiles': () => ({ path: '/', infos: [entry('.quorrel_teamdrive/', true), entry('shared', true)] }),
});

describe('the files view over the fake back end', () => {
  it('a team member at level 1 lists the default sub-drive without its drive folder and may not write', async () => {
    const { backend } = renderApp('/files', teamHandlers(1));
    await screen.findByRole('button', { name: 'shared' });
    expect(screen.queryByText('.quorrel_teamdrive/')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '新建文件夹' }));
    await toastWith('当前子网盘为只读权限');
    expect(screen.queryByRole('dialog')).toBeNull();
    // Choosing the sub-drive "数据" lists its own folder.
    fireEvent.change(screen.getByRole('combobox', { name: '子网盘' }), { target: { value: '2' } });
    await waitFor(() => expect(backend.calls.some(([n, a]) => n === 'fs.FsService.ListFiles' && a[2] === '/.quorrel_teamdrive/data/')).toBe(true));
    expect(localStorage.getItem('zentora:team-subvolume:501')).toBe('2');
  });

  it('a team member at level 0 sees the no-access hint and no listing call', async () => {
    const { backend } = renderApp('/files', {
      ...teamHandlers(0),
      'auth.AuthService.ListTeamSubvolumes': () => [{ id: 2, name: '数据', directory: 'data', isDefault: false, permission: 0, domain: 0 }],
    });
    // A member sees no sub-drive without access, so nothing is chosen and nothing listed.
    await screen.findByText('当前账号未获此子网盘的文件访问权限');
    expect(backend.names()).not.toContain('fs.FsService.ListFiles');
  });

  it('a right click opens a row\'s menu with that row alone selected; closing it unchosen clears the selection; read-only entries say why', async () => {
    renderApp('/files', { ...teamHandlers(1), 'fs.FsService.ListFiles': () => ({ path: '/', infos: [entry('a.bin', false, 2), entry('b.bin', false, 1)] }) });
    fireEvent.click(await screen.findByRole('checkbox', { name: '全选' }));
    await screen.findByText('已选 2 项');
    const row = screen.getAllByRole('row').find((r) => r.textContent?.includes('b.bin'))!;
    fireEvent.contextMenu(row);
    const rename = await screen.findByRole('menuitem', { name: '重命名' });
    expect(screen.getAllByRole('row', { hidden: true }).filter((r) => r.getAttribute('aria-selected') === 'true').map((r) => r.textContent?.includes('b.bin'))).toEqual([true]);
    // The selection bar stays away while a row menu is open.
    expect(screen.queryByRole('toolbar', { name: '选中项操作' })).toBeNull();
    expect(rename.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(rename);
    await toastWith('当前子网盘为只读权限');
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.contextMenu(row);
    const menu = await screen.findByRole('menu');
    fireEvent.keyDown(menu, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());
    expect(screen.getAllByRole('row').some((r) => r.getAttribute('aria-selected') === 'true')).toBe(false);
  });

  it('past four folders the middle crumbs hide behind "..." and open on hover', async () => {
    renderApp('/files', {
      'fs.FsService.ListFiles': ([, , path]) => ({ path, infos: [entry(`d${String(path).split('/').filter(Boolean).length + 1}`, true)] }),
    });
    for (const name of ['d1', 'd2', 'd3', 'd4', 'd5']) fireEvent.click(await screen.findByRole('button', { name }));
    const crumbs = await screen.findByRole('navigation', { name: '当前路径' });
    await within(crumbs).findByText('d5');
    expect(within(crumbs).queryByRole('button', { name: 'd3' })).toBeNull();
    const more = within(crumbs).getByRole('button', { name: '显示隐藏路径层级' });
    fireEvent.pointerEnter(more.parentElement!);
    fireEvent.click(within(await within(crumbs).findByRole('group', { name: '隐藏的路径层级' })).getByRole('button', { name: 'd3' }));
    await within(crumbs).findByText('d3');
    expect(within(crumbs).queryByText('d4')).toBeNull();
  });

  it('a rename to "../x" is refused before any call; a plain name moves within the folder', async () => {
    const { backend } = renderApp('/files', {
      'fs.FsService.ListFiles': () => ({ path: '/', infos: [entry('report.txt')] }),
      'fs.FsService.UpdatePath': () => null,
    });
    const { dialog, input } = await openRename('report.txt');
    fireEvent.change(input, { target: { value: '../x' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确定' }));
    await within(dialog).findByText('文件夹名称不能包含以下字符：\\ / : * ? " < > |');
    expect(backend.names()).not.toContain('fs.FsService.UpdatePath');
    fireEvent.change(input, { target: { value: 'final.txt' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确定' }));
    await waitFor(() => expect(backend.calls.find(([n]) => n === 'fs.FsService.UpdatePath')?.[1]).toEqual([0, 'https://line-0', '/report.txt', '/final.txt', 'personal', 0]));
  });

  it.each([
    ['a file', 'blob.bin'],
    ['a folder', 'data'],
  ])('a rename onto the name of %s in the listing is refused before any call', async (_, taken) => {
    const { backend } = renderApp('/files', {
      'fs.FsService.ListFiles': () => ({ path: '/', infos: [entry('b-metrics.csv'), entry('blob.bin'), entry('data', true)] }),
      'fs.FsService.UpdatePath': () => null,
    });
    const { dialog, input } = await openRename('b-metrics.csv');
    fireEvent.change(input, { target: { value: taken } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确定' }));
    await within(dialog).findByText('已存在同名文件或文件夹');
    // Its own name is no clash: the call goes out, and only then.
    fireEvent.change(input, { target: { value: 'b-metrics.csv' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '确定' }));
    await waitFor(() => expect(backend.names()).toContain('fs.FsService.UpdatePath'));
    expect(backend.calls.filter(([n]) => n === 'fs.FsService.UpdatePath').map(([, a]) => a[3])).toEqual(['/b-metrics.csv']);
  });

  it('a move into a folder that holds one of the names moves nothing and lists the clash', async () => {
    const { backend } = renderApp('/files', {
      'fs.FsService.ListFiles': ([, , path]) =>
        path === '/data/'
          ? { path: '/data/', infos: [entry('b-metrics.csv')] }
          : { path: '/', infos: [entry('a.bin', false, 3), entry('b-metrics.csv', false, 2), entry('data', true, 1)] },
      'fs.FsService.UpdatePath': () => null,
    });
    await screen.findByRole('button', { name: 'a.bin 的操作' });
    for (const name of ['a.bin', 'b-metrics.csv']) {
      const row = screen.getAllByRole('row').find((r) => r.textContent?.includes(name))!;
      fireEvent.click(within(row).getByRole('checkbox', { name: '选择行' }));
    }
    await screen.findByText('已选 2 项');
    fireEvent.click(within(screen.getByRole('toolbar', { name: '选中项操作' })).getByRole('button', { name: '移动' }));
    const dialog = await screen.findByRole('dialog', { name: '移动到' });
    fireEvent.click(await within(dialog).findByRole('button', { name: 'data' }));
    await within(within(dialog).getByRole('navigation', { name: '目标路径' })).findByRole('button', { name: 'data' });
    await within(dialog).findByText('当前目录没有子文件夹');
    fireEvent.click(within(dialog).getByRole('button', { name: '移动到此处' }));
    await toastWith('已存在同名文件或文件夹');
    within(dialog).getByText('以下项目移动失败：');
    const listed = within(dialog).getAllByRole('listitem').map((li) => li.textContent);
    expect(listed).toContain('b-metrics.csv');
    expect(listed).not.toContain('a.bin');
    expect(backend.names()).not.toContain('fs.FsService.UpdatePath');
  });

  it('deleting three items where the second fails deletes the others and lists the failure', async () => {
    const { backend } = renderApp('/files', {
      'fs.FsService.ListFiles': () => ({ path: '/', infos: [entry('a.bin', false, 3), entry('b.bin', false, 2), entry('c.bin', false, 1)] }),
      'fs.FsService.DeletePath': (args) => {
        if (args[2] === '/b.bin') throw new Error('busy');
        return null;
      },
    });
    fireEvent.click(await screen.findByRole('checkbox', { name: '全选' }));
    await screen.findByText('已选 3 项');
    fireEvent.click(within(screen.getByRole('toolbar', { name: '选中项操作' })).getByRole('button', { name: '删除' }));
    const dialog = await screen.findByRole('dialog', { name: '确认删除' });
    // The confirmation names what it deletes.
    expect(within(dialog).getByText('将删除：a.bin、b.bin 等 3 项')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '删除' }));
    await within(dialog).findByText('以下项目删除失败：');
    expect(within(dialog).getByRole('listitem').textContent).toBe('b.bin');
    await toastWith('部分项目删除失败');
    expect(backend.calls.filter(([n]) => n === 'fs.FsService.DeletePath').map(([, a]) => a[2])).toEqual(['/a.bin', '/b.bin', '/c.bin']);
  });

  it('over quota the write buttons are disabled and a banner explains why', async () => {
    renderApp('/files', {
      'auth.AuthService.GetUserInfo': () => ({
        ...DEMO_PROFILE,
        domainServicesVolume: [{ ...DEMO_PROFILE.domainServicesVolume[0], volume: { usageMB: 11264, quotaGB: 10 } }],
      }),
    });
    await screen.findByText('网盘容量已超，仅支持数据下载或删除；到期后系统将随机清理超出部分的容量。');
    expect((screen.getByRole('button', { name: '网盘容量已超，仅支持下载或删除' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: '新建文件夹' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('11.00 GB / 10.00 GB')).toBeTruthy();
  });

  it('the team drive\'s "管理" opens the console page under the encoded team number, never the raw one', async () => {
    const opened: string[] = [];
    vi.stubGlobal('fetch', vi.fn(async (url: string, init?: RequestInit) => {
      if (String(url).endsWith('/__runtime/open-url')) opened.push(JSON.parse(String(init?.body)).url);
      return new Response('{}');
    }));
    renderApp('/files', {
      ...teamHandlers(2),
      'auth.AuthService.GetUserInfo': () => ({
        ...TEAM_PROFILE,
        teamSelectors: [{ ...TEAM_PROFILE.teamSelectors[0], volume: { usageMB: 1024, quotaGB: 10 } }],
      }),
      'auth.AuthService.GetLoginToken': () => 'tok',
    });
    fireEvent.click(await screen.findByRole('button', { name: '管理' }));
    await waitFor(() => expect(opened).toHaveLength(1));
    const path = new URL(opened[0]).pathname;
    expect(path).toMatch(/^\/teams\/[A-Za-z0-9]{8,}\/box$/);
    expect(path).not.toBe('/teams/501/box');
  });

  it('a failed first listing says so once with "重试", which lists again', async () => {
    let fail = true;
    const { backend } = renderApp('/files', {
      'fs.FsService.ListFiles': () => {
        if (fail) throw new Error('down');
        return { path: '/', infos: [entry('back.bin')] };
      },
    });
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByText('获取文件列表失败')).toBeTruthy();
    expect(screen.queryByText('暂无文件')).toBeNull();
    fail = false;
    const before = backend.names().filter((n) => n === 'fs.FsService.ListFiles').length;
    fireEvent.click(within(alert).getByRole('button', { name: '重试' }));
    await screen.findByText('back.bin');
    expect(backend.names().filter((n) => n === 'fs.FsService.ListFiles').length).toBe(before + 1);
  });
});
