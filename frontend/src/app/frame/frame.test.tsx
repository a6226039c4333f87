// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { decodeTransferTask } from '../../bindings/types';
import { dispatchEvent } from '../../runtime/events';
import { useTransfers } from '../../stores/transfers';
import { DEMO_PROFILE, renderApp } from '../../testing/renderApp';
import { useRegionDialog } from './RegionDialog';
import { codedCallError } from '../../runtime/transport';

afterEach(() => {
  cleanup();
  useTransfers.getState().reset();
  vi.unstubAllGlobals();
});

const heading = (name: string) => screen.findByRole('heading', { level: 1, name });
const sidebar = () => within(screen.getByRole('navigation', { name: '工作空间' }));

describe('the signed-in frame', () => {
  it('the side bar lists the views of the route table, in order, and marks the current one', async () => {
    renderApp('/files');
    await heading('我的文件');
    const links = sidebar().getAllByRole('link').map((a) => a.textContent);
    expect(links).toEqual(['我的文件', '我的实例', '我的环境', '传输任务']);
    expect(screen.getByRole('link', { name: '偏好设置' })).toBeTruthy();
    expect(sidebar().getByRole('link', { name: '我的文件' }).getAttribute('aria-current')).toBe('page');
  });

  it('the transfers link carries a labelled status dot while a transfer is unfinished', async () => {
    renderApp('/files');
    await heading('我的文件');
    expect(screen.queryByRole('status', { name: '有未完成的传输' })).toBeNull();
    act(() => useTransfers.getState().apply([decodeTransferTask({ id: 1, kind: 'upload', status: 'running' })]));
    await screen.findByRole('status', { name: '有未完成的传输' });
  });

  it('the files view stays mounted across navigation; the instance view once visited too', async () => {
    renderApp('/files');
    await heading('我的文件');
    const files = document.querySelector('[data-view="/files"]');
    expect(files).not.toBeNull();

    fireEvent.click(sidebar().getByRole('link', { name: '我的实例' }));
    await heading('我的实例');
    await waitFor(() => expect(document.querySelector('[data-view="/instances"]')?.textContent).toContain('租用实例'));
    const instances = document.querySelector('[data-view="/instances"]');
    expect(document.querySelector('[data-view="/files"]')).toBe(files);
    expect((files as HTMLElement).hidden).toBe(true);

    fireEvent.click(sidebar().getByRole('link', { name: '我的环境' }));
    await heading('我的环境');
    expect(document.querySelector('[data-view="/instances"]')).toBe(instances);
    expect((instances as HTMLElement).hidden).toBe(true);

    fireEvent.click(sidebar().getByRole('link', { name: '我的文件' }));
    await heading('我的文件');
    expect(document.querySelector('[data-view="/files"]')).toBe(files);
    expect((files as HTMLElement).hidden).toBe(false);
  });

  it('after a navigation the focus is on the new page heading', async () => {
    renderApp('/files');
    await heading('我的文件');
    fireEvent.click(sidebar().getByRole('link', { name: '传输任务' }));
    const h1 = await heading('传输任务');
    await waitFor(() => expect(document.activeElement).toBe(h1));
  });

  it('the wallet balance is part of what a screen reader hears', async () => {
    renderApp('/files');
    const wallet = await screen.findByRole('region', { name: '钱包' });
    await waitFor(() => expect(within(wallet).getByRole('button', { name: /余额\s*¥123\.45/ })).toBeTruthy());
  });

  it('the account menu shows the user name and picture 2 of the ten for user 10001', async () => {
    renderApp('/files');
    const account = await screen.findByRole('button', { name: '账户：演示用户' });
    expect(account.querySelector('img')?.getAttribute('src')).toMatch(/avatars\/2\.svg$/);
    // The open menu says who is signed in.
    fireEvent.keyDown(account, { key: 'Enter' });
    const menu = await screen.findByRole('menu');
    expect(within(menu).getByText('已登录：演示用户')).toBeTruthy();
    expect(within(menu).getByText('13800000000')).toBeTruthy();
  });

  it('without a user the frame sends the page to the login form', async () => {
    renderApp('/files', { 'auth.AuthService.HasSession': () => false });
    await screen.findByRole('heading', { name: '登录你的工作空间' });
    expect(window.location.pathname).toBe('/login');
  });
});

describe('the quit dialog', () => {
  const ask = () => act(() => dispatchEvent('app:quit-confirm-required', { reason: 'transfers' }));

  it('a failed confirmation shows the fallback text, re-enables the buttons and is logged', async () => {
    const { backend } = renderApp('/login', {
      'app.Service.AllowQuitWithTransfers': () => Promise.reject(new Error('quit handler is not initialized')),
    });
    await screen.findByRole('heading', { name: '登录你的工作空间' });
    ask();
    const dialog = await screen.findByRole('dialog', { name: '确认退出应用' });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认退出' }));
    await screen.findByText('退出失败，请稍后重试');
    expect(within(dialog).getByRole('button', { name: '确认退出' }).hasAttribute('disabled')).toBe(false);
    expect(backend.logs.some(([, message, fields]) => message === 'frontend_call_failed' && (fields as { action: string }).action === 'quit.allow')).toBe(true);
  });

  it('other reasons are ignored; keep transferring closes it and dismisses the prompt', async () => {
    const { backend } = renderApp('/login', { 'app.Service.DismissQuitConfirmation': () => null });
    await screen.findByRole('heading', { name: '登录你的工作空间' });
    act(() => dispatchEvent('app:quit-confirm-required', { reason: 'other' }));
    ask();
    const dialog = await screen.findByRole('dialog', { name: '确认退出应用' });
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    fireEvent.click(within(dialog).getByRole('button', { name: '继续传输' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(backend.names()).toContain('app.Service.DismissQuitConfirmation');
  });
});

describe('the login page', () => {
  it('empty fields show their errors tied to the inputs', async () => {
    renderApp('/login', { 'auth.AuthService.HasSession': () => false });
    fireEvent.click(await screen.findByRole('button', { name: '登录' }));
    const account = await screen.findByRole('textbox', { name: '账号' });
    await waitFor(() => expect(account.getAttribute('aria-invalid')).toBe('true'));
    const described = document.getElementById(account.getAttribute('aria-describedby') ?? '');
    expect(described?.textContent).toBe('请输入账号');
    const password = screen.getByLabelText('密码');
    expect(document.getElementById(password.getAttribute('aria-describedby') ?? '')?.textContent).toBe('请输入密码');
  });

  it('checks the fields only once a submission was tried, then on every change, and focuses the first refused one', async () => {
    const { backend } = renderApp('/login', { 'auth.AuthService.HasSession': () => false });
    const account = await screen.findByRole('textbox', { name: '账号' });
    const password = screen.getByLabelText('密码');
    fireEvent.change(account, { target: { value: 'a' } });
    fireEvent.change(account, { target: { value: '' } });
    fireEvent.change(password, { target: { value: 'pw' } });
    expect(account.getAttribute('aria-invalid')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '登录' }));
    await waitFor(() => expect(account.getAttribute('aria-invalid')).toBe('true'));
    expect(document.activeElement).toBe(account);
    expect(password.getAttribute('aria-invalid')).toBeNull();
    fireEvent.change(password, { target: { value: '' } });
    await waitFor(() => expect(password.getAttribute('aria-invalid')).toBe('true'));
    fireEvent.change(account, { target: { value: 'x' } });
    await waitFor(() => expect(account.getAttribute('aria-invalid')).toBeNull());
    expect(backend.names()).not.toContain('auth.AuthService.Login');
  });

  it('a refused login shows the back end text and keeps the fields', async () => {
    renderApp('/login', {
      'auth.AuthService.HasSession': () => false,
      'auth.AuthService.Login': () => Promise.reject(codedCallError(200002, '账号或密码错误')),
    });
    fireEvent.change(await screen.findByRole('textbox', { name: '账号' }), { target: { value: 'someone' } });
    fireEvent.change(screen.getByLabelText('密码'), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByRole('button', { name: '登录' }));
    // Said in the form itself (as well as in the toast).
    const form = screen.getByRole('form', { name: '登录你的工作空间' });
    expect((await within(form).findByRole('alert')).textContent).toBe('账号或密码错误');
    expect((screen.getByRole('textbox', { name: '账号' }) as HTMLInputElement).value).toBe('someone');
    expect(window.location.pathname).toBe('/login');
  });
});

describe('the region dialog', () => {
  it('cannot be closed while the region opens, then selects the region on its best line', async () => {
    let release!: () => void;
    let opened = false;
    const { backend } = renderApp('/files', {
      'auth.AuthService.RegisterUserDomain': () =>
        new Promise<null>((resolve) => {
          release = () => {
            opened = true;
            resolve(null);
          };
        }),
      'auth.AuthService.GetUserInfo': () => ({
        ...DEMO_PROFILE,
        domainServicesVolume: [
          ...DEMO_PROFILE.domainServicesVolume,
          ...(opened ? [{ domain: 3, services: { disk: { accessableServices: [{ label: '新线路', value: 'https://line-3', weight: 1 }] } } }] : []),
        ],
      }),
    });
    await heading('我的文件');
    act(() => useRegionDialog.getState().ask({ scopeType: 'personal', courseId: 0, domain: 3 }));
    const dialog = await screen.findByRole('dialog', { name: '开通区域' });
    fireEvent.click(within(dialog).getByRole('button', { name: '确认开通' }));
    await within(dialog).findByRole('button', { name: '开通中...' });
    expect(within(dialog).getByRole('button', { name: '取消' }).hasAttribute('disabled')).toBe(true);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(useRegionDialog.getState().open).toBe(true);

    act(() => release());
    await screen.findByText('区域开通成功');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(backend.calls.filter(([name]) => name === 'setting.SettingService.SetSelection').at(-1)?.[1]).toEqual([
      'personal',
      0,
      3,
      'https://line-3',
    ]);
  });
});
