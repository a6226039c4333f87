// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatchEvent } from '../../runtime/events';
import { usePreferences } from '../../stores/preferences';
import { renderApp } from '../../testing/renderApp';
import { codedCallError } from '../../runtime/transport';

const PREFS = {
  theme: 'light',
  downloadDir: '/home/demo/Downloads',
  transferConcurrency: 3,
  autoResumeTransfers: true,
  autoTrustHostKey: false,
  developerMode: false,
};

const RUNNING = {
  running: true,
  allowWrite: false,
  url: 'http://127.0.0.1:39200/mcp',
  transport: 'streamable-http',
  stdioCommand: '/opt/q/quorrel --mcp-stdio',
  readTools: 40,
  writeTools: 30,
};

function resetPreferences() {
  usePreferences.setState({ ...PREFS, developerMode: false, appVersion: '', status: 'idle', loaded: false });
}

function renderSettings(overrides: Parameters<typeof renderApp>[1] = {}) {
  resetPreferences();
  return renderApp('/setting', {
    'setting.SettingService.GetPreferences': () => PREFS,
    'mcp.Service.GetStatus': () => RUNNING,
    ...overrides,
  });
}

// The frame's and the view's modules load lazily; on a busy machine that takes longer than the default second.
configure({ asyncUtilTimeout: 15_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const toastText = (text: string) => screen.findByText(text);
const version = () => screen.findByRole('button', { name: '当前应用版本' });

describe('settings view', () => {
  it('five clicks on the version change nothing; the sixth turns developer mode on', async () => {
    const { backend } = renderSettings({ 'setting.SettingService.SetDeveloperModeEnabled': () => null });
    const button = await version();
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    for (let i = 0; i < 5; i++) fireEvent.click(button);
    expect(backend.names()).not.toContain('setting.SettingService.SetDeveloperModeEnabled');
    fireEvent.click(button);
    await toastText('开发者模式已启用');
    expect(backend.calls.filter((c) => c[0] === 'setting.SettingService.SetDeveloperModeEnabled')).toEqual([
      ['setting.SettingService.SetDeveloperModeEnabled', [true]],
    ]);
    await screen.findByText('开发者模式已启用（更新渠道：测试）');
    // With developer mode on, further clicks do nothing.
    for (let i = 0; i < 6; i++) fireEvent.click(button);
    expect(backend.names().filter((n) => n === 'setting.SettingService.SetDeveloperModeEnabled')).toHaveLength(1);
  });

  it('switching automatic resumption off also pauses every transfer', async () => {
    const { backend } = renderSettings({
      'setting.SettingService.SetAutoResumeTransfers': () => null,
      'transfer.TransferService.PauseAllTransfers': () => null,
    });
    const toggle = await screen.findByRole('switch', { name: '启动时继续传输' });
    await waitFor(() => expect(toggle.getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(toggle);
    await waitFor(() => expect(toggle.getAttribute('aria-checked')).toBe('false'));
    const names = backend.names();
    expect(names.indexOf('setting.SettingService.SetAutoResumeTransfers')).toBeLessThan(names.indexOf('transfer.TransferService.PauseAllTransfers'));
  });

  it('a failed change keeps the old value and says so', async () => {
    renderSettings({
      'setting.SettingService.SetTransferConcurrency': () => {
        throw new Error('disk full');
      },
    });
    const select = (await screen.findByRole('combobox', { name: '同时传输数量' })) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe('3'));
    fireEvent.change(select, { target: { value: '5' } });
    await toastText('并发数量保存失败');
    expect(select.value).toBe('3');
  });

  it('a cancelled folder dialog changes nothing', async () => {
    const { backend } = renderSettings({ 'setting.SettingService.SelectDownloadDir': () => '' });
    const pick = await screen.findByRole('button', { name: '选择' });
    await waitFor(() => expect((pick as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(pick);
    await waitFor(() => expect(backend.names()).toContain('setting.SettingService.SelectDownloadDir'));
    expect(backend.names()).not.toContain('setting.SettingService.SetDownloadDir');
    expect((screen.getByRole('textbox', { name: '下载目录' }) as HTMLInputElement).value).toBe('/home/demo/Downloads');
  });
});

describe('tool-server panel', () => {
  it('shows the tool count, and switching off takes the returned status', async () => {
    const { backend } = renderSettings({ 'mcp.Service.SetEnabled': ([on]) => ({ ...RUNNING, running: on }) });
    const server = await screen.findByRole('switch', { name: '本地 MCP 服务' });
    await waitFor(() => expect(server.getAttribute('aria-checked')).toBe('true'));
    expect(screen.getByText('只读 40 项')).toBeTruthy();
    fireEvent.click(server);
    await toastText('AI 助手已关闭');
    expect(server.getAttribute('aria-checked')).toBe('false');
    expect(backend.calls.find((c) => c[0] === 'mcp.Service.SetEnabled')).toEqual(['mcp.Service.SetEnabled', [false]]);
    expect(screen.queryByRole('switch', { name: '允许 AI 助手修改数据' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '开启' }));
    await toastText('AI 助手已开启');
  });

  it('a failed switch shows the message and reads the status again', async () => {
    let reads = 0;
    renderSettings({
      'mcp.Service.GetStatus': () => {
        reads++;
        return RUNNING;
      },
      'mcp.Service.SetAllowWrite': () => {
        throw codedCallError(1001, 'MCP 服务未初始化');
      },
    });
    const write = await screen.findByRole('switch', { name: '允许 AI 助手修改数据' });
    fireEvent.click(write);
    await toastText('MCP 服务未初始化');
    await waitFor(() => expect(reads).toBe(2));
    expect(write.getAttribute('aria-checked')).toBe('false');
  });

  it('an endpoint error is shown with a retry that reads the status again', async () => {
    let calls = 0;
    renderSettings({
      'mcp.Service.GetStatus': () => (++calls === 1 ? { ...RUNNING, running: false, error: 'listen tcp 127.0.0.1:39200: address in use' } : RUNNING),
    });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('address in use');
    fireEvent.click(within(alert).getByRole('button', { name: '重试' }));
    await toastText('已刷新 AI 助手状态');
    expect(screen.queryByText(/address in use/)).toBeNull();
  });

  it('the token is hidden on screen; the copy carries the whole address', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    renderSettings({ 'mcp.Service.GetStatus': () => ({ ...RUNNING, url: 'http://127.0.0.1:39200/mcp?token=s3cr3t' }) });
    const prompt = (await screen.findByRole('textbox', { name: '安装提示词' })) as HTMLTextAreaElement;
    expect(prompt.value).not.toContain('s3cr3t');
    fireEvent.click(screen.getByRole('tab', { name: '手动安装' }));
    expect(screen.getByLabelText('接入地址').textContent).toBe('http://127.0.0.1:39200/mcp?token=••••••');
    fireEvent.click(screen.getByRole('button', { name: '复制接入地址' }));
    await toastText('接入地址已复制到剪贴板');
    expect(writeText).toHaveBeenCalledWith('http://127.0.0.1:39200/mcp?token=s3cr3t');
  });

  it('renewing the token shows the address the reply carries', async () => {
    const { backend } = renderSettings({
      'mcp.Service.GetStatus': () => ({ ...RUNNING, url: 'http://127.0.0.1:39200/mcp?token=old' }),
      'mcp.Service.RenewAccessToken': () => ({ ...RUNNING, url: 'http://127.0.0.1:39200/mcp?token=new' }),
    });
    fireEvent.click(await screen.findByRole('button', { name: '重置访问令牌' }));
    await toastText('访问令牌已重置，旧令牌已失效');
    expect(backend.calls.filter((c) => c[0] === 'mcp.Service.RenewAccessToken')).toEqual([['mcp.Service.RenewAccessToken', []]]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fireEvent.click(screen.getByRole('tab', { name: '手动安装' }));
    fireEvent.click(screen.getByRole('button', { name: '复制接入地址' }));
    await toastText('接入地址已复制到剪贴板');
    expect(writeText).toHaveBeenCalledWith('http://127.0.0.1:39200/mcp?token=new');
  });

  it('the manual tab offers the address and the stdio command', async () => {
    renderSettings();
    fireEvent.click(await screen.findByRole('tab', { name: '手动安装' }));
    expect(screen.getByLabelText('接入地址').textContent).toBe('http://127.0.0.1:39200/mcp');
    expect(screen.getByLabelText('stdio 命令').textContent).toBe('/opt/q/quorrel --mcp-stdio');
    expect(screen.getByRole('button', { name: '复制接入地址' })).toBeTruthy();
  });
});

describe('feedback dialog', () => {
  const shot = (name: string) => ({ filename: name, contentType: 'image/png', dataBase64: 'iVBORw0KGgo=' });

  it('loads the picked screenshots and submits them with the trimmed description', async () => {
    const { backend } = renderSettings({
      'feedback.Service.SelectScreenshots': () => ['/tmp/a.png', '/tmp/b.png'],
      'feedback.Service.LoadScreenshot': ([path]) => shot(String(path).split('/').pop()!),
      'feedback.Service.Submit': () => ({ eventId: 'evt-1' }),
    });
    const open = await screen.findByRole('button', { name: '反馈' });
    await waitFor(() => expect((open as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(open);
    const dialog = await screen.findByRole('dialog', { name: '问题反馈' });
    const submit = within(dialog).getByRole('button', { name: '提交反馈' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole('button', { name: /点击选择、拖入或直接粘贴截图（最多 5 张，单张不超过 5MB）/ }));
    await within(dialog).findByRole('button', { name: '移除 b.png' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: '问题描述' }), { target: { value: '  上传卡住  ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '移除 a.png' }));
    fireEvent.click(submit);
    await toastText('反馈已提交，感谢反馈');
    expect(backend.calls.find((c) => c[0] === 'feedback.Service.Submit')?.[1]).toEqual([
      { description: '上传卡住', includeLogs: true, screenshots: [shot('b.png')] },
    ]);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '问题反馈' })).toBeNull());
  });

  it('files dropped on the area by the window are read; seven with two attached add three', async () => {
    const { backend } = renderSettings({
      'feedback.Service.SelectScreenshots': () => ['/d/1.png', '/d/2.png'],
      'feedback.Service.LoadScreenshot': ([path]) => shot(String(path).split('/').pop()!),
    });
    const open = await screen.findByRole('button', { name: '反馈' });
    await waitFor(() => expect((open as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(open);
    const dialog = await screen.findByRole('dialog', { name: '问题反馈' });
    fireEvent.click(within(dialog).getByRole('button', { name: /点击选择/ }));
    await within(dialog).findByRole('button', { name: '移除 2.png' });
    act(() =>
      dispatchEvent('files:dropped', {
        files: ['/d/3.png', '/d/4.png', '/d/5.png', '/d/6.png', '/d/7.png', '/d/8.png', ' '],
        targetId: 'feedback-screenshots',
      }),
    );
    await toastText('最多附 5 张截图，已忽略多余的 3 张');
    await within(dialog).findByRole('button', { name: '移除 5.png' });
    const loaded = backend.calls.filter((c) => c[0] === 'feedback.Service.LoadScreenshot').map((c) => c[1][0]);
    expect(loaded).toEqual(['/d/1.png', '/d/2.png', '/d/3.png', '/d/4.png', '/d/5.png']);
    expect(within(dialog).getAllByRole('button', { name: /^移除 / })).toHaveLength(5);
  });

  it('a screenshot the back end refuses shows its message', async () => {
    renderSettings({
      'feedback.Service.SelectScreenshots': () => ['/tmp/x.png'],
      'feedback.Service.LoadScreenshot': () => {
        throw new Error('图片超过 5MB 上限');
      },
    });
    const open = await screen.findByRole('button', { name: '反馈' });
    await waitFor(() => expect((open as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(open);
    const dialog = await screen.findByRole('dialog', { name: '问题反馈' });
    fireEvent.click(within(dialog).getByRole('button', { name: /点击选择/ }));
    await toastText('图片超过 5MB 上限');
  });
});

describe('feedback inside the page', () => {
  it('pasted images are attached; files dropped on the area keep images within 5 MB only', async () => {
    renderSettings();
    const open = await screen.findByRole('button', { name: '反馈' });
    await waitFor(() => expect((open as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(open);
    const dialog = await screen.findByRole('dialog', { name: '问题反馈' });
    const png = new File([new Uint8Array([137, 80, 78, 71])], 'pasted.png', { type: 'image/png' });
    fireEvent.paste(within(dialog).getByRole('textbox', { name: '问题描述' }), { clipboardData: { files: [png] } });
    await within(dialog).findByRole('button', { name: '移除 pasted.png' });

    const big = new File([new Uint8Array(5 * 1024 * 1024 + 1)], 'big.png', { type: 'image/png' });
    const text = new File(['notes'], 'notes.txt', { type: 'text/plain' });
    const ok = new File([new Uint8Array([1, 2, 3])], 'ok.gif', { type: 'image/gif' });
    const area = dialog.querySelector('[data-file-drop-target="feedback-screenshots"]')!;
    fireEvent.drop(area, { dataTransfer: { files: [big, text, ok], types: ['Files'] } });
    await within(dialog).findByRole('button', { name: '移除 ok.gif' });
    await toastText('仅支持图片文件');
    await toastText('big.png 超过 5MB 上限');
    expect(within(dialog).queryByRole('button', { name: '移除 big.png' })).toBeNull();
  });
});

describe('update button', () => {
  it('asks for a manual check and shows it running', async () => {
    let finish: (v: unknown) => void = () => undefined;
    const { backend } = renderSettings({
      'update.Service.CheckForUpdatesManual': () => new Promise((resolve) => (finish = resolve)),
    });
    const check = await screen.findByRole('button', { name: '检查更新' });
    await waitFor(() => expect((check as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(check);
    const running = await screen.findByRole('button', { name: '检查中...' });
    expect((running as HTMLButtonElement).disabled).toBe(true);
    expect(backend.names()).toContain('update.Service.CheckForUpdatesManual');
    act(() => finish({ hasUpdate: false, currentVersion: '3.1.2' }));
    await screen.findByRole('button', { name: '检查更新' });
  });
});

describe('log export', () => {
  it('exports and offers to show the archive', async () => {
    const { backend } = renderSettings({
      'logging.LogService.ExportLogs': () => '/home/demo/Downloads/zentora-logs-20260101-120000.zip',
      'logging.LogService.OpenLogExport': () => null,
    });
    const button = await screen.findByRole('button', { name: '导出' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await toastText('日志导出成功');
    fireEvent.click(await screen.findByRole('button', { name: '查看' }));
    await waitFor(() =>
      expect(backend.calls.find((c) => c[0] === 'logging.LogService.OpenLogExport')?.[1]).toEqual([
        '/home/demo/Downloads/zentora-logs-20260101-120000.zip',
      ]),
    );
  });

  it('a failed export says so', async () => {
    renderSettings({
      'logging.LogService.ExportLogs': () => {
        throw new Error('no log files found');
      },
    });
    const button = await screen.findByRole('button', { name: '导出' });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await toastText('日志导出失败');
  });
});
