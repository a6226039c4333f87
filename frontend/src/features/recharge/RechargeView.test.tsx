// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderApp } from '../../testing/renderApp';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

type Handler = (args: unknown[]) => unknown;

/** Generous: the view and its QR code load lazily, slowly on a busy machine. */
const WAIT = { timeout: 15_000 };

async function openRecharge(overrides: Record<string, Handler> = {}) {
  const view = renderApp('/recharge', overrides);
  await screen.findByRole('heading', { level: 1, name: '充值' }, WAIT);
  await screen.findByRole('textbox', { name: '充值金额（元）' }, WAIT);
  return view;
}

const agreeAndSubmit = () => {
  fireEvent.click(screen.getByRole('checkbox', { name: '我已阅读并同意' }));
  fireEvent.click(screen.getByRole('button', { name: '马上充值' }));
};

const order = (info: Record<string, unknown>) => ({ info: { code: 'RC1', status: 1, feeCent: 10000, remainingSecs: 900, ...info } });

describe('recharge view', { timeout: 60_000 }, () => {
  it('an amount with three decimals is refused under the field and the button stays off', async () => {
    await openRecharge();
    fireEvent.click(screen.getByRole('checkbox', { name: '我已阅读并同意' }));
    const field = screen.getByRole('textbox', { name: '充值金额（元）' });
    fireEvent.change(field, { target: { value: '1.234' } });
    expect(screen.getByText('请输入不低于 ¥1 且最多两位小数的充值金额')).toBeTruthy();
    expect((screen.getByRole('button', { name: '马上充值' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '¥500' }));
    expect((field as HTMLInputElement).value).toBe('500');
    expect((screen.getByRole('button', { name: '马上充值' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    { name: 'a UnionPay pay URL that is not http(s)', payUrl: 'javascript:alert(1)' },
    { name: 'a UnionPay order without a pay URL', payUrl: '' },
  ])('$name shows the invalid-address text and no dialog', async ({ payUrl }) => {
    await openRecharge({
      'wallet.WalletService.CreateRechargeOrder': () => ({ code: 0, paymentCode: 'RC1' }),
      'wallet.WalletService.GetRechargeOrder': () => order({ payURL: payUrl }),
    });
    fireEvent.click(screen.getByRole('radio', { name: /银联 \/ 云闪付/ }));
    agreeAndSubmit();
    await screen.findByText('订单支付地址无效，请返回重试');
    expect(screen.queryByRole('dialog', { name: '扫码支付' })).toBeNull();
  });

  it('a create reply with code 7 shows the channel text', async () => {
    const { backend } = await openRecharge({
      'wallet.WalletService.CreateRechargeOrder': () => ({ code: 7, msg: 'no channel' }),
    });
    agreeAndSubmit();
    await screen.findByText('暂无该渠道支付权限，请联系客服开通');
    expect(backend.calls.find(([n]) => n === 'wallet.WalletService.CreateRechargeOrder')?.[1]).toEqual([10000, 6]);
  });

  it('code 36 with Alipay asks to bind the account first', async () => {
    await openRecharge({ 'wallet.WalletService.CreateRechargeOrder': () => ({ code: 36, msg: 'bind' }) });
    agreeAndSubmit();
    const d = await screen.findByRole('dialog', { name: '绑定支付宝' });
    expect(within(d).getByRole('img', { name: '支付宝账号绑定二维码' })).toBeTruthy();
  });

  it('an Alipay order shows its QR code and closes once a poll finds it paid', async () => {
    let status = 1;
    const { backend } = await openRecharge({
      'wallet.WalletService.CreateRechargeOrder': () => ({ code: 0, paymentCode: 'RC1' }),
      'wallet.WalletService.GetRechargeOrder': () => order({ status }),
    });
    agreeAndSubmit();
    const d = await screen.findByRole('dialog', { name: '扫码支付' }, WAIT);
    expect(await within(d).findByRole('img', { name: '充值支付二维码' }, WAIT)).toBeTruthy();
    expect(within(d).getByText('支付方式：支付宝支付')).toBeTruthy();
    fireEvent.click(within(d).getByRole('button', { name: '已完成支付' }));
    await screen.findByText('暂未查询到到账，请完成支付后再试', undefined, WAIT);
    status = 2;
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '扫码支付' })).toBeNull(), WAIT);
    await screen.findByText('充值已到账', undefined, WAIT);
    const accountReads = backend.calls.filter(([n]) => n === 'wallet.WalletService.GetAccount').length;
    expect(accountReads).toBeGreaterThanOrEqual(2);
  });
});
