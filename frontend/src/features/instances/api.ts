/**
 * The instance pages' reads and writes: each bound call decoded once into
 * what the components show.
 */
import { InstanceService } from '../../bindings';
import { buildSettings } from '../../config';
import type { CallOptions } from '../../runtime/transport';
import { deriveInstance, flatten, list, num, obj, readInstancePage, type InstancePage, type InstanceRecord, type Json } from './record';

const nowSec = () => Math.floor(Date.now() / 1000);
const deriveOptions = (previousQuickSave?: boolean) => ({ nowSec: nowSec(), machineIdSalt: buildSettings.machineIdSalt, previousQuickSave });

export const PAGE_SIZE = 20;

/** The list's `supportQuickSave` per instance, kept for detail replies that leave it out. */
const quickSaveById = new Map<number, boolean>();

export async function readInstances(
  query: { page: number; keywords: string; statuses: string },
  options: CallOptions,
): Promise<InstancePage> {
  const reply = await InstanceService.ListInstances.withOptions(options, { ...query, perPage: PAGE_SIZE });
  const page = readInstancePage(reply, deriveOptions());
  for (const r of page.records) if (r.entry.supportQuickSave !== undefined) quickSaveById.set(r.id, r.supportQuickSave);
  return page;
}

export async function readInstance(id: number, options: CallOptions): Promise<InstanceRecord> {
  const reply = await InstanceService.GetInstance.withOptions(options, id);
  const record = deriveInstance(reply, deriveOptions(quickSaveById.get(id)));
  if (record.id !== id) throw new Error('实例信息与当前页面不一致，请刷新后重试');
  if (record.entry.supportQuickSave !== undefined) quickSaveById.set(id, record.supportQuickSave);
  return record;
}

export interface MonitorSummary {
  displayID: string;
  running: boolean;
  chartTypes: number[];
  cpuName: string;
  cpuCount: number;
  diskGB: number;
  gpuName: string;
  gpuCount: number;
  npuName: string;
  npuCount: number;
  memoryGB: number;
  usage: Json;
}

export async function readMonitor(displayID: string, options: CallOptions): Promise<MonitorSummary> {
  const m = flatten(await InstanceService.GetMonitor.withOptions(options, displayID));
  const hw = obj(m.hardware ?? m);
  const machine = obj(hw.machine ?? hw);
  const gpu = obj(hw.gpu);
  const npu = obj(hw.npu);
  return {
    displayID: String(m.displayID ?? displayID),
    running: m.status === undefined || num(m.status) === 2,
    chartTypes: list(m.chartType).map(num).filter((t) => t > 0),
    cpuName: String(machine.cpuName ?? ''),
    cpuCount: list(machine.cpuIds).length,
    diskGB: num(machine.diskGB),
    gpuName: String(gpu.name ?? gpu.gpuName ?? ''),
    gpuCount: list(machine.gpuIds ?? hw.gpuIds).length,
    npuName: String(npu.name ?? ''),
    npuCount: list(machine.npuIds ?? hw.npuIds).length,
    memoryGB: Math.ceil(num(machine.ramMB) / 1024),
    usage: obj(m.usageState),
  };
}

export interface BillRow {
  key: string;
  current: boolean;
  start: number;
  end: number;
  amountCent: number;
  durationSec: number;
  timeCardSec: number;
  bonusCent: number;
  couponYuan: number;
}

export async function readBills(displayID: string, options: CallOptions): Promise<BillRow[]> {
  const reply = flatten(await InstanceService.GetBills.withOptions(options, displayID));
  return list(reply.bills ?? reply.list).map((b, i) => {
    const bill = obj(b);
    const bonus = obj(bill.totalBonus);
    const t = (v: unknown) => (typeof v === 'object' && v !== null ? num(obj(v).seconds) : num(v));
    return {
      key: String(bill.id ?? i),
      current: num(bill.type) === 1,
      start: t(bill.startTime ?? bill.createTime ?? bill.billTime),
      end: t(bill.endTime ?? bill.settleTime),
      amountCent: num(bill.amount ?? bill.amountCent),
      durationSec: num(bill.usedTimeSec ?? bill.durationSec),
      timeCardSec: Math.abs(num(bonus.timeSec)),
      bonusCent: Math.abs(num(bonus.moneyCent)),
      couponYuan: Math.abs(num(bill.couponAmountYuan)),
    };
  });
}
