import { describe, expect, it } from 'vitest';
import { decodeBill, decodeBonus } from './api';
import { billDeduction, billItem, billMachine, billNote, bonusRow, duration, signedMoney, tokenRow, usedTime } from './rows';

describe('bill rows', () => {
  it.each([
    { name: 'a text type name wins', bill: { typeStr: '充值', subType: 8 }, item: '充值' },
    { name: 'a number as text falls back to the sub-type name', bill: { typeStr: '12', subType: 12 }, item: '合作赠送' },
    { name: 'no sub-type name falls back to the type name', bill: { typeStr: '', subType: 0, type: 2 }, item: '按时租用' },
    { name: 'nothing known', bill: { typeStr: ' ', subType: 99, type: 99 }, item: '消费记录' },
  ])('项目: $name', ({ bill, item }) => {
    expect(billItem(decodeBill(bill))).toBe(item);
  });

  it.each([
    { name: 'positive', cents: 20000, text: '+¥200.00' },
    { name: 'negative', cents: -230, text: '-¥2.30' },
    { name: 'zero', cents: 0, text: '¥0.00' },
    { name: 'none', cents: null, text: '-' },
  ])('费用: $name', ({ cents, text }) => {
    expect(signedMoney(cents)).toBe(text);
  });

  it.each([
    { name: 'an hour', seconds: 3600, text: '1小时' },
    { name: 'a day, two hours and 30.5 minutes rounds up', seconds: 86400 + 7200 + 1830, text: '1天2小时31分钟' },
    { name: 'minutes stop at 59', seconds: 3599.5, text: '59分钟' },
    { name: 'unknown', seconds: null, text: '-' },
  ])('使用时长: $name', ({ seconds, text }) => {
    expect(duration(seconds)).toBe(text);
  });

  it('an instance bill: deductions, machine, used time', () => {
    const bill = decodeBill({
      type: 2,
      amount: -230,
      displayID: 'ins-demo01',
      Info: {
        BillingInfo: {
          usedTimeSec: 5400,
          totalBonus: { timeSec: -3600, moneyCent: -120 },
          couponAmountYuan: 2,
          gpuName: 'NVIDIA GeForce RTX 4090',
          gpuCount: 2,
        },
      },
    });
    expect(billDeduction(bill)).toBe('时长卡抵扣1小时，Pellix抵扣¥1.20，优惠券抵扣¥2.00');
    expect(billMachine(bill)).toBe('RTX 4090 x 2');
    expect(usedTime(bill, 0)).toBe('1小时30分钟');
  });

  it.each([
    { name: 'Tesla and -PCIE-40GB removed', gpu: 'NVIDIA Tesla A100-PCIE-40GB', machine: 'A100' },
    { name: 'a CPU name without (R) and clock', cpu: 'Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz', machine: 'Intel Xeon Gold 6248 CPU' },
  ])('主机型号: $name', ({ gpu, cpu, machine }) => {
    expect(billMachine(decodeBill({ Info: { BillingInfo: { gpuName: gpu, cpuName: cpu } } }))).toBe(machine);
  });

  it.each([
    { name: 'hourly compensation', bill: { subType: 37, displayID: 'ins-1' }, note: '按时实例ins-1补偿' },
    { name: 'packaged refund', bill: { subType: 48, displayID: 'ins-2' }, note: '包时实例ins-2退款' },
    { name: 'personal drive refund', bill: { subType: 49 }, note: '个人网盘退款' },
    { name: 'storage change paid with bonus credit', bill: { subType: 18, Info: { StorageInfo: { capacityMB: 102400, paymentSource: 2 } } }, note: '网盘更换套餐：网盘套餐（100G）｜Pellix支付' },
    { name: 'storage without details keeps the description', bill: { subType: 17, desc: '网盘套餐' }, note: '网盘套餐' },
    { name: 'unknown sub-type without text', bill: { subType: 99 }, note: '-' },
  ])('说明: $name', ({ bill, note }) => {
    expect(billNote(decodeBill(bill))).toBe(note);
  });
});

describe('bonus rows', () => {
  it.each([
    {
      name: 'an activity gift',
      bonus: { id: 1, type: 1, subType: 2, originalAmount: 500000 },
      row: { number: '1', item: '赠送', amount: '5.00', note: '活动赠送' },
    },
    {
      name: 'a customer-service refund with its reason',
      bonus: { id: 2, type: 1, subType: 16, sourceType: 15, originalAmount: 100000, reason: '重复扣费' },
      row: { number: '2', item: '退款', amount: '1.00', note: '客服退款Pellix：重复扣费' },
    },
    {
      name: 'type 3 shows the bonus ID',
      bonus: { id: 9, bonusID: 77, type: 3, subType: 17, amount: -250000, desc: '违规' },
      row: { number: '77', item: '消费', amount: '-2.50', note: '后台扣除：违规' },
    },
    {
      name: 'unknown kind, no number',
      bonus: { id: 0, type: 5, subType: 99 },
      row: { number: '-', item: 'Pellix变动', amount: '0.00', note: '-' },
    },
  ])('$name', ({ bonus, row }) => {
    expect(bonusRow(decodeBonus(bonus))).toMatchObject(row);
  });
});

describe('model-token rows', () => {
  it.each([
    { name: 'purchase', bill: { subType: 27, type: 7, Info: { PurchaseInfo: { amount: 50 } } }, row: { item: '采购Tamsel', quota: '50 颗', note: '余额购买Tamsel' } },
    { name: 'purchase returned', bill: { subType: 27, type: 11 }, row: { item: 'Tamsel充值退回', note: '采购失败，余额已退回' } },
    { name: 'team purchase', bill: { subType: 60, amount: -1250, Info: { GroupInfo: { name: '视觉组' } } }, row: { item: '团队Tamsel采购', quota: '13 颗', note: '采购后进入团队可用额度：视觉组' } },
    { name: 'moved to a team', bill: { subType: 61, amount: -500 }, row: { item: '转入团队', quota: '5 颗', note: '转入团队' } },
  ])('$name', ({ bill, row }) => {
    expect(tokenRow(decodeBill(bill))).toMatchObject(row);
  });
});
