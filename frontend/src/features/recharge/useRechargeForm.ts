/** The recharge view's choices: the amount, the payment method and the terms agreed, with the amount read in cents. */
import { useState } from 'react';
import { AMOUNT_MESSAGE, amountCents, type PayMethod } from './rules';

export const METHODS: Array<{ id: PayMethod; title: string; text: string; mark?: string }> = [
  { id: 'alipay', title: '支付宝支付', text: '支持支付宝 App 或扫码支付', mark: '推荐' },
  { id: 'unionpay', title: '银联 / 云闪付', text: '支持云闪付及各大银行 App 扫码支付' },
];

export function useRechargeForm() {
  const [amount, setAmount] = useState('100');
  const [method, setMethod] = useState<PayMethod>('alipay');
  const [agreed, setAgreed] = useState(false);

  const cents = amountCents(amount);
  const amountError = amount.trim() !== '' && cents === null ? AMOUNT_MESSAGE : undefined;

  return { amount, setAmount, method, setMethod, agreed, setAgreed, cents, amountError };
}

export type RechargeForm = ReturnType<typeof useRechargeForm>;
