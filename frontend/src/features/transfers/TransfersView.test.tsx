// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { decodeTransferTask } from '../../bindings/types';
import { useTransfers } from '../../stores/transfers';
import { renderApp } from '../../testing/renderApp';

// The first render loads the view's chunk, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 15_000 });

// jsdom lays nothing out: give elements a size so the table's virtualiser shows rows.
beforeEach(() => {
  for (const [prop, value] of [
    ['clientHeight', 600],
    ['clientWidth', 800],
    ['offsetHeight', 600],
    ['offsetWidth', 800],
  ] as const) {
    vi.spyOn(HTMLElement.prototype, prop, 'get').mockReturnValue(value);
  }
});

afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
  useTransfers.getState().reset();
  vi.unstubAllGlobals();
});

const task = (t: Record<string, unknown>) => ({ kind: 'download', status: 'queued', domain: 0, line: 'https://line-0', ...t });
/** Applies one "transfer:update" as the frame does once its frame coalescer runs. */
const apply = (t: Record<string, unknown>) => useTransfers.getState().apply([decodeTransferTask(t)]);
const row = (name: string) => screen.findByRole('row', { name });

describe('the transfers view over the fake back end', () => {
  it('a failed task shows its message and retries; a cancelled one leaves the list and late updates do not bring it back', async () => {
    const { backend } = renderApp('/transport', {
      'transfer.TransferService.ListDownloadTasks': () => [
        task({ id: 7, name: 'broken.bin', status: 'failed', errorMsg: '远端文件不存在' }),
        task({ id: 8, name: 'big.iso', status: 'running', totalBytes: 1000, transferredBytes: 250 }),
      ],
      'transfer.TransferService.RetryDownloadTask': () => null,
      'transfer.TransferService.CancelDownloadTask': () => null,
    });
    const failed = await row('broken.bin');
    expect(within(failed).getByText('失败').getAttribute('title')).toBe('远端文件不存在');
    // The reason shows in the row itself, not only in the tooltip.
    expect(within(failed).getByText('远端文件不存在')).toBeTruthy();
    fireEvent.click(within(failed).getByRole('button', { name: '重试' }));
    await waitFor(() => expect(backend.calls.find(([n]) => n === 'transfer.TransferService.RetryDownloadTask')?.[1]).toEqual([7]));

    const running = await row('big.iso');
    expect(within(running).getByText(/^25% · /)).toBeTruthy();
    fireEvent.click(within(running).getByRole('button', { name: '取消' }));
    // The partial download is deleted on cancel: nothing goes out before the user confirms, naming the task.
    const confirm = await screen.findByRole('dialog', { name: '取消下载' });
    expect(confirm.textContent).toContain('big.iso');
    expect(backend.names()).not.toContain('transfer.TransferService.CancelDownloadTask');
    fireEvent.click(within(confirm).getByRole('button', { name: '取消下载' }));
    await waitFor(() => expect(screen.queryByRole('row', { name: 'big.iso' })).toBeNull());
    expect(backend.calls.filter(([n]) => n === 'transfer.TransferService.CancelDownloadTask').map(([, a]) => a)).toEqual([[8]]);
    act(() => apply(task({ id: 8, name: 'big.iso', status: 'canceled' })));
    act(() => apply(task({ id: 9, name: 'later.bin', status: 'queued' })));
    await row('later.bin');
    expect(screen.queryByRole('row', { name: 'big.iso' })).toBeNull();
  });

  it('the tab badge counts unfinished tasks and reads 99+ above 99', async () => {
    renderApp('/transport', {
      'transfer.TransferService.ListDownloadTasks': () => Array.from({ length: 120 }, (_, i) => task({ id: i + 1, name: `f${i}.bin` })),
    });
    await screen.findByRole('tab', { name: /^下载\s*99\+/ });
    expect(screen.getByRole('tab', { name: '上传' }).textContent).toBe('上传');
  });

  it('"在网盘中查看" selects the task scope and opens its folder; region -1 cannot be located', async () => {
    const select = vi.fn((args: unknown[]) => void args);
    renderApp('/transport?tab=upload', {
      'transfer.TransferService.ListUploadTasks': () => [
        task({ id: 3, kind: 'upload', name: 'c.txt', status: 'completed', remotePath: '/a/b/c.txt', scopeType: 'team', groupId: 42 }),
        task({ id: 4, kind: 'upload', name: 'lost.txt', status: 'completed', remotePath: '/lost.txt', domain: -1 }),
      ],
      'setting.SettingService.SetSelection': select,
    });
    fireEvent.click(within(await row('lost.txt')).getByRole('button', { name: '在网盘中查看' }));
    await screen.findByText('无法定位到网盘路径');
    fireEvent.click(within(await row('c.txt')).getByRole('button', { name: '在网盘中查看' }));
    await waitFor(() => expect(select.mock.calls.map((c) => c[0])).toContainEqual(['team', 42, 0, 'https://line-0']));
    await waitFor(() => expect(window.location.pathname).toBe('/files'));
  });

  it('a folder task opens its children, which updates keep current', async () => {
    renderApp('/transport', {
      'transfer.TransferService.ListDownloadTasks': () => [task({ id: 20, name: 'dataset', isDir: true, status: 'running' })],
      'transfer.TransferService.ListDownloadSubtasks': () => [task({ id: 21, name: 'part-1.bin', hasParent: true, parentId: 20, status: 'queued' })],
    });
    fireEvent.click(await screen.findByRole('button', { name: '查看 dataset 的子任务' }));
    await row('part-1.bin');
    act(() => apply(task({ id: 21, name: 'part-1.bin', hasParent: true, parentId: 20, status: 'completed' })));
    await within(await row('part-1.bin')).findByText('已完成');
    // A finished folder says so in its header, not "100% · 0 B/s".
    act(() => apply(task({ id: 20, name: 'dataset', isDir: true, status: 'completed', totalBytes: 2048, transferredBytes: 2048 })));
    await screen.findByText('2.00 KB · 已完成');
    expect(screen.queryByText(/100% · 0 B\/s/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '返回' }));
    await row('dataset');
  });
});

