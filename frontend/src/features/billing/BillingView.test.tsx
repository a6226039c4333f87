// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderApp } from '../../testing/renderApp';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const bill = (n: number) => ({ type: 7, subType: 17, typeStr: '', billTime: 1_700_000_000 + n, amount: -100 * n, catalog: 2 });

describe('billing view', { timeout: 20_000 }, () => {
  it('pages with 加载更多 until the total is shown', async () => {
    const { backend } = renderApp('/billing', {
      'wallet.WalletService.ListBills': ([q]) => {
        const { page } = q as { page: number };
        const rows = page === 1 ? Array.from({ length: 20 }, (_, i) => bill(i + 1)) : [bill(21), bill(22)];
        return { bills: rows, pagination: { total: 22 } };
      },
    });
    const table = await screen.findByRole('table');
    expect(within(table).getAllByRole('row')).toHaveLength(21);
    expect(within(table).getAllByRole('columnheader').map((c) => c.textContent)).toEqual(['结算时间', '项目', '状态', '费用']);
    fireEvent.click(screen.getByRole('button', { name: '加载更多' }));
    await waitFor(() => expect(within(screen.getByRole('table')).getAllByRole('row')).toHaveLength(23));
    expect(screen.queryByRole('button', { name: '加载更多' })).toBeNull();
    const pages = backend.calls.filter(([n]) => n === 'wallet.WalletService.ListBills').map(([, a]) => a[0]);
    expect(pages).toEqual([
      { page: 1, perPage: 20, catalog: 0, keywords: '' },
      { page: 2, perPage: 20, catalog: 0, keywords: '' },
    ]);
  });

  it('the instance tab searches by the trimmed ID; other tabs send none', async () => {
    const { backend } = renderApp('/billing', {
      'wallet.WalletService.ListBills': () => ({ bills: [], pagination: { total: 0 } }),
      'wallet.WalletService.ListBonusUsage': () => ({ bonuses: [{ id: 1, type: 1, subType: 2, originalAmount: 500000 }] }),
    });
    await screen.findByText('暂无记录');
    fireEvent.click(screen.getByRole('tab', { name: '实例账单' }));
    fireEvent.change(await screen.findByRole('textbox', { name: '搜索实例 ID' }), { target: { value: ' ins-demo01 ' } });
    fireEvent.click(screen.getByRole('button', { name: '搜索' }));
    await waitFor(() =>
      expect(backend.calls.map(([, a]) => a[0])).toContainEqual({ page: 1, perPage: 20, catalog: 1, keywords: 'ins-demo01' }),
    );
    fireEvent.click(screen.getByRole('tab', { name: 'Pellix明细' }));
    const table = await screen.findByRole('table');
    expect(within(table).getByText('活动赠送')).toBeTruthy();
    expect(backend.calls.filter(([n]) => n === 'wallet.WalletService.ListBonusUsage').map(([, a]) => a[0])).toEqual([
      { page: 1, perPage: 20 },
    ]);
  });

  it('a failed load offers 重试', async () => {
    let fail = true;
    renderApp('/billing', {
      'wallet.WalletService.ListBills': () => {
        if (fail) throw new Error('boom');
        return { bills: [bill(1)], pagination: { total: 1 } };
      },
    });
    await screen.findByText('账单加载失败，请稍后重试。');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await screen.findByRole('table');
  });

  it('an instance refund in 其他账单 links its display ID to the instance list', async () => {
    renderApp('/billing', {
      'wallet.WalletService.ListBills': () => ({
        bills: [{ type: 11, subType: 47, displayID: 'ins-demo02', billTime: 1_700_000_000, amount: 300, catalog: 2 }],
        pagination: { total: 1 },
      }),
    });
    fireEvent.click(await screen.findByRole('tab', { name: '其他账单' }, { timeout: 15_000 }));
    const link = await screen.findByRole('link', { name: 'ins-demo02' }, { timeout: 15_000 });
    expect(link.getAttribute('href')).toBe('/instances?search=ins-demo02');
    expect(link.closest('td')?.textContent).toBe('按时实例ins-demo02退款');
  });
});
