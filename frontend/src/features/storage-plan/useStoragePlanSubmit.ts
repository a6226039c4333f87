/** Paying for the storage plan view: a purchase or a renewal by balance or by bonus credit (with its risk confirmation), switching automatic renewal, and opening a region. */
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from '../../lib/notify';
import { logFailure, reportFailure, type ActionOptions } from '../../lib/action';
import { openUserRegion } from '../../shared/openRegion';
import { analytics } from '../../shared/services';
import { codedErrorOf, serverCode } from '../../lib/failure';
import { useSession } from '../../stores/session';
import { walletStore } from '../../stores/wallet';
import { purchase, purchaseWithBonus, updateAutoRenewal } from './api';
import { usePayment, type PaymentState, type PaymentTarget } from './payment';
import { checkRenewal, shownPriceCent } from './rules';
import type { StoragePlanForm } from './useStoragePlanForm';

/** Texts of the server's refusals of a plan payment. */
const CODE_TEXTS: Record<number, string> = {
  46: '余额不足，请充值后再尝试',
  53: '抱歉，当前资源不足，请刷新后重新选择',
  139: '该套餐已下架，请通过「更换套餐」购买新的套餐',
  205: '目标区域网盘未开通',
};

/** How a failed plan payment reads: the code's own text, else the failure's message, else the fallback. */
const planFailure = (name: string, fallback: string): ActionOptions => ({
  name,
  fallback,
  showText: true,
  codeText: (code) => {
    const own = serverCode(code);
    return own === null ? null : CODE_TEXTS[own];
  },
});

const failedServerCode = (err: unknown): number | null => {
  const coded = codedErrorOf(err);
  return coded ? serverCode(coded.code) : null;
};

export const nowMs = () => Date.now();

type Dialogs = 'none' | 'purchase' | 'renew' | 'auto';

export function useStoragePlanSubmit(form: StoragePlanForm) {
  const navigate = useNavigate();
  const { balance, regions, setChosen, region, query, order, selected, modify, purchaseAllowed, renewPriceCent } = form;
  const [dialog, setDialog] = useState<Dialogs>('none');
  const [risk, setRisk] = useState<'purchase' | 'renew' | null>(null);
  const [paying, setPaying] = useState(false);
  /** When the open dialog opened: dates without an order count from then. */
  const [openedAt, setOpenedAt] = useState(0);
  const [opening, setOpening] = useState<number | null>(null);

  const purchaseTarget: PaymentTarget | null =
    selected && region !== null ? { itemID: selected.id, domain: region, modify } : null;
  const renewTarget: PaymentTarget | null =
    order && region !== null ? { itemID: order.itemId, domain: region, modify: false } : null;
  const purchasePay = usePayment(dialog === 'purchase', purchaseAllowed, purchaseTarget);
  const renewPay = usePayment(dialog === 'renew', renewPriceCent > 0, renewTarget);

  const closeAll = () => {
    setDialog('none');
    setRisk(null);
  };

  const goRecharge = () => {
    closeAll();
    analytics.event('wallet_recharge_click', { source: 'storage_plan' });
    void navigate('/recharge');
  };

  const afterSuccess = async () => {
    closeAll();
    void walletStore.getState().refresh(true);
    await useSession.getState().refresh();
    await query.refetch();
  };

  const chooseRegion = (value: string) => {
    const domain = Number(value);
    const entry = regions.find((r) => r.domain === domain);
    if (!entry) return;
    if (entry.opened) setChosen(domain);
    else setOpening(domain);
  };

  const openRegion = async () => {
    if (opening === null) return;
    const domain = opening;
    setPaying(true);
    const opened = await openUserRegion(domain, { name: 'storage-plan.open-region', fallback: '区域开通失败', showText: true });
    setPaying(false);
    if (opened === 'failed') return;
    setOpening(null);
    if (opened === 'stale') {
      toast.error('区域已开通，请刷新后重试');
      return;
    }
    setChosen(domain);
    toast.success('区域开通成功');
  };

  /** A balance payment: a purchase or a renewal, at the price the dialog shows. */
  const payWithBalance = async (kind: 'purchase' | 'renew') => {
    if (region === null || paying) return;
    let options: { itemID: number; domain: number; modify: boolean; expectedPriceCent: number };
    if (kind === 'purchase') {
      if (!selected) return;
      if (shownPriceCent('balance', null, selected.payCent) === null) {
        toast.error('请先确认费用后再支付');
        return;
      }
      options = { itemID: selected.id, domain: region, modify, expectedPriceCent: selected.payCent };
      analytics.event('storage_plan_purchase', {
        item_id: selected.id,
        domain: region,
        modify,
        expected_price_cent: selected.payCent,
        payment_method: 'balance',
      });
    } else {
      if (!order) return;
      const check = checkRenewal(order, nowMs());
      if (!check.ok) {
        toast.error(check.message);
        return;
      }
      options = { itemID: order.itemId, domain: region, modify: false, expectedPriceCent: check.expectedPriceCent };
      analytics.event('storage_plan_renew', {
        item_id: order.itemId,
        domain: region,
        expected_price_cent: check.expectedPriceCent,
        payment_method: 'balance',
      });
    }
    setPaying(true);
    try {
      await purchase(options);
      toast.success(kind === 'renew' ? '网盘续费成功！' : modify ? '网盘更换套餐成功！' : '扩容网盘成功！');
      await afterSuccess();
    } catch (err) {
      const code = failedServerCode(err);
      const rule = planFailure(`storage-plan.${kind}`, kind === 'renew' ? '网盘续费失败' : '网盘套餐操作失败');
      if (code === 46) logFailure(rule.name, err);
      else reportFailure(rule, err);
      if (code === 46) goRecharge();
      else if (kind === 'renew' && code === 139) closeAll();
    } finally {
      setPaying(false);
    }
  };

  /** A bonus-credit payment; a quote that asks for it first opens the risk dialog. */
  const payWithBonus = async (kind: 'purchase' | 'renew', riskConfirmed = false) => {
    const payment = kind === 'purchase' ? purchasePay : renewPay;
    const target = kind === 'purchase' ? purchaseTarget : renewTarget;
    if (!target || paying) return;
    const quote = payment.quote;
    // Bonus credit pays only the amount of a quote the dialog showed.
    const price = shownPriceCent('bonus', quote, 0);
    if (!quote || price === null) return;
    if (quote.hourlyNodeRiskRequired && !riskConfirmed) {
      setRisk(kind);
      return;
    }
    setRisk(null);
    analytics.event(kind === 'purchase' ? 'storage_plan_purchase' : 'storage_plan_renew', {
      item_id: target.itemID,
      domain: target.domain,
      ...(kind === 'purchase' ? { modify: target.modify } : {}),
      expected_price_cent: price,
      payment_method: 'money_bonus',
    });
    setPaying(true);
    try {
      const result = await purchaseWithBonus({
        ...target,
        checkPrice: true,
        expectedPriceCent: price,
        riskPromptShown: riskConfirmed,
        riskConfirmed,
      });
      if (result.status === 1) {
        toast.success(kind === 'renew' ? '网盘续费成功！' : modify ? '网盘更换套餐成功！' : '扩容网盘成功！');
        await afterSuccess();
      } else if (result.status === 2) {
        payment.requote();
        toast.error('Pellix不足，请切换为余额支付。');
      } else if (result.status === 3) {
        setRisk(kind);
      } else {
        payment.requote();
        toast.error('Pellix支付失败，请稍后重试。');
      }
    } catch (err) {
      reportFailure(planFailure(`storage-plan.${kind}-bonus`, 'Pellix支付失败，请稍后重试。'), err);
    } finally {
      setPaying(false);
    }
  };

  const pay = (kind: 'purchase' | 'renew', payment: PaymentState) =>
    payment.method === 'bonus' ? payWithBonus(kind) : payWithBalance(kind);

  const startRenewal = () => {
    if (!order) return;
    const check = checkRenewal(order, nowMs());
    if (!check.ok) {
      toast.error(check.message);
      return;
    }
    renewPay.reset(renewPriceCent > 0);
    setOpenedAt(nowMs());
    setDialog('renew');
  };

  const switchAutoRenewal = async () => {
    if (!order || region === null) return;
    const enabled = !order.autoRenewal;
    analytics.event('storage_plan_auto_renewal', { domain: region, enabled });
    setPaying(true);
    try {
      await updateAutoRenewal(region, enabled);
      toast.success(`${enabled ? '开启' : '关闭'}网盘自动续费成功！`);
      await afterSuccess();
    } catch (err) {
      reportFailure({ name: 'storage-plan.auto-renewal', fallback: '更新网盘自动续费失败', showText: true }, err);
    } finally {
      setPaying(false);
    }
  };

  const purchaseAmount = shownPriceCent(purchasePay.method, purchasePay.quote, selected?.payCent ?? 0);
  const renewAmount = shownPriceCent(renewPay.method, renewPay.quote, renewPriceCent);
  const purchaseBalanceShort = balance !== null && balance < (selected?.payCent ?? 0);
  const renewBalanceShort = balance !== null && balance < renewPriceCent;

  return {
    navigate,
    dialog,
    setDialog,
    risk,
    setRisk,
    paying,
    openedAt,
    setOpenedAt,
    opening,
    setOpening,
    purchasePay,
    renewPay,
    closeAll,
    goRecharge,
    chooseRegion,
    openRegion,
    payWithBonus,
    pay,
    startRenewal,
    switchAutoRenewal,
    purchaseAmount,
    renewAmount,
    purchaseBalanceShort,
    renewBalanceShort,
  };
}

export type StoragePlanSubmit = ReturnType<typeof useStoragePlanSubmit>;
