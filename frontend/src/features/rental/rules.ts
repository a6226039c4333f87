/**
 * The rental page's own rules: reading a pool, the quantity a user may rent,
 * the prices shown and sent for each billing mode, and the affordable hours.
 * Pure, table-tested.
 */
import { asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';

export type BillingMode = 'hourly' | 'daily' | 'weekly' | 'monthly';
export type ComputeScope = 'gpu' | 'cpu';

export const MODES: Record<BillingMode, { label: string; hours: number; paymentType: number; factor: number }> = {
  hourly: { label: '按时计费', hours: 1, paymentType: 0, factor: 1 },
  daily: { label: '按日计费', hours: 24, paymentType: 5, factor: 0.9 },
  weekly: { label: '按周计费', hours: 168, paymentType: 3, factor: 0.8 },
  monthly: { label: '按月计费', hours: 720, paymentType: 1, factor: 0.7 },
};
export const MODE_ORDER: BillingMode[] = ['hourly', 'monthly', 'weekly', 'daily'];

export const SCOPES: Record<ComputeScope, { label: string; category: number; empty: string; description: string }> = {
  gpu: { label: 'GPU', category: 0, empty: '暂无可用 GPU 算力资源', description: '按 GPU 资源类型浏览可用资源，选择后即可完成实例租用。' },
  cpu: { label: 'CPU', category: 1, empty: '暂无可用 CPU 算力资源', description: '按 CPU 资源类型浏览可用资源，选择后即可完成实例租用。' },
};

export const MAX_PORTS = 12;
export const DEFAULT_COMMAND = '#!/bin/bash\n';
const GIB = 1_073_741_824;
/** Far-future deadlines that mean "no deadline". */
const NO_DEADLINE = new Set([2145916800, 2145945600]);

export interface Pool {
  id: string;
  scope: ComputeScope;
  domain: number;
  step: number;
  maxUnits: number;
  memoryGB: number;
  diskGB: number;
  gpuMemoryGB: number;
  cpuCores: number;
  model: string;
  driver: string;
  cudaVersion: string;
  /** Hourly price of one unit in millicents; null when the pool has none ("实时价格"). */
  hourlyMillicent: number | null;
  /** Package price in cents and item ID per packaged mode. */
  packages: Partial<Record<BillingMode, { itemId: number; priceCent: number }>>;
  flags: { beta: boolean; hyper: boolean; snapshots: boolean; thirdParty: boolean; windows: boolean; vnc: boolean; isNew: boolean };
  proprietary: string | null;
  rentableUntilS: number | null;
  /** The region as the pool names it: its number as text, or another key. */
  domainKey: string;
  /** The machines behind the pool with their free units (in the pool's quantity). */
  hosts: Host[];
}

export interface Host {
  name: string;
  free: number;
  cachedImages: number[];
}

const pick = (o: JsonObject, ...keys: string[]): unknown => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null) return o[k];
  return undefined;
};
const num = (o: JsonObject, ...keys: string[]): number | null => {
  const v = pick(o, ...keys);
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return numberOrNull(v);
};
const text = (o: JsonObject, ...keys: string[]): string => {
  const v = pick(o, ...keys);
  return typeof v === 'string' ? v : '';
};
/** The first of the members that holds a positive number, else null. */
const firstPositive = (o: JsonObject, ...keys: string[]): number | null => {
  for (const k of keys) {
    const v = num(o, k);
    if (v !== null && v > 0) return v;
  }
  return null;
};
/** true for true, 1, "1" and "true". */
export const flag = (v: unknown): boolean => v === true || v === 1 || v === '1' || v === 'true';

/** "NVIDIA GeForce RTX 4090" → "RTX 4090"; "Tesla A100-PCIE-40GB" → "A100". */
export function gpuModel(name: string): string {
  return name
    .replace(/NVIDIA(\s+GeForce)?/gi, ' ')
    .replace(/-PCIE/gi, ' ')
    .replace(/-\d+GB/gi, ' ')
    .replace(/\bTesla\b/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

export const cpuModel = (name: string): string => name.replace(/\(R\)/gi, '').replace(/@.*$/, '').replace(/\s+/g, ' ').trim();

const PAYMENT_MODE: Record<number, BillingMode> = { 1: 'monthly', 3: 'weekly', 5: 'daily' };

/** A pool of the rental market, read tolerantly; null without an ID. */
export function decodePool(value: unknown, scope: ComputeScope): Pool | null {
  if (!isObject(value)) return null;
  const id = text(value, 'resource_pool_id', 'resourcePoolId', 'resourcePoolID');
  if (id === '') return null;
  const machine = asObject(value.machine);
  const hardware = asObject(machine.hardware);
  const hwMachine = asObject(hardware.machine);
  const gpu = asObject(pick(machine, 'gpu', 'GPU') ?? pick(hwMachine, 'gpuResourceLimit', 'gpu_resource_limit'));
  const cpuBlock = asObject(pick(machine, 'cpu', 'CPU') ?? pick(hwMachine, 'cpuResourceLimit', 'cpu_resource_limit'));
  const attributes = { ...asObject(machine.attributes), ...asObject(hardware.attributes) };
  const unitTotal = positive(num(asObject(machine.unit), 'total'), 1);
  const cpuIds = Array.isArray(hwMachine.cpuIds) ? hwMachine.cpuIds.length : 0;
  const cpuTotal = positive(num(cpuBlock, 'total'), cpuIds, 1);
  const step = scope === 'cpu' ? Math.max(1, Math.floor(cpuTotal / unitTotal)) : 1;
  const block = scope === 'cpu' ? cpuBlock : gpu;
  const maxUnits = Math.max(0, num(value, 'max_available_units', 'maxAvailableUnits') ?? num(block, 'available') ?? 0);

  const packages: Pool['packages'] = {};
  for (const list of [value.items, machine.items, hardware.items]) {
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      const o = asObject(item);
      const mode = PAYMENT_MODE[num(o, 'paymentType', 'payment_type') ?? 0];
      const prices = Array.isArray(o.prices) ? o.prices : [];
      const last = prices.length > 0 ? num(asObject(prices[prices.length - 1]), 'priceCent', 'price_cent') : null;
      if (mode && last !== null && !packages[mode]) packages[mode] = { itemId: num(o, 'id') ?? 0, priceCent: last };
    }
  }
  // The service prices by the first positive member: a discount of 0 means none, not free.
  const hourly = firstPositive(hardware, 'discountPriceMillicent', 'discount_price_millicent', 'priceMillicent', 'price_millicent');
  const gpuName = text(hwMachine, 'gpuName', 'gpu_name') || text(gpu, 'name');
  const cpuName = text(hwMachine, 'cpuName', 'cpu_name');
  const deadline = num(value, 'rentable_until', 'rentableUntil') ?? num(machine, 'rentableUntil');
  const domainText = pick(value, 'domain');
  const domainKey = typeof domainText === 'string' ? domainText.trim() : String(num(value, 'domain') ?? 0);
  const proprietaryName = text(value, 'proprietary_name', 'proprietaryName');
  return {
    id,
    scope,
    domain: num(value, 'domain') ?? 0,
    step,
    maxUnits,
    memoryGB: Math.ceil((num(hwMachine, 'ramMB', 'ram_mb') ?? 0) / 1024),
    diskGB: num(hwMachine, 'diskGB', 'disk_gb') ?? 0,
    gpuMemoryGB: Math.ceil((num(hwMachine, 'gpuRamMB', 'gpu_ram_mb') ?? 0) / 1024),
    cpuCores: scope === 'cpu' ? step : (cpuIds || num(cpuBlock, 'total') || 0),
    model: scope === 'gpu' ? gpuModel(gpuName) : cpuModel(cpuName) || `${step}vCPU`,
    driver: (text(hwMachine, 'driverVersion', 'driver_version') || '').split('.')[0],
    cudaVersion: text(value, 'cuda_version', 'cudaVersion') || text(hwMachine, 'maxCUDAVer'),
    hourlyMillicent: hourly !== null && hourly > 0 ? hourly : null,
    packages,
    flags: {
      beta: flag(pick(attributes, 'isBetaTest', 'is_beta_test')),
      hyper: flag(pick(attributes, 'isHyperContainer', 'is_hyper_container')),
      snapshots: flag(pick(attributes, 'isSnapEnabled', 'is_snap_enabled')),
      thirdParty: flag(pick(attributes, 'isThirdParty', 'is_third_party')),
      windows: flag(pick(attributes, 'isWinEnabled', 'is_win_enabled')),
      vnc: flag(pick(attributes, 'isXEnabled', 'is_x_enabled')),
      isNew: [value, machine, hardware].some((b) => flag(pick(b, 'isNew', 'is_new'))),
    },
    proprietary: flag(pick(value, 'isProprietary', 'is_proprietary')) ? proprietaryName || '专有资源' : null,
    rentableUntilS: deadline !== null && deadline > 0 && !NO_DEADLINE.has(deadline) ? deadline : null,
    domainKey,
    hosts: decodeHosts(value, machine, maxUnits),
  };
}

/** The first candidate that is 1 or more. */
const positive = (...candidates: Array<number | null>): number => candidates.find((c) => c !== null && c >= 1) ?? 1;

/**
 * The pool's hosts: its `hosts` (or `machines`) list, each with a name, its
 * free units and the images it caches; a pool without such a list is one
 * host with the pool's available units.
 */
function decodeHosts(pool: JsonObject, machine: JsonObject, maxUnits: number): Host[] {
  const list = [pick(pool, 'hosts', 'machines'), pick(machine, 'hosts')].find(Array.isArray) as unknown[] | undefined;
  if (!list) return [{ name: '', free: maxUnits, cachedImages: [] }];
  return list.filter(isObject).map((h) => {
    const cached = pick(h, 'cached_image_ids', 'cachedImageIds', 'cached_images', 'cachedImages');
    return {
      name: text(h, 'host_name', 'hostName', 'hostname', 'name'),
      free: Math.max(0, num(h, 'available_units', 'availableUnits', 'free_units', 'freeUnits', 'available') ?? 0),
      cachedImages: Array.isArray(cached) ? cached.map((c) => (isObject(c) ? num(c, 'id', 'image_id', 'imageId') : num({ c }, 'c'))).filter((n): n is number => n !== null) : [],
    };
  });
}

/**
 * The host an order of this quantity lands on: among hosts with at least the
 * quantity free, the smallest surplus, then one caching the image, then the
 * host name; null when none has room.
 */
export function pickHost(hosts: Host[], quantity: number, imageId: number): Host | null {
  const fits = hosts.filter((h) => h.free >= quantity);
  fits.sort(
    (a, b) =>
      a.free - quantity - (b.free - quantity) ||
      Number(b.cachedImages.includes(imageId)) - Number(a.cachedImages.includes(imageId)) ||
      a.name.localeCompare(b.name),
  );
  return fits[0] ?? null;
}

/** The region filter's order: numeric regions by number first, then the others by label. */
export function sortRegions<T extends { key: string; label: string }>(regions: T[]): T[] {
  const numeric = (k: string) => /^\d+$/.test(k);
  return [...regions].sort((a, b) => {
    const an = numeric(a.key);
    const bn = numeric(b.key);
    if (an && bn) return Number(a.key) - Number(b.key);
    if (an !== bn) return an ? -1 : 1;
    return a.label.localeCompare(b.label, 'zh-CN', { numeric: true });
  });
}

export const minimumUnits = (pool: Pool): number => (pool.scope === 'cpu' ? pool.step : 1);
export const isAvailable = (pool: Pool): boolean => pool.maxUnits >= minimumUnits(pool);
export const unitText = (pool: Pool): string => (pool.scope === 'gpu' ? '卡' : 'vCPU');

export type QuantityCheck = { value: number; message: string | null };

/**
 * The quantity a typed text leads to: the minimum (the step, or more for an
 * environment) when below it, the largest multiple of the step within the
 * maximum when above it, and rounded down to a multiple of the step.
 */
export function checkQuantity(textValue: string, pool: Pool, required = 0): QuantityCheck | { value: null; message: string } {
  const t = textValue.trim();
  if (t === '') return { value: null, message: '请输入租用数量' };
  const n = Number(t);
  if (!Number.isFinite(n) || !/^\d+$/.test(t)) return { value: null, message: '请输入有效数量' };
  const unit = unitText(pool);
  const minimum = Math.max(pool.step, required);
  if (n < minimum) return { value: minimum, message: `当前环境要求配置不低于 ${minimum}${unit}` };
  const largest = Math.floor(pool.maxUnits / pool.step) * pool.step;
  if (n > pool.maxUnits) return { value: largest, message: '已调整为该型号可租的最大数量' };
  if (n % pool.step !== 0) {
    return { value: Math.max(minimum, Math.floor(n / pool.step) * pool.step), message: `每 ${pool.step}${unit} 为一个租赁单元，请按倍数租用` };
  }
  return { value: n, message: null };
}

/** Units billed: the quantity for GPU, whole steps for CPU. */
export const unitsOf = (pool: Pool, quantity: number): number =>
  pool.scope === 'gpu' ? quantity : Math.max(1, Math.floor(quantity / pool.step));

/** Yuan per unit-hour as the price text shows it (two decimals), or null. */
export const hourlyYuan = (pool: Pool): number | null =>
  pool.hourlyMillicent === null ? null : Number((pool.hourlyMillicent / 100_000).toFixed(2));

/** "¥1.68/GPU·小时", "¥0.45/4vCPU·小时", else "实时价格". */
export function priceText(pool: Pool): string {
  const y = hourlyYuan(pool);
  if (y === null) return '实时价格';
  return `¥${y.toFixed(2)}/${pool.scope === 'gpu' ? 'GPU' : `${pool.step}vCPU`}·小时`;
}

export interface ModePrice {
  available: boolean;
  /** The mode's total in yuan (hourly: per hour). */
  totalYuan: number;
  /** What is sent as the expected price, in cents. */
  expectedCent: number;
  perHourYuan: number;
  savingYuan: number;
}

/** The price of a quantity in a billing mode, as shown and as sent. */
export function modePrice(pool: Pool, quantity: number, mode: BillingMode): ModePrice {
  const units = unitsOf(pool, quantity);
  const steps = Math.floor(quantity / pool.step);
  const hourlyTotal = (hourlyYuan(pool) ?? 0) * units;
  const info = MODES[mode];
  if (mode === 'hourly') {
    const expectedCent =
      pool.hourlyMillicent !== null ? Math.round((pool.hourlyMillicent / 1000) * steps) : Math.round(hourlyTotal * 100);
    return { available: true, totalYuan: hourlyTotal, expectedCent, perHourYuan: hourlyTotal, savingYuan: 0 };
  }
  const pkg = pool.packages[mode];
  const totalYuan = pkg ? (pkg.priceCent / 100) * units : hourlyTotal * info.hours * info.factor;
  const expectedCent = pkg ? pkg.priceCent * steps : Math.round(totalYuan * 100);
  const saving = hourlyTotal * info.hours - totalYuan;
  return {
    available: pkg !== undefined,
    totalYuan,
    expectedCent,
    perHourYuan: totalYuan / info.hours,
    savingYuan: saving > 0 ? saving : 0,
  };
}

/**
 * Whole hours the balance and bonus credit pay for at the chosen machine's
 * hourly cost plus that of the instances already rented; null when nothing
 * costs anything.
 */
export function affordableHours(balanceCent: number, bonusCent: number, hourlyCent: number, rentingCent: number): number | null {
  const divisor = Math.max(0, hourlyCent) + Math.max(0, rentingCent);
  if (divisor === 0) return null;
  return Math.floor((Math.max(0, balanceCent) + Math.max(0, bonusCent)) / divisor);
}

/** The disk an environment needs, as a quantity of the pool; 0 when the pool's disk holds it. */
export function environmentQuantity(pool: Pool, diskBytes: number, envQuantity: number): number {
  const perUnit = pool.diskGB * GIB;
  if (perUnit <= 0 || diskBytes <= perUnit) return 0;
  const ratio = Math.ceil(diskBytes / perUnit);
  const q = Math.max(1, envQuantity);
  const units = pool.flags.windows ? (perUnit * (q - 1) < diskBytes ? Math.max(ratio - 2, q) : ratio) : ratio;
  return units * pool.step;
}

export interface PortRow {
  protocol: 'ssh' | 'http';
  port: string;
}

/** The port rule: at most 12 in all (with the defaults), each 1 to 65535. */
export function checkPorts(rows: PortRow[], defaultCount: number): string | null {
  if (rows.length + defaultCount > MAX_PORTS) return `端口总数不能超过 ${MAX_PORTS} 个`;
  for (const r of rows) {
    if (!/^\d{1,5}$/.test(r.port.trim()) || Number(r.port) < 1 || Number(r.port) > 65535) {
      return '请填写 1-65535 之间的合法端口号，如不需要请删除该项';
    }
  }
  return null;
}

/** "{key}={value}" joined with ";" for non-blank keys, the key trimmed. */
export const envText = (rows: Array<{ key: string; value: string }>): string =>
  rows
    .filter((r) => r.key.trim() !== '')
    .map((r) => `${r.key.trim()}=${r.value}`)
    .join(';');

/** The rental refusal's text by the server code (code − 200000, or the code itself). */
export function rentalFailureText(code: number, packaged: boolean): string | null {
  const n = code >= 200000 ? code - 200000 : code;
  const texts: Record<number, string> = {
    6: '创建参数错误，请刷新页面后重试',
    46: packaged ? '余额不足' : '余额不足，请充值后再尝试',
    53: '抱歉，当前资源不足，请核对可租数量',
    57: '抱歉，该机器已被其他人租走了，再选一台吧',
  };
  return texts[n] ?? null;
}

/** The two acknowledged warnings kept in local storage. */
export const WARNING_KEYS = { offline: 'offline-alert', thirdParty: 'third-party-alert' } as const;

export type RentalWarning = keyof typeof WARNING_KEYS;

/** The warnings an hourly order must show, in turn (region 2 first), leaving out acknowledged ones. */
export function warningsFor(pool: Pool, acknowledged: (key: string) => boolean): RentalWarning[] {
  const out: RentalWarning[] = [];
  if (pool.domain === 2 && !acknowledged(WARNING_KEYS.offline)) out.push('offline');
  if (pool.flags.thirdParty && !acknowledged(WARNING_KEYS.thirdParty)) out.push('thirdParty');
  return out;
}
