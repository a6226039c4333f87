/**
 * The payment method of a plan dialog: the balance or the bonus credit
 * ("Pellix"), with the bonus quote read while the bonus credit is chosen.
 */
import { useEffect, useRef, useState } from 'react';
import { toast } from '../../lib/notify';
import { logFailure, reportFailure } from '../../lib/action';
import { minimumBonusDiscount, previewBonusPayment, type BonusQuote } from './api';
import { bonusShortNote, bonusWarning, discountNote, millicentYuan } from './rules';
import s from './storagePlan.module.css';

export type PayMethod = 'balance' | 'bonus';

export interface PaymentTarget {
  itemID: number;
  domain: number;
  modify: boolean;
}

export interface PaymentState {
  method: PayMethod;
  quote: BonusQuote | null;
  loading: boolean;
  discountPercent: number | null;
  setMethod(method: PayMethod): void;
  /** Reads the quote again (after a refused payment). */
  requote(): void;
  /** Opening a dialog: the bonus credit preselected when allowed, else the balance. */
  reset(bonusAllowed: boolean): void;
}

/** Paying with the bonus credit while the quote already says it is short: not offered. */
export const bonusShort = (p: Pick<PaymentState, 'method' | 'quote'>): boolean =>
  p.method === 'bonus' && p.quote !== null && !p.quote.sufficient;

const QUOTE_FAILED = '获取Pellix报价失败，请稍后重试。';

/**
 * One payment state per dialog: its opener resets it, the newest quote wins,
 * and the first quote of an opening that is not enough switches to the
 * balance.
 */
export function usePayment(open: boolean, allowed: boolean, target: PaymentTarget | null): PaymentState {
  const [method, setMethod] = useState<PayMethod>('balance');
  const [answer, setAnswer] = useState<{ key: string; quote: BonusQuote | null } | null>(null);
  const [discountPercent, setDiscount] = useState<number | null>(null);
  const [round, setRound] = useState(0);
  const firstQuote = useRef(true);
  const targetKey = target ? `${target.itemID}:${target.domain}:${target.modify}` : '';
  const requestKey = `${targetKey}#${round}`;

  useEffect(() => {
    if (!open || !allowed) return;
    const controller = new AbortController();
    minimumBonusDiscount({ signal: controller.signal }).then(
      (percent) => setDiscount(percent),
      (err: unknown) => logFailure('storage-plan.bonus-discounts', err),
    );
    return () => controller.abort();
  }, [open, allowed]);

  useEffect(() => {
    if (!open || method !== 'bonus' || !target) return;
    const controller = new AbortController();
    previewBonusPayment(target, { signal: controller.signal }).then(
      (q) => {
        if (controller.signal.aborted) return;
        setAnswer({ key: requestKey, quote: q });
        if (!q) {
          setMethod('balance');
          toast.error(QUOTE_FAILED);
          return;
        }
        if (firstQuote.current && !q.sufficient) setMethod('balance');
        firstQuote.current = false;
      },
      (err: unknown) => {
        if (controller.signal.aborted) return;
        setAnswer({ key: requestKey, quote: null });
        setMethod('balance');
        reportFailure({ name: 'storage-plan.bonus-quote', fallback: QUOTE_FAILED, showText: true }, err);
      },
    );
    return () => controller.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the request key names the target
  }, [open, method, requestKey]);

  return {
    method,
    quote: answer?.quote ?? null,
    loading: open && method === 'bonus' && target !== null && answer?.key !== requestKey,
    discountPercent,
    setMethod,
    requote: () => setRound((r) => r + 1),
    reset: (bonusAllowed: boolean) => {
      firstQuote.current = true;
      setAnswer(null);
      setMethod(bonusAllowed ? 'bonus' : 'balance');
      setRound((r) => r + 1);
    },
  };
}

/** The method switch and what the chosen method shows; `balanceShort` under the balance. */
export function PaymentMethod({ payment, balanceShort }: { payment: PaymentState; balanceShort: boolean }) {
  const { method, quote, loading } = payment;
  const note = discountNote(payment.discountPercent);
  const warning = method === 'balance' ? (balanceShort ? '当前余额不足！' : null) : quote ? bonusWarning(quote) : null;
  return (
    <div className={s.payment}>
      <div role="radiogroup" aria-label="支付方式" className={s.methods}>
        <span className={s.rowLabel}>支付方式</span>
        {(['balance', 'bonus'] as const).map((m) => (
          <button
            key={m}
            type="button"
            role="radio"
            aria-checked={method === m}
            className={s.method}
            onClick={() => payment.setMethod(m)}
          >
            {m === 'balance' ? '余额' : 'Pellix'}
          </button>
        ))}
      </div>
      {method === 'bonus' && (
        <div className={s.bonus}>
          {note && <p className={s.note}>{note}</p>}
          <div className={s.row}>
            <span>预计扣减Pellix</span>
            <span>{quote ? `${millicentYuan(quote.estimatedDeductFaceMillicent)}颗` : '--'}</span>
          </div>
          <div className={s.row}>
            <span>当前可抵扣价值</span>
            <span>{quote ? `￥${millicentYuan(quote.availableDeductAmountMillicent)}` : '--'}</span>
          </div>
          <p className={s.note}>Pellix按面值抵扣，1 颗 = 1 元。</p>
          {loading ? (
            <p className={s.note}>正在获取最新报价…</p>
          ) : quote && !quote.sufficient ? (
            <p className={s.note}>{bonusShortNote(quote)}</p>
          ) : quote ? (
            <p className={s.note}>执行时会按最新订单和Pellix余额重新计算；若订单金额已变化，本次支付会被拒绝并需重新确认。</p>
          ) : null}
        </div>
      )}
      {warning && (
        <p className={s.warning} role="alert">
          {warning}
        </p>
      )}
    </div>
  );
}
