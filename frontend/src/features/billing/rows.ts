/**
 * The billing view's rows: the names of bill and bonus kinds and the text of
 * each column, from the records the service passes on. Pure, table-tested.
 */
import { asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import { formatMoneyCent } from '../../lib/formats';
import { timeOf, type BillRecord, type BonusRecord } from './api';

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

/**
 * One detail block of a record's `Info`, found under any of its names without
 * regard to case; null when absent or empty.
 */
export function detailBlock(details: JsonObject, ...names: string[]): JsonObject | null {
  const wanted = names.map((n) => n.toLowerCase());
  for (const w of wanted) {
    for (const [key, value] of Object.entries(details)) {
      if (key.toLowerCase() === w && isObject(value) && Object.keys(value).length > 0) return value;
    }
  }
  return null;
}

/** A member of a detail block read without regard to case. */
const member = (o: JsonObject, ...keys: string[]): unknown => {
  for (const k of keys) {
    const lower = k.toLowerCase();
    for (const [key, value] of Object.entries(o)) if (key.toLowerCase() === lower && value !== null && value !== undefined) return value;
  }
  return undefined;
};
const memberNum = (o: JsonObject, ...keys: string[]): number | null => {
  const v = member(o, ...keys);
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return numberOrNull(v);
};
const memberText = (o: JsonObject, ...keys: string[]): string => {
  for (const k of keys) {
    const v = member(o, k);
    if (typeof v === 'string' && v.trim() !== '') return v.trim();
  }
  return '';
};
/** Texts given as a list or as one comma-separated text. */
const memberTexts = (o: JsonObject, ...keys: string[]): string[] => {
  const v = member(o, ...keys);
  const list = Array.isArray(v) ? v : typeof v === 'string' ? v.split(/[,，]/) : [];
  return list.filter((x): x is string => typeof x === 'string').map((x) => x.trim()).filter(Boolean);
};
const trimNumber = (n: number): string => String(Number(n.toFixed(2)));

/** The instance-bill detail block: `BillingInfo`, else `HwItemBillInfo`. */
function billingInfo(bill: BillRecord): { info: JsonObject; hwItem: boolean } {
  const billing = detailBlock(bill.details, 'BillingInfo');
  return billing ? { info: billing, hwItem: false } : { info: detailBlock(bill.details, 'HwItemBillInfo') ?? {}, hwItem: true };
}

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
  if (!hwItem) return duration(memberNum(info, 'usedTimeSec'));
  const start = memberNum(info, 'startTime', 'start_time');
  const end = bill.type === 1 ? nowMs / 1000 : memberNum(info, 'endTime', 'end_time');
  if (start !== null && end !== null && end >= start) return duration(end - start);
  return duration(memberNum(info, 'availableSecs'));
}

/** 抵扣 of an instance bill: time card, bonus credit and coupon parts, or "-". */
export function billDeduction(bill: BillRecord): string {
  const { info } = billingInfo(bill);
  const bonus = asObject(member(info, 'totalBonus'));
  const parts: string[] = [];
  const time = memberNum(bonus, 'timeSec');
  if (time) parts.push(`时长卡抵扣${duration(Math.abs(time))}`);
  const money = memberNum(bonus, 'moneyCent');
  if (money) parts.push(`Pellix抵扣${formatMoneyCent(Math.abs(money))}`);
  const coupon = memberNum(info, 'couponAmountYuan');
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
  // A time-card bill names the GPU models its card's conditions allow.
  const conditions = member(info, 'bonusConditions', 'conditions');
  if (Array.isArray(conditions) && conditions.length > 0) {
    const models = conditions.map((c) => (isObject(c) ? memberText(c, 'gpuModel', 'gpuName', 'gpuType') : typeof c === 'string' ? c : ''));
    const named = models.filter(Boolean).map(shortGpuName);
    if (named.length > 0) return named.join(',');
  }
  const gpu = memberText(info, 'gpuName', 'npuName');
  if (gpu) {
    const name = shortGpuName(gpu);
    const count = memberNum(info, 'gpuCount', 'hwQty') ?? 1;
    return count > 1 && !new RegExp(`x\\s*${count}$`).test(name) ? `${name} x ${count}` : name;
  }
  const cpu = memberText(info, 'cpuName');
  return cpu ? shortCpuName(cpu) : '-';
}

const STORAGE_OPS: Record<number, string> = { 6: '网盘续费', 7: '网盘自动续费', 17: '网盘扩容', 18: '网盘更换套餐' };
const TEAM_OPS: Record<number, string> = { 19: '创建团队', 20: '更换团队套餐', 21: '团队续费', 22: '团队自动续费' };
const FIXED_NOTES: Record<number, string> = {
  39: '个人网盘补偿', 49: '个人网盘退款', 40: '团队网盘补偿', 50: '团队网盘退款',
  29: 'Pellix后台代采购取消退款', 31: '网盘套餐续费取消退款', 32: '网盘套餐扩容取消退款',
  60: '团队Tamsel采购', 61: '转入团队',
};


/** 说明 of the compensations and refunds that name an instance: the display ID is shown as a link. */
export function instanceNote(bill: BillRecord): { prefix: string; displayId: string; suffix: string } | null {
  const sub = bill.subType;
  if (![37, 38, 47, 48, 55].includes(sub)) return null;
  const packaged = sub === 38 || sub === 48;
  const refund = sub === 47 || sub === 48;
  return { prefix: packaged ? '包时实例' : '按时实例', displayId: bill.displayId, suffix: refund ? '退款' : '补偿' };
}

function groupPurchaseNote(bill: BillRecord): string | null {
  const info = detailBlock(bill.details, 'GroupBonusPurchaseInfo', 'GroupPurchaseInfo', 'BonusPurchaseInfo');
  if (!info) return null;
  const group = bill.subType === 23 ? '课程' : '团队';
  const timeCard = memberNum(info, 'bonusType', 'type') === 2 || memberNum(info, 'timeSec') !== null;
  const name = memberText(info, 'groupName', 'name', 'courseName');
  const amount = memberNum(info, 'amount', 'timeSec', 'moneyMillicent');
  let text = `${group}采购/派发${timeCard ? '时长卡' : 'Pellix'}`;
  if (name || amount !== null) {
    text += '：';
    if (name) text += `《${name}》`;
    if (amount !== null) text += `（${trimNumber(Math.abs(amount) / (timeCard ? 3600 : 100_000))}${timeCard ? '卡时时长卡' : '颗Pellix'}）`;
  }
  return text;
}

function studentNote(bill: BillRecord): string | null {
  const info = detailBlock(bill.details, 'StudentPurchaseInfo', 'StudentInfo');
  if (!info) return null;
  const hours = memberNum(info, 'hours') ?? ((s) => (s === null ? null : s / 3600))(memberNum(info, 'timeSec'));
  if (hours === null) return '购买学生套餐';
  const models = memberTexts(info, 'gpuModels', 'gpuNames', 'gpuTypes');
  return `购买学生套餐（${models.length > 0 ? `${models.join(',')}/` : ''}${trimNumber(hours)}卡时）`;
}

/** 说明 of a bill of the "其他账单" tab (the instance compensations read from `instanceNote`). */
export function billNote(bill: BillRecord): string {
  const d = bill.details;
  const fallback = bill.description.trim() || '-';
  const sub = bill.subType;
  const forInstance = instanceNote(bill);
  if (forInstance) return `${forInstance.prefix}${forInstance.displayId}${forInstance.suffix}`;
  if (FIXED_NOTES[sub]) return FIXED_NOTES[sub];
  if (sub === 2 || sub === 23) return groupPurchaseNote(bill) ?? fallback;
  if (sub === 3) return studentNote(bill) ?? fallback;
  if (sub === 1) {
    const n = memberNum(detailBlock(d, 'TransferInfo', 'PointsTransferInfo') ?? {}, 'points', 'amount');
    return n !== null ? `兑换${n}个国际站Points` : fallback;
  }
  if (TEAM_OPS[sub]) {
    const group = detailBlock(d, 'GroupInfo', 'TeamInfo');
    if (!group) return fallback;
    const mb = memberNum(group, 'capacityMB', 'volumeCapMB', 'capacity') ?? 0;
    return `${TEAM_OPS[sub]}：${memberText(group, 'name', 'groupName')}（${Math.ceil(mb / 1024)}G）`;
  }
  if (STORAGE_OPS[sub]) {
    const storage = detailBlock(d, 'StorageInfo', 'VolumeInfo');
    if (!storage) return fallback;
    const mb = memberNum(storage, 'capacityMB', 'capacity') ?? 0;
    const bonusPaid = memberNum(storage, 'paymentSource', 'payment_source') === 2;
    return `${STORAGE_OPS[sub]}：网盘套餐（${Math.ceil(mb / 1024)}G）${bonusPaid ? '｜Pellix支付' : ''}`;
  }
  if (sub === 10 || sub === 11 || sub === 16) {
    return memberText(detailBlock(d, 'OperationInfo', 'OperateInfo') ?? {}, 'info') || fallback;
  }
  const purchase = detailBlock(d, 'PurchaseInfo') ?? {};
  if (sub === 26) {
    const n = memberNum(purchase, 'amount') ?? 0;
    return `Pellix后台代采购扣款（${trimNumber(n / 100_000)} 颗，${trimNumber((memberNum(purchase, 'percent', 'discount') ?? 100) / 10)} 折）`;
  }
  if (sub === 27) {
    const n = memberNum(purchase, 'amount');
    return `Tamsel后台代采购扣款${n !== null ? `（${n} 颗）` : ''}`;
  }
  if (sub === 28) {
    const activity = detailBlock(d, 'ActivityInfo', 'RedeemInfo');
    const name = activity ? memberText(activity, 'name', 'activityName', 'subject') : '';
    if (!name) return fallback;
    const deadline = timeOf(member(activity!, 'deadlineTime', 'deadline', 'endTime'));
    return deadline === null ? name : `${name}（${rowTime(deadline)}）`;
  }
  if (sub === 33) return `取消Tamsel采购：${memberText(purchase, 'reason') || '撤销'}`;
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

const GROUP_GIVEN: Record<number, string> = { 7: '团队', 8: '课程' };
const GROUP_MOVES: Record<number, [string, string]> = {
  9: ['课程', '派发'], 10: ['团队', '派发'], 11: ['课程', '回收'], 12: ['团队', '回收'], 13: ['课程', '被回收'], 14: ['团队', '被回收'],
};

/** 说明 of a bonus record, by sub-type; the record's own text when no rule names it. */
function bonusNote(b: BonusRecord, cs: [string, string] | null): string {
  const reason = b.description.trim();
  const withReason = (text: string) => (reason ? `${text}：${reason}` : text);
  const d = b.details;
  const groupName = memberText(detailBlock(d, 'GroupInfo', 'TeamInfo', 'CourseInfo') ?? {}, 'name', 'groupName');
  const userName = memberText(detailBlock(d, 'UserInfo', 'TargetUserInfo') ?? {}, 'name', 'nickname', 'username', 'mobile');
  if (cs) return withReason(cs[1]);
  if (BONUS_NOTES[b.subType] !== undefined) return BONUS_NOTES[b.subType];
  if (GROUP_GIVEN[b.subType]) return `获得${GROUP_GIVEN[b.subType]}《${groupName}》Pellix`;
  const move = GROUP_MOVES[b.subType];
  if (move) {
    const [group, op] = move;
    if (op === '被回收') return `${group}《${groupName}》Pellix被回收`;
    return op === '派发'
      ? `${group}《${groupName}》派发Pellix（派发对象：${userName}）`
      : `${group}《${groupName}》Pellix回收（回收对象：${userName}）`;
  }
  if (b.subType === 15) {
    const node = detailBlock(d, 'NodeInfo', 'InstanceInfo') ?? {};
    return `抵扣实例${memberText(node, 'displayID', 'name')}费用`;
  }
  if (b.subType === 17) return withReason('后台扣除');
  if (b.subType === 18) return b.sourceType === 13 ? '后台撤销Pellix赠送' : `${b.bonusId}Pellix作废${reason ? `：${reason}` : ''}`;
  if (b.subType === 19) {
    const gift = detailBlock(d, 'GiftInfo', 'GrantInfo') ?? {};
    if (member(gift, 'isInternal') === true) return '内部人员使用';
    return member(gift, 'isCustomer') === true ? '客户产品体验赠送' : '产品体验赠送';
  }
  if (b.subType === 20) return withReason('取消Pellix采购');
  if (b.subType === 21 || b.subType === 22) {
    const activity = memberText(detailBlock(d, 'ActivityInfo', 'RedeemInfo') ?? {}, 'name', 'activityName', 'subject');
    return activity ? `来自活动：${activity}` : '来自兑换码';
  }
  if (b.subType === 27) {
    const storage = detailBlock(d, 'StorageInfo', 'VolumeInfo');
    const op = storage ? STORAGE_OPS[memberNum(storage, 'subType', 'operation') ?? 0] : undefined;
    return storage && op
      ? `${op === '网盘自动续费' ? '网盘续费' : op}：网盘套餐（${Math.ceil((memberNum(storage, 'capacityMB', 'capacity') ?? 0) / 1024)}G）｜Pellix支付`
      : '个人网盘Pellix扣减';
  }
  return reason || '-';
}

export function bonusRow(b: BonusRecord): BonusRow {
  const cs = serviceCase(b);
  const idValue = b.type === 1 ? b.id : [3, 8, 9].includes(b.type) ? b.bonusId : 0;
  const gift = detailBlock(b.details, 'GiftInfo', 'GrantInfo') ?? {};
  const adminGift = b.subType === 19 && (member(gift, 'isInternal') === true || member(gift, 'isReissue') === true);
  const item =
    cs?.[0] ??
    (b.subType === 18 && b.sourceType === 13 ? '撤销后台赠送' : adminGift ? '后台赠送' : (BONUS_SUBTYPE_NAMES[b.subType] ?? 'Pellix变动'));
  const storage = detailBlock(b.details, 'StorageInfo', 'VolumeInfo');
  const newDeadline = b.subType === 27 && storage ? timeOf(member(storage, 'newDeadlineTime', 'deadlineTime')) : null;
  return {
    time: rowTime(b.timeMs),
    number: Number.isInteger(idValue) && idValue > 0 ? String(idValue) : '-',
    item,
    amount: ((b.amount ?? 0) / 100_000).toFixed(2),
    deadline: rowTime(newDeadline ?? b.deadlineMs),
    note: bonusNote(b, cs),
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
  const group = memberText(detailBlock(bill.details, 'GroupInfo', 'TeamInfo') ?? {}, 'name', 'groupName');
  switch (bill.subType) {
    case 51:
      return { item: 'Tamsel充值退款', quota: '-', note: desc || '客服退款' };
    case 46:
      return { item: 'Tamsel消费补偿', quota: '-', note: desc || '客服补偿' };
    case 27: {
      if (bill.type === 11) return { item: 'Tamsel充值退回', quota: '-', note: desc || '采购失败，余额已退回' };
      const n = memberNum(detailBlock(bill.details, 'PurchaseInfo') ?? {}, 'amount');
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
