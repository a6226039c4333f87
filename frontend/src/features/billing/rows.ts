/**
 * The billing view's rows: the names of bill and bonus kinds and the text of
 * each column, from the records the service passes on. Pure, table-tested.
 */
import { asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import { formatMoneyCent } from '../../lib/formats';
import type { BillRecord, BonusRecord } from './api';

const BILL_SUBTYPE_NAMES: Record<number, string> = {
  1: '国际站Points', 2: '团队Pellix', 3: '学生套餐', 4: '包时转计时',
  6: '网盘套餐', 7: '网盘套餐', 17: '网盘套餐', 18: '网盘套餐',
  8: '主站充值', 9: '主站充值', 10: '对公打款充值', 11: '淘宝充值', 12: '合作赠送', 13: '活动赠送',
  14: '体验金赠送', 15: '内部人员充值', 16: '人工扣款',
  19: '团队套餐', 20: '团队套餐', 21: '团队套餐', 22: '团队套餐',
  23: '课程Pellix/时长卡', 24: '包时租用', 25: '包时租用续费', 26: '采购Pellix', 27: '采购Tamsel',
  28: '采购兑换码', 29: 'Pellix采购取消退款', 30: '包时续费退款', 31: '网盘套餐续费取消退款',
  32: '网盘套餐扩容取消退款', 33: 'Tamsel采购取消退款', 35: '客服退款', 36: '后台撤销对公打款充值',
  37: '补偿', 38: '补偿', 39: '补偿', 40: '补偿', 47: '按时实例消费退款', 48: '包时实例消费退款',
  49: '个人网盘消费退款', 50: '团队网盘/套餐消费退款', 52: '补偿', 53: '客服退款', 54: '退款取消',
  55: '补偿', 56: '补偿取消', 60: '团队Tamsel采购', 61: '转入团队',
};

const BILL_TYPE_NAMES: Record<number, string> = {
  1: '按时租用', 2: '按时租用', 3: '充值', 6: '赠送', 7: '消费', 8: '提现', 10: '消费', 11: '退款',
};

const BONUS_SUBTYPE_NAMES: Record<number, string> = {
  0: '-', 1: '赠送', 2: '赠送', 3: '赠送', 4: '充值', 5: '充值', 6: '补偿', 7: '充值', 8: '充值',
  9: '消费', 10: '消费', 11: '回收', 12: '回收', 13: '消费', 14: '消费', 15: '消费', 16: '充值',
  17: '消费', 18: '作废', 19: '赠送', 20: '采购撤销', 21: '兑换码', 22: '兑换码', 23: '后台赠送',
  27: '网盘套餐', 28: '网盘退款',
};

export const billKindName = (bill: Pick<BillRecord, 'subType' | 'type'>): string | null =>
  BILL_SUBTYPE_NAMES[bill.subType] ?? BILL_TYPE_NAMES[bill.type] ?? null;

/** The zh-CN local date and time, 24-hour; "-" without a time. */
export function rowTime(ms: number | null): string {
  if (ms === null) return '-';
  return new Date(ms).toLocaleString('zh-CN', { hour12: false });
}

/** "+¥1.00", "-¥2.30", "¥0.00"; "-" without an amount. */
export function signedMoney(cents: number | null): string {
  if (cents === null) return '-';
  const plain = formatMoneyCent(Math.abs(cents));
  return cents > 0 ? `+${plain}` : cents < 0 ? `-${plain}` : plain;
}

/** 项目: `typeStr` unless blank or a plain number; else the kind name; else "消费记录". */
export function billItem(bill: BillRecord): string {
  const t = bill.typeStr.trim();
  if (t !== '' && !/^-?\d+(\.\d+)?$/.test(t)) return t;
  return billKindName(bill) ?? '消费记录';
}

export const billSettledTime = (bill: BillRecord) => (bill.type === 1 ? '-' : rowTime(bill.timeMs));
export const billStatus = (bill: BillRecord) => (bill.type === 1 ? '未结算' : '已结算');

const num = (o: JsonObject, ...keys: string[]): number | null => {
  for (const k of keys) {
    const n = numberOrNull(o[k]);
    if (n !== null) return n;
  }
  return null;
};
const txt = (o: JsonObject, ...keys: string[]): string => {
  for (const k of keys) if (typeof o[k] === 'string' && (o[k] as string).trim() !== '') return (o[k] as string).trim();
  return '';
};

/** The instance-bill detail block: `BillingInfo`, else `HwItemBillInfo`. */
const billingInfo = (bill: BillRecord): { info: JsonObject; hwItem: boolean } =>
  isObject(bill.details.BillingInfo)
    ? { info: bill.details.BillingInfo, hwItem: false }
    : { info: asObject(bill.details.HwItemBillInfo), hwItem: true };

/** "{d}天{h}小时{m}分钟" with empty parts left out (minutes rounded up, at most 59); "-" when unknown. */
export function duration(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return '-';
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.min(59, Math.ceil((seconds % 3600) / 60));
  const text = `${days ? `${days}天` : ''}${hours ? `${hours}小时` : ''}${minutes ? `${minutes}分钟` : ''}`;
  return text || '0分钟';
}

/** 使用时长 of an instance bill. */
export function usedTime(bill: BillRecord, nowMs: number): string {
  const { info, hwItem } = billingInfo(bill);
  if (!hwItem) return duration(num(info, 'usedTimeSec'));
  const start = num(info, 'startTime', 'start_time');
  const end = bill.type === 1 ? nowMs / 1000 : num(info, 'endTime', 'end_time');
  if (start !== null && end !== null && end >= start) return duration(end - start);
  return duration(num(info, 'availableSecs'));
}

/** 抵扣 of an instance bill: time card, bonus credit and coupon parts, or "-". */
export function billDeduction(bill: BillRecord): string {
  const { info } = billingInfo(bill);
  const bonus = asObject(info.totalBonus);
  const parts: string[] = [];
  const time = num(bonus, 'timeSec');
  if (time) parts.push(`时长卡抵扣${duration(Math.abs(time))}`);
  const money = num(bonus, 'moneyCent');
  if (money) parts.push(`Pellix抵扣${formatMoneyCent(Math.abs(money))}`);
  const coupon = num(info, 'couponAmountYuan');
  if (coupon) parts.push(`优惠券抵扣¥${Math.abs(coupon).toFixed(2)}`);
  return parts.length > 0 ? parts.join('，') : '-';
}

/** A GPU name as the rental page shows it: without NVIDIA/GeForce, -PCIE, -{n}GB and Tesla. */
export function shortGpuName(name: string): string {
  return name
    .replace(/NVIDIA(\s+GeForce)?/gi, ' ')
    .replace(/-PCIE/gi, ' ')
    .replace(/-\d+GB/gi, ' ')
    .replace(/\bTesla\b/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

/** A CPU name without (R) and without the clock speed from the "@" on. */
export const shortCpuName = (name: string): string =>
  name.replace(/\(R\)/gi, '').replace(/@.*$/, '').replace(/\s+/g, ' ').trim();

/** 主机型号 of an instance bill. */
export function billMachine(bill: BillRecord): string {
  const { info } = billingInfo(bill);
  const gpu = txt(info, 'gpuName', 'GPUName', 'npuName');
  if (gpu) {
    const name = shortGpuName(gpu);
    const count = num(info, 'gpuCount', 'hwQty') ?? 1;
    return count > 1 && !new RegExp(`x\\s*${count}$`).test(name) ? `${name} x ${count}` : name;
  }
  const cpu = txt(info, 'cpuName', 'CPUName');
  return cpu ? shortCpuName(cpu) : '-';
}

const STORAGE_OPS: Record<number, string> = { 6: '网盘续费', 7: '网盘自动续费', 17: '网盘扩容', 18: '网盘更换套餐' };
const TEAM_OPS: Record<number, string> = { 19: '创建团队', 20: '更换团队套餐', 21: '团队续费', 22: '团队自动续费' };
const FIXED_NOTES: Record<number, string> = {
  39: '个人网盘补偿', 49: '个人网盘退款', 40: '团队网盘补偿', 50: '团队网盘退款',
  29: 'Pellix后台代采购取消退款', 31: '网盘套餐续费取消退款', 32: '网盘套餐扩容取消退款',
  60: '团队Tamsel采购', 61: '转入团队',
};

/** 说明 of a bill of the "其他账单" tab. */
export function billNote(bill: BillRecord): string {
  const d = bill.details;
  const fallback = bill.description.trim() || '-';
  const sub = bill.subType;
  if ([37, 38, 47, 48, 55].includes(sub)) {
    const packaged = sub === 38 || sub === 48;
    const refund = sub === 47 || sub === 48;
    return `${packaged ? '包时实例' : '按时实例'}${bill.displayId}${refund ? '退款' : '补偿'}`;
  }
  if (FIXED_NOTES[sub]) return FIXED_NOTES[sub];
  if (STORAGE_OPS[sub]) {
    const storage = asObject(d.StorageInfo ?? d.storageInfo);
    if (Object.keys(storage).length === 0) return fallback;
    const mb = num(storage, 'capacityMB', 'capacity') ?? 0;
    const bonusPaid = num(storage, 'paymentSource', 'payment_source') === 2;
    return `${STORAGE_OPS[sub]}：网盘套餐（${Math.ceil(mb / 1024)}G）${bonusPaid ? '｜Pellix支付' : ''}`;
  }
  if (TEAM_OPS[sub]) {
    const group = asObject(d.GroupInfo ?? d.groupInfo);
    if (Object.keys(group).length === 0) return fallback;
    return `${TEAM_OPS[sub]}：${txt(group, 'name')}（${Math.ceil((num(group, 'capacityMB', 'volumeCapMB') ?? 0) / 1024)}G）`;
  }
  if (sub === 26) {
    const info = asObject(d.PurchaseInfo ?? d.purchaseInfo);
    return `Pellix后台代采购扣款（${(num(info, 'amount') ?? 0) / 100_000} 颗，${(num(info, 'percent') ?? 100) / 10} 折）`;
  }
  if (sub === 27) {
    const n = num(asObject(d.PurchaseInfo ?? d.purchaseInfo), 'amount');
    return `Tamsel后台代采购扣款${n !== null ? `（${n} 颗）` : ''}`;
  }
  if (sub === 33) return `取消Tamsel采购：${txt(asObject(d.PurchaseInfo ?? d.purchaseInfo), 'reason') || '撤销'}`;
  if (sub === 1) {
    const n = num(asObject(d.TransferInfo ?? d.transferInfo), 'points', 'amount');
    if (n !== null) return `兑换${n}个国际站Points`;
  }
  return fallback;
}

export interface BonusRow {
  time: string;
  number: string;
  item: string;
  amount: string;
  deadline: string;
  note: string;
}

/** The customer-service cases by type, sub-type and source: [项目, 说明]. */
function serviceCase(b: BonusRecord): [string, string] | null {
  if (b.type === 8 && b.subType === 18 && b.sourceType === 15) return ['退款撤销', '取消客服退款Pellix'];
  if (b.type === 1 && b.subType === 16 && b.sourceType === 15) return ['退款', '客服退款Pellix'];
  if (b.type === 1 && b.subType === 16 && b.sourceType === 9) return ['补偿', '客服补偿Pellix'];
  if (b.type === 8 && b.subType === 18 && b.sourceType === 9) return ['取消补偿', '取消客服补偿Pellix'];
  return null;
}

const BONUS_NOTES: Record<number, string> = {
  0: '-', 1: '绑定微信账号', 2: '活动赠送', 3: '邀请返利赠送', 4: '采购Pellix', 5: '后台派发Pellix',
  6: '补偿Pellix', 23: '内部人员使用', 28: '网盘退款Pellix回补',
};

export function bonusRow(b: BonusRecord): BonusRow {
  const withReason = (text: string) => (b.description.trim() ? `${text}：${b.description.trim()}` : text);
  const cs = serviceCase(b);
  const idValue = b.type === 1 ? b.id : [3, 8, 9].includes(b.type) ? b.bonusId : 0;
  let item = cs?.[0] ?? (b.subType === 18 && b.sourceType === 13 ? '撤销后台赠送' : (BONUS_SUBTYPE_NAMES[b.subType] ?? 'Pellix变动'));
  if (!cs && b.subType === 19) item = '后台赠送';
  let note: string;
  if (cs) note = withReason(cs[1]);
  else if (BONUS_NOTES[b.subType] !== undefined) note = BONUS_NOTES[b.subType];
  else if (b.subType === 17) note = withReason('后台扣除');
  else if (b.subType === 18) note = b.sourceType === 13 ? '后台撤销Pellix赠送' : `${b.bonusId}Pellix作废${b.description ? `：${b.description}` : ''}`;
  else if (b.subType === 20) note = withReason('取消Pellix采购');
  else if (b.subType === 27) {
    const storage = asObject(b.details.StorageInfo ?? b.details.storageInfo);
    const op = STORAGE_OPS[num(storage, 'subType', 'operation') ?? 0];
    note = op && Object.keys(storage).length > 0
      ? `${op === '网盘自动续费' ? '网盘续费' : op}：网盘套餐（${Math.ceil((num(storage, 'capacityMB') ?? 0) / 1024)}G）｜Pellix支付`
      : '个人网盘Pellix扣减';
  } else note = b.description.trim() || '-';
  return {
    time: rowTime(b.timeMs),
    number: Number.isInteger(idValue) && idValue > 0 ? String(idValue) : '-',
    item,
    amount: ((b.amount ?? 0) / 100_000).toFixed(2),
    deadline: rowTime(b.deadlineMs),
    note,
  };
}

export interface TokenRow {
  item: string;
  quota: string;
  note: string;
}

/** 项目, 额度 and 说明 of a model-token bill. */
export function tokenRow(bill: BillRecord): TokenRow {
  const desc = bill.description.trim();
  const kind = billKindName(bill) ?? '消费记录';
  const teamQuota = bill.amountCent === null ? '-' : `${Math.round(Math.abs(bill.amountCent) / 100)} 颗`;
  const group = txt(asObject(bill.details.GroupInfo ?? bill.details.groupInfo), 'name');
  switch (bill.subType) {
    case 51:
      return { item: 'Tamsel充值退款', quota: '-', note: desc || '客服退款' };
    case 46:
      return { item: 'Tamsel消费补偿', quota: '-', note: desc || '客服补偿' };
    case 27: {
      if (bill.type === 11) return { item: 'Tamsel充值退回', quota: '-', note: desc || '采购失败，余额已退回' };
      const n = num(asObject(bill.details.PurchaseInfo ?? bill.details.purchaseInfo), 'amount');
      return { item: '采购Tamsel', quota: n === null ? '-' : `${n} 颗`, note: desc || '余额购买Tamsel' };
    }
    case 60:
      return { item: '团队Tamsel采购', quota: teamQuota, note: `采购后进入团队可用额度${group ? `：${group}` : ''}` };
    case 61:
      return { item: '转入团队', quota: teamQuota, note: group ? `转入团队「${group}」` : '转入团队' };
    default:
      return { item: kind, quota: '-', note: desc || '-' };
  }
}
