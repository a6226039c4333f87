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
    { name: 'a blank desc gives way to description', bill: { subType: 99, desc: ' ', description: '人工调整' }, note: '人工调整' },
    { name: 'info text is the last fallback', bill: { subType: 99, info: '备注' }, note: '备注' },
    { name: 'detail block names read without regard to case', bill: { subType: 17, Info: { storageinfo: { CapacityMB: 51200 } } }, note: '网盘扩容：网盘套餐（50G）' },
    { name: 'an empty detail block keeps the description', bill: { subType: 6, desc: '续费', Info: { StorageInfo: {} } }, note: '续费' },
    { name: 'team purchase of bonus credit', bill: { subType: 2, Info: { GroupBonusPurchaseInfo: { groupName: '视觉组', amount: 5_000_000 } } }, note: '团队采购/派发Pellix：《视觉组》（50颗Pellix）' },
    { name: 'course time cards', bill: { subType: 23, Info: { GroupBonusPurchaseInfo: { bonusType: 2, amount: 36_000 } } }, note: '课程采购/派发时长卡：（10卡时时长卡）' },
    { name: 'group purchase without name or amount', bill: { subType: 2, Info: { GroupBonusPurchaseInfo: { bonusType: 1 } } }, note: '团队采购/派发Pellix' },
    { name: 'student plan with models and hours', bill: { subType: 3, Info: { StudentPurchaseInfo: { gpuModels: ['RTX 4090', 'A100'], hours: 100 } } }, note: '购买学生套餐（RTX 4090,A100/100卡时）' },
    { name: 'student plan without hours', bill: { subType: 3, Info: { StudentPurchaseInfo: { gpuModels: ['RTX 4090'] } } }, note: '购买学生套餐' },
    { name: 'points transfer', bill: { subType: 1, Info: { TransferInfo: { points: 30 } } }, note: '兑换30个国际站Points' },
    { name: 'team renewal', bill: { subType: 21, Info: { GroupInfo: { name: '视觉组', capacityMB: 1_048_576 } } }, note: '团队续费：视觉组（1024G）' },
    { name: 'a corporate transfer shows the operation text', bill: { subType: 10, desc: '充值', Info: { OperationInfo: { info: '对公打款 #88' } } }, note: '对公打款 #88' },
    { name: 'bonus credit bought on the user\'s behalf', bill: { subType: 26, Info: { PurchaseInfo: { amount: 10_000_000, percent: 85 } } }, note: 'Pellix后台代采购扣款（100 颗，8.5 折）' },
    { name: 'model tokens bought on the user\'s behalf', bill: { subType: 27, Info: { PurchaseInfo: { amount: 40 } } }, note: 'Tamsel后台代采购扣款（40 颗）' },
    { name: 'cancelled model-token purchase without a reason', bill: { subType: 33 }, note: '取消Tamsel采购：撤销' },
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
    {
      name: 'a team hands out bonus credit',
      bonus: { type: 2, subType: 10, originalAmount: -100000, Info: { GroupInfo: { name: '视觉组' }, UserInfo: { name: '小王' } } },
      row: { item: '消费', note: '团队《视觉组》派发Pellix（派发对象：小王）' },
    },
    {
      name: 'a course takes bonus credit back',
      bonus: { type: 2, subType: 13, Info: { GroupInfo: { name: '深度学习' } } },
      row: { note: '课程《深度学习》Pellix被回收' },
    },
    {
      name: 'bonus credit from a course',
      bonus: { type: 2, subType: 8, Info: { groupinfo: { name: '深度学习' } } },
      row: { item: '充值', note: '获得课程《深度学习》Pellix' },
    },
    {
      name: 'an instance paid with bonus credit',
      bonus: { type: 2, subType: 15, Info: { NodeInfo: { displayID: 'ins-demo01' } } },
      row: { note: '抵扣实例ins-demo01费用' },
    },
    {
      name: 'a voided grant names its bonus ID and reason',
      bonus: { type: 8, subType: 18, sourceType: 1, bonusID: 42, reason: '过期' },
      row: { number: '42', item: '作废', note: '42Pellix作废：过期' },
    },
    {
      name: 'from a redeem code',
      bonus: { type: 1, id: 5, subType: 22 },
      row: { item: '兑换码', note: '来自兑换码' },
    },
    {
      name: 'from an activity',
      bonus: { type: 1, id: 6, subType: 21, Info: { ActivityInfo: { name: '新年活动' } } },
      row: { note: '来自活动：新年活动' },
    },
    {
      name: 'a storage renewal paid with bonus credit',
      bonus: { type: 2, subType: 27, Info: { StorageInfo: { subType: 6, capacityMB: 102400 } } },
      row: { item: '网盘套餐', note: '网盘续费：网盘套餐（100G）｜Pellix支付' },
    },
    {
      name: 'a storage payment without details',
      bonus: { type: 2, subType: 27 },
      row: { note: '个人网盘Pellix扣减' },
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
