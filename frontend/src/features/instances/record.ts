/**
 * The instance record the pages show, derived from one entry of the
 * instance list or one detail reply. Replies are read tolerantly: a member
 * may be missing, a number may arrive as text, and several names of a key
 * are tried in order.
 */
import Hashids from 'hashids';

export type Json = Record<string, unknown>;

/** An object as a map; anything else reads as an empty map. */
export function obj(value: unknown): Json {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {};
}

export function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** A finite number or numeric text, else 0. */
export function num(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

/** The first non-blank text or number among the candidates, else "". */
export function text(...candidates: unknown[]): string {
  for (const c of candidates) {
    if (typeof c === 'string' && c.trim() !== '') return c;
    if (typeof c === 'number' && Number.isFinite(c)) return String(c);
  }
  return '';
}

/** The first candidate that reads as a non-zero number, else 0. */
function firstNum(...candidates: unknown[]): number {
  for (const c of candidates) {
    const n = num(c);
    if (n !== 0) return n;
  }
  return 0;
}

/** Seconds of a time given as a number or as an object with `seconds`. */
export function seconds(value: unknown): number {
  if (value !== null && typeof value === 'object') return num(obj(value).seconds);
  return num(value);
}

/** An envelope with a `data` object is flattened: `data` merged over the top level. */
export function flatten(reply: unknown): Json {
  const top = obj(reply);
  const data = top.data;
  return data !== null && typeof data === 'object' && !Array.isArray(data) ? { ...top, ...(data as Json) } : top;
}

export type StatusTone = 'active' | 'muted' | 'error' | '';

const STATUS_LABELS: Record<number, [string, StatusTone]> = {
  0: ['未知', ''],
  1: ['启动中', ''],
  2: ['运行中', ''],
  3: ['已释放', ''],
  4: ['已释放', ''],
  6: ['已释放', ''],
  5: ['不可用', 'error'],
  7: ['不可用', 'error'],
  8: ['暂停中', 'active'],
  9: ['暂停中', 'muted'],
  10: ['恢复中', ''],
  11: ['已保存', ''],
  12: ['已保存正在退出中', ''],
  13: ['重置中', ''],
  16: ['镜像打包中', ''],
  17: ['镜像已提交', ''],
  [-1]: ['保存中', ''],
  [-2]: ['重连中', ''],
  [-3]: ['镜像拉取中', ''],
  [-4]: ['环境拉取中', ''],
};

/** The label and colour of a derived status; unknown statuses read as 0. */
export function statusLabel(status: number): { label: string; tone: StatusTone } {
  const [label, tone] = STATUS_LABELS[status] ?? STATUS_LABELS[0];
  return { label, tone };
}

const PROTOCOL_NAMES: Record<number, string> = { 1: 'SSH', 2: 'HTTP', 3: 'VNC', 4: 'RDP' };
export const protocolName = (protocol: number): string => PROTOCOL_NAMES[protocol] ?? String(protocol);

export interface Connection {
  url: string;
  protocol: number;
  port: number;
  label: string;
  user: string;
}

export interface Mount {
  source: string;
  dest: string;
  readOnly: boolean;
}

export interface InstanceRecord {
  id: number;
  displayID: string;
  name: string;
  rawStatus: number;
  status: number;
  progress: number | null;
  timeRemaining: number;
  domain: number;
  region: string;
  accelerator: string;
  acceleratorMemoryMB: number;
  quantity: number;
  cpu: string;
  cpuCount: number;
  memoryMB: number;
  diskGB: number;
  image: string;
  imageDescription: string;
  snapshotSource: string;
  command: string;
  env: string;
  portExports: string;
  ports: { protocol: number; port: number }[];
  connections: Connection[];
  sshURL: string;
  machineID: string;
  hourlyPrice: number;
  hourlyMillicent: number;
  totalCost: number;
  createdAt: number;
  finishedAt: number;
  runningTime: number;
  mounts: Mount[];
  packaged: boolean;
  packageDeadline: number;
  packageRemaining: number;
  snapshotExpiresAt: number;
  snapshotRemaining: number;
  syncing: boolean;
  supportQuickSave: boolean;
  canConnect: boolean;
  canPause: boolean;
  canRelease: boolean;
  canResume: boolean;
  canRemark: boolean;
  snapshotNotice: string;
  /** The entry as it came, for the operation facts. */
  entry: Json;
}

const RELEASED = new Set([3, 4, 6]);
export const isReleased = (rawStatus: number): boolean => RELEASED.has(rawStatus);

function sortedEvents(n: Json, r: Json): Json[] {
  const source = n.eventLog ?? r.eventLog;
  const events = Array.isArray(source) ? source : list(obj(source).events);
  return events.map(obj).sort((a, b) => seconds(b.timestamp) - seconds(a.timestamp));
}

export function lastSnapshot(n: Json): Json | null {
  const snaps = list(n.snapshots);
  if (snaps.length > 0) return obj(snaps[snaps.length - 1]);
  return n.snapshot !== undefined && n.snapshot !== null ? obj(n.snapshot) : null;
}

/** Drops the switches the platform adds itself from an environment text. */
export function cleanEnvs(envs: string): string {
  return envs
    .split(';')
    .map((e) => e.trim())
    .filter((e) => e !== '' && e !== 'USEVNC=1' && e !== 'USETMUX=1' && !e.includes('BRIVANE_JOB_ID'))
    .join(';');
}

function connectionLabel(protocol: number, port: number): string {
  if (protocol === 1 && port === 22) return 'SSH';
  if (protocol === 2 && port === 8888) return 'JupyterLab';
  if (protocol === 2 && port === 8787) return 'RStudio';
  if (protocol === 3) return 'VNC';
  if (protocol === 4) return 'RDP';
  return `${protocolName(protocol)} ${port}端口`;
}

export function machineIdOf(agentId: number, salt: string): string {
  if (!agentId || agentId <= 0 || !Number.isInteger(agentId)) return '';
  return new Hashids(salt, 6).encode(agentId);
}

export interface DeriveOptions {
  nowSec: number;
  machineIdSalt: string;
  /** The list's value of `supportQuickSave`, kept by a detail reply without one. */
  previousQuickSave?: boolean;
}

/** Derives the record of one list entry or detail reply. */
export function deriveInstance(entry: unknown, options: DeriveOptions): InstanceRecord {
  const n = flatten(entry);
  const r = obj(n.node);
  const hw = obj(r.hardware ?? n.hardware);
  const m = obj(hw.machine);
  const gpu = obj(hw.gpu);
  const npu = obj(hw.npu);
  const gpuName = text(gpu.name, gpu.gpuName, hw.gpuName);
  const npuName = text(npu.name);
  const flag = obj(n.flag);
  const id = num(r.id) || num(n.id);
  const rawStatus = num(n.status ?? r.status);

  const events = sortedEvents(n, r);
  let status = rawStatus;
  let progress: number | null = null;
  let timeRemaining = 0;
  if (rawStatus === 7 && events.length > 0 && num(events[0].type) === 9) status = -2;
  if (rawStatus === 1) {
    const pull = events.find((e) => num(e.type) === 1 || num(e.type) === 11);
    if (pull) {
      status = num(pull.type) === 1 ? -3 : -4;
      const ev = obj(pull.pullEv);
      progress = Math.min(99, Math.floor(num(ev.progress) * 100));
      timeRemaining = num(ev.timeRemain);
    }
  }
  const snap = lastSnapshot(n);
  if (snap && num(snap.status) === 1) status = -1;

  const domainObj = obj(n.domain);
  const domain = typeof n.domain === 'object' && n.domain !== null ? num(domainObj.id ?? domainObj.domain) : num(n.domain ?? r.domain);
  const region = text(domainObj.label, domainObj.name, n.domain_name, r.domain_name);

  const rent = obj(n.rentInfo ?? n.rent ?? r.rentInfo);
  const rentImage = obj(rent.image ?? n.rentImage);
  const image = text(rentImage.alias, rentImage.subject, rentImage.name, typeof n.image === 'string' ? n.image : obj(n.image).name);
  const ports = list(n.ports ?? r.ports).map(obj);
  const portList = ports.map((p) => ({ protocol: num(p.protocol), port: num(p.srcPort ?? p.port) }));
  const connections: Connection[] = [];
  for (const p of ports) {
    const url = text(p.url);
    if (url === '') continue;
    const protocol = num(p.protocol);
    const port = num(p.srcPort ?? p.port);
    const user = protocol === 4 ? text(n.rdpUsername, 'root') : text(n.sshUsername, 'root');
    connections.push({ url, protocol, port, label: connectionLabel(protocol, port), user });
  }
  const ssh = connections.find((c) => c.protocol === 1 && c.port === 22);

  const storage = obj(n.nodeStorage);
  const agentId = firstNum(storage.agentID, storage.agentId, n.agentID, n.agentId, r.agentID, r.agentId);
  const hourlyMillicent = num(hw.discountPriceMillicent);
  const order = n.order !== undefined && n.order !== null ? obj(n.order) : null;
  const packaged = order !== null;
  const packageDeadline = order ? seconds(order.deadlineTime) : 0;
  const supportQuickSave = n.supportQuickSave === undefined ? options.previousQuickSave === true : n.supportQuickSave === true;
  const syncing = storage.isSyncing === true;

  const resumeStorage =
    num(storage.status) === 3 &&
    storage.deleted !== true &&
    seconds(storage.expireTime) > options.nowSec &&
    !(num(r.sourceType) === 3 && num(r.sourceID) === num(storage.id)) &&
    (num(storage.fromParentID) !== 0 || !syncing);
  const released = isReleased(rawStatus);

  const mountSource = list(r.mountInfos ?? n.mountInfos);
  const snapName = snap ? text(snap.subject, gpuName, npuName) : '';
  const hwIDs = list(r.hwIDs);

  return {
    id,
    displayID: text(n.displayID, n.display_id, n.displayId, r.displayID, r.display_id, r.displayId, r.id, n.id),
    name: text(flag.subject, n.title, n.name, gpuName, npuName, '云实例'),
    rawStatus,
    status,
    progress,
    timeRemaining,
    domain,
    region,
    accelerator: text(gpuName, npuName, 'CPU'),
    acceleratorMemoryMB: firstNum(gpu.gpuRamMB, hw.gpuRamMB, npu.npuRamMB, hw.npuRamMB, n.gpuMemory),
    quantity: hwIDs.length > 0 ? hwIDs.length : 1,
    cpu: text(m.cpuName),
    cpuCount: list(m.cpuIds).length,
    memoryMB: firstNum(m.ramMB, n.memory),
    diskGB: num(m.diskGB),
    image,
    imageDescription: text(rentImage.desc, rentImage.description),
    snapshotSource: (() => {
      const s = obj(list(n.fromSnapshots)[0]);
      return text(s.subject, s.name);
    })(),
    command: text(rent.cmd, n.cmd, r.cmd),
    env: cleanEnvs(text(rent.envs, n.envs, r.envs)),
    portExports: portList.map((p) => `${protocolName(p.protocol)}/${p.port}`).join(', '),
    ports: portList,
    connections,
    sshURL: ssh?.url ?? '',
    machineID: machineIdOf(agentId, options.machineIdSalt),
    hourlyPrice: Math.round(hourlyMillicent / 1000) / 100,
    hourlyMillicent,
    totalCost: num(n.paymentAmount) / 100,
    createdAt: seconds(n.createTime),
    finishedAt: seconds(n.finishTime),
    runningTime: num(n.runningTimeSec),
    mounts: mountSource.map(obj).map((x) => ({ source: text(x.source), dest: text(x.dest), readOnly: x.readOnly === true })),
    packaged,
    packageDeadline,
    packageRemaining: packaged ? Math.max(0, packageDeadline - options.nowSec) : 0,
    snapshotExpiresAt: seconds(storage.expireTime),
    snapshotRemaining: Math.max(0, seconds(storage.expireTime) - options.nowSec),
    syncing,
    supportQuickSave,
    canConnect: status === 2 && ssh !== undefined,
    canPause: status === 2 && supportQuickSave && !packaged,
    canRelease: !packaged && [1, 2, 7, 9, 10, 11].includes(rawStatus) && status !== -1 && status !== -2,
    canResume: released && !syncing && resumeStorage,
    canRemark: !released,
    snapshotNotice: snap ? snapshotNotice(snap, snapName) : '',
    entry: n,
  };
}

function snapshotNotice(snap: Json, name: string): string {
  const status = num(snap.status);
  if (status === 2) {
    switch (num(snap.errno)) {
      case 2:
        return `由于网盘容量不足，环境 [${name}] 保存失败，请扩容网盘后重试`;
      case 4:
        return `由于原启动环境被删除，环境 [${name}] 保存失败`;
      case 6:
        return `您已成功取消保存环境 [${name}]`;
      default:
        return `环境 [${name}] 保存失败，如有疑问请联系客服`;
    }
  }
  if (status === 7) return `环境 [${name}] 保存失败，请前往「我的环境」中尝试恢复`;
  if (status === 3) return `环境 [${name}] 已成功保存`;
  return '';
}

/** Statuses after which the list reads again within 15 seconds. */
const BUSY = new Set([1, 8, 10, 13, -1, -3, -4]);

/** The list's next read: 15 s while anything is changing, else 60 s. */
export function listPollDelayMs(records: readonly InstanceRecord[]): number {
  return records.some((r) => BUSY.has(r.status) || r.syncing) ? 15_000 : 60_000;
}

/** The status filter of the list: its label and the status text sent. */
export const STATUS_FILTERS: readonly { label: string; value: string }[] = [
  { label: '全部状态', value: '' },
  { label: '运行中', value: '2' },
  { label: '暂停中', value: '8,9,10' },
  { label: '已释放', value: '3,4,6' },
  { label: '不可用', value: '5,7,13' },
];

export interface InstancePage {
  records: InstanceRecord[];
  perPage: number;
  total: number;
  numPages: number;
}

/** Reads one page of the list; a reply without a list is refused. */
export function readInstancePage(reply: unknown, options: DeriveOptions): InstancePage {
  const top = flatten(reply);
  const rows = Array.isArray(top.userNodes) ? top.userNodes : Array.isArray(top.nodes) ? top.nodes : null;
  if (rows === null) throw new Error('实例列表响应异常，请重试');
  const pagination = { ...top, ...obj(top.pagination) };
  const perPage = num(pagination.perPage ?? pagination.per_page) || 20;
  const total = pagination.total !== undefined ? num(pagination.total) : rows.length;
  const numPages = num(pagination.numPages) || Math.max(1, Math.ceil(total / perPage));
  return { records: rows.map((e) => deriveInstance(e, options)), perPage, total, numPages: Math.max(1, numPages) };
}

/** A duration as "{d}天{h}小时{m}分钟", minutes rounded up, empty parts left out. */
export function durationText(totalSeconds: number): string {
  const minutes = Math.ceil(Math.max(0, totalSeconds) / 60);
  if (minutes === 0) return '0分钟';
  const d = Math.floor(minutes / 1440);
  const h = Math.floor((minutes % 1440) / 60);
  const m = minutes % 60;
  return `${d ? `${d}天` : ''}${h ? `${h}小时` : ''}${m ? `${m}分钟` : ''}`;
}

/** The running time as "{h} 小时 {m} 分钟" from one hour on, else "{m} 分钟". */
export function runningText(totalSeconds: number): string {
  const minutes = Math.floor(Math.max(0, totalSeconds) / 60);
  if (minutes >= 60) return `${Math.floor(minutes / 60)} 小时 ${minutes % 60} 分钟`;
  return `${minutes} 分钟`;
}

/** The billing summary of a record: its label and the amount text. */
export function billingSummary(r: InstanceRecord): { label: string; amount: string } {
  const amount = `¥${Math.abs(r.totalCost).toFixed(2)}`;
  if (r.packaged) return { label: '总计', amount };
  if ([1, -3, -4].includes(r.status)) return { label: '', amount: '未开始计费' };
  if ([2, 8, 9, 10, 11, 13].includes(r.status)) return { label: '计费', amount: `${amount}+` };
  return { label: '总计', amount };
}

/** Links leave the client only for the web: http and https. */
export function isWebLink(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:';
  } catch {
    return false;
  }
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Unix seconds as local "yyyy-MM-dd HH:mm"; none (0) as "--". */
export function timeText(sec: number): string {
  if (!sec || !Number.isFinite(sec)) return '--';
  const d = new Date(sec * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
