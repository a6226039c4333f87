/** Paying in from the recharge view: the checks in front of an order, the order sent, the alipay binding it may ask for, the payment shown with its reads and countdown, and the manual check. */
import { useEffect, useRef, useState } from 'react';
import { toast } from '../../lib/notify';
import { logFailure } from '../../lib/action';
import { analytics } from '../../shared/services';
import { buildSettings } from '../../config';
import { codedErrorOf, isQuiet, serverCode, userMessage } from '../../lib/failure';
import { walletStore } from '../../stores/wallet';
import { createRechargeOrder, getRechargeOrder, type RechargeOrder } from './api';
import { AMOUNT_MESSAGE, orderState, PAY_TYPE, paymentQr, POLL_MS, type PayMethod } from './rules';
import type { RechargeForm } from './useRechargeForm';

export const APP_ID = buildSettings.alipayMiniProgramId;
const CREATE_FAILED = '充值失败，请稍后重试';
/** Texts of the service's refusals of a new order. */
const CODE_TEXTS: Record<number, string> = { 7: '暂无该渠道支付权限，请联系客服开通' };

interface Payment {
  code: string;
  cents: number;
  method: PayMethod;
  qr: string;
  remainingSecs: number | null;
  expireMs: number | null;
  expired: boolean;
}

export function useRechargeSubmit(form: RechargeForm) {
  const { agreed, cents, method } = form;
  const [error, setError] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [binding, setBinding] = useState(false);
  const [payment, setPayment] = useState<Payment | null>(null);
  const [checking, setChecking] = useState(false);
  // The payment whose replies still count; a reply for another code or after closing is dropped.
  const current = useRef<string | null>(null);

  useEffect(() => {
    void walletStore.getState().refresh(true);
  }, []);

  const closePayment = () => {
    current.current = null;
    setPayment(null);
  };

  const paid = (order: RechargeOrder) => {
    closePayment();
    void walletStore.getState().refresh(true);
    analytics.event('wallet_recharge_paid', { amount_cent: order.feeCent });
    toast.success('充值已到账');
  };

  /** Applies a read of the order; false when the reply no longer counts. */
  const applyOrder = (code: string, order: RechargeOrder | null): boolean => {
    if (current.current !== code || !order) return false;
    const state = orderState(order);
    if (state === 'paid') {
      paid(order);
      return true;
    }
    setPayment((p) =>
      p && p.code === code
        ? { ...p, remainingSecs: order.remainingSecs, expireMs: order.expireMs ?? p.expireMs, expired: p.expired || state === 'expired' }
        : p,
    );
    return true;
  };

  const paymentCode = payment?.code ?? null;
  useEffect(() => {
    if (paymentCode === null) return;
    const controller = new AbortController();
    const timer = window.setInterval(() => {
      getRechargeOrder(paymentCode, { signal: controller.signal }).then(
        (order) => applyOrder(paymentCode, order),
        (err: unknown) => logFailure('recharge.poll', err),
      );
    }, POLL_MS);
    return () => {
      window.clearInterval(timer);
      controller.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one poller per payment
  }, [paymentCode]);

  const counting = payment !== null && payment.method === 'unionpay' && !payment.expired && (payment.remainingSecs ?? 0) > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = window.setInterval(() => {
      setPayment((p) => (p && p.remainingSecs !== null ? { ...p, remainingSecs: Math.max(0, p.remainingSecs - 1) } : p));
    }, 1000);
    return () => window.clearInterval(timer);
  }, [counting]);

  const submit = async () => {
    if (submitting) return;
    if (!agreed) {
      setError('请先阅读并同意《Quorrel服务条款》。');
      return;
    }
    if (cents === null) {
      setError(AMOUNT_MESSAGE);
      return;
    }
    setError('');
    setSubmitting(true);
    try {
      const created = await createRechargeOrder(cents, PAY_TYPE[method]);
      if (created.code === 36 && method === 'alipay') {
        analytics.event('wallet_recharge_bind_required', { amount_cent: cents });
        setBinding(true);
        return;
      }
      if (created.code !== 0) {
        setError(CODE_TEXTS[created.code] ?? (created.msg.trim() || CREATE_FAILED));
        return;
      }
      if (created.paymentCode === '') {
        setError('支付订单生成失败，请稍后重试');
        return;
      }
      analytics.event('wallet_recharge_submit', { amount_cent: cents, pay_type: PAY_TYPE[method] });
      let order: RechargeOrder | null = null;
      if (method === 'unionpay') order = await getRechargeOrder(created.paymentCode);
      const qr = paymentQr(method, APP_ID, created.paymentCode, order?.payUrl ?? '');
      if (!qr.ok) {
        setError(qr.message);
        return;
      }
      current.current = created.paymentCode;
      setPayment({
        code: created.paymentCode,
        cents,
        method,
        qr: qr.value,
        remainingSecs: order ? order.remainingSecs : null,
        expireMs: order?.expireMs ?? null,
        expired: order ? orderState(order) === 'expired' : false,
      });
    } catch (err) {
      const failure = logFailure('recharge.create', err);
      if (isQuiet(failure)) return;
      const coded = codedErrorOf(err);
      const code = coded ? serverCode(coded.code) : null;
      setError((code !== null && CODE_TEXTS[code]) || userMessage(err, { fallback: CREATE_FAILED, showText: true }));
    } finally {
      setSubmitting(false);
    }
  };

  const check = async () => {
    if (!payment || checking) return;
    const code = payment.code;
    setChecking(true);
    try {
      const order = await getRechargeOrder(code);
      if (!applyOrder(code, order) || !order) return;
      const state = orderState(order);
      if (state === 'expired') toast.error('订单已过期，请返回后重新充值');
      else if (state !== 'paid') toast.info('暂未查询到到账，请完成支付后再试');
    } catch (err) {
      const failure = logFailure('recharge.check', err);
      if (!isQuiet(failure)) toast.error('暂时无法查询订单，请稍后重试');
    } finally {
      setChecking(false);
    }
  };

  return { error, submitting, binding, setBinding, payment, checking, closePayment, submit, check };
}

export type RechargeSubmit = ReturnType<typeof useRechargeSubmit>;
