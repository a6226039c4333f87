/**
 * The rental page's calls, each reply decoded once: pools, the account,
 * images and environments, and the order itself.
 */
import { InstanceService } from '../../bindings';
import { asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import { readAccountRecord, type AccountRecord } from '../../lib/wallet';
import type { CallOptions } from '../../runtime/transport';
import { decodePool, MAX_PORTS, SCOPES, type ComputeScope, type Pool, type PortRow } from './rules';

export interface RegionInfo {
  /** The region's number as text, or the key the service gives. */
  key: string;
  label: string;
}

export interface PoolList {
  pools: Pool[];
  regions: RegionInfo[];
}

const text = (o: JsonObject, ...keys: string[]): string => {
  for (const k of keys) if (typeof o[k] === 'string' && (o[k] as string).trim() !== '') return (o[k] as string).trim();
  return '';
};
/** A non-blank text kept as it is: an entry command's line breaks matter. */
const rawText = (o: JsonObject, ...keys: string[]): string => {
  for (const k of keys) if (typeof o[k] === 'string' && (o[k] as string).trim() !== '') return o[k] as string;
  return '';
};
const num = (o: JsonObject, ...keys: string[]): number | null => {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
    const n = numberOrNull(v);
    if (n !== null) return n;
  }
  return null;
};

/** The pools of one scope; a reply without a `pools` list is refused. */
export function decodePoolList(reply: unknown, scope: ComputeScope): PoolList {
  const o = asObject(reply);
  if (!Array.isArray(o.pools)) throw new Error('资源列表响应异常，请重试');
  const pools = o.pools.map((p) => decodePool(p, scope)).filter((p): p is Pool => p !== null);
  const infos = Array.isArray(o.domainInfos) ? o.domainInfos.filter(isObject) : [];
  const regions = infos
    .map((d) => {
      const n = num(d, 'domain', 'id');
      return { key: n !== null && n >= 0 ? String(n) : text(d, 'domain', 'id'), label: text(d, 'displayName', 'name', 'label') };
    })
    .filter((d) => d.key !== '');
  return { pools, regions };
}

export const listPools = (scope: ComputeScope, domains: string[], options: CallOptions = {}) =>
  InstanceService.ListRentalPools.withOptions(options, SCOPES[scope].category, domains).then((r) =>
    decodePoolList(r, scope),
  );

export const rentalAccount = (options: CallOptions = {}): Promise<AccountRecord | null> =>
  InstanceService.GetRentalAccount.withOptions(options).then(readAccountRecord);

export type PickerTab = 'system' | 'group' | 'personal-env' | 'team-env';

export interface ImageChoice {
  kind: 'image' | 'env';
  id: number;
  name: string;
  description: string;
  tags: string[];
  /** Why it cannot be used, or null. */
  unusable: string | null;
  licence: boolean;
  vnc: boolean;
  tmux: boolean;
  cached: boolean;
  createdMs: number | null;
  domain: number | null;
  diskBytes: number;
  quantity: number;
  command: string;
  envs: Array<{ key: string; value: string }>;
  /** Ports the image exports by itself (protocol 1 SSH, 2 HTTP, 3 VNC). */
  defaultPorts: ImagePort[];
  /** An environment's own extra ports, restored into the form. */
  ports: PortRow[];
  /** An environment's cloud-drive mounts; empty for images. */
  mounts: Mount[];
}

export interface ImagePort {
  protocol: number;
  port: number;
}

export interface Mount {
  source: string;
  dest: string;
  readOnly: boolean;
}

/** A list given as such or as the JSON text of one. */
function listOf(value: unknown): unknown[] {
  if (Array.isArray(value)) return value;
  if (typeof value === 'string' && value.trim().startsWith('[')) {
    try {
      const parsed = JSON.parse(value) as unknown;
      return Array.isArray(parsed) ? parsed : [];
    } catch {
      return [];
    }
  }
  return [];
}

/** Port entries {protocol, srcPort} of a record, invalid ones dropped. */
export function readPorts(value: unknown): ImagePort[] {
  return listOf(value)
    .filter(isObject)
    .map((p) => ({ protocol: num(p, 'protocol') ?? 0, port: num(p, 'srcPort', 'src_port', 'port') ?? 0 }))
    .filter((p) => Number.isInteger(p.port) && p.port >= 1 && p.port <= 65535);
}

/** Mount entries {source, dest, readOnly}; a mount without a source or an absolute target is dropped. */
export function readMounts(value: unknown): Mount[] {
  return listOf(value)
    .filter(isObject)
    .map((m) => ({
      source: text(m, 'source', 'src'),
      dest: text(m, 'dest', 'target'),
      readOnly: m.readOnly === true || m.read_only === true,
    }))
    .filter((m) => m.source !== '' && m.dest.startsWith('/'));
}

/**
 * The extra ports an environment restores: SSH and HTTP ports its image does
 * not export, each once, within what the 12-port limit leaves beside the
 * default ports.
 */
export function restoredPorts(ports: ImagePort[], imagePorts: ImagePort[], defaultCount: number): PortRow[] {
  const exported = new Set(imagePorts.map((p) => `${p.protocol}:${p.port}`));
  const seen = new Set<string>();
  const rows: PortRow[] = [];
  for (const p of ports) {
    const key = `${p.protocol}:${p.port}`;
    if ((p.protocol !== 1 && p.protocol !== 2) || exported.has(key) || seen.has(key)) continue;
    seen.add(key);
    rows.push({ protocol: p.protocol === 1 ? 'ssh' : 'http', port: String(p.port) });
  }
  return rows.slice(0, Math.max(0, MAX_PORTS - defaultCount));
}

const ENV_MISMATCH: Record<number, string> = {
  1: 'CUDA版本不匹配',
  2: '该环境与主机不匹配，请选择其它主机',
  3: '该环境依赖的GPU架构与主机不匹配，请选择其它主机',
  4: '该环境与主机不匹配，请选择其它主机',
  5: '该环境与主机不匹配，请选择其它主机',
  6: '该环境所依赖的CPU架构与主机不匹配，请选择其它主机',
  8: '该环境需要NPU实例',
  9: '环境信息缺失，请联系客服',
  10: '主机无法提供该环境所需的磁盘大小，请选择其它主机',
  11: '环境状态异常，无法使用',
  12: '环境与主机所在区域不同，请选择相同区域的主机',
};

/** Why a saved environment cannot be used, or null. */
export function environmentUnusable(o: JsonObject): string | null {
  const imageStatus = num(o, 'imageStatus', 'image_status');
  if (imageStatus === 2) return '该环境依赖的基础镜像属于课程或分组，非成员不可使用';
  if (imageStatus === 3) return '所依赖的课程或分组镜像已不存在';
  if (imageStatus !== null && imageStatus !== 1) return '该环境依赖的基础镜像不可用';
  const mismatch = num(o, 'mismatchReason', 'mismatch_reason') ?? 0;
  if (mismatch !== 0) return ENV_MISMATCH[mismatch] ?? '该环境与主机不匹配，请选择其它主机';
  if (o.disabled === true) return '该环境依赖的基础镜像不可用';
  return null;
}

const timeMs = (v: unknown): number | null => {
  const n = isObject(v) ? numberOrNull(v.seconds) : numberOrNull(v);
  return n === null || n <= 0 ? null : n > 10_000_000_000 ? n : n * 1000;
};

function decodeImage(value: unknown, tab: PickerTab): ImageChoice {
  const o = asObject(value);
  const id = num(o, 'id', 'image_id', 'imageId') ?? 0;
  const ports = readPorts(o.ports);
  const shared = tab === 'group';
  const tags = [text(o, 'framework'), text(o, 'runtime'), text(o, 'cudaVersion', 'cuda_version')].filter(Boolean);
  return {
    kind: 'image',
    id,
    name: text(o, 'alias', 'name') || `镜像 ${id}`,
    description: text(o, 'desc', 'description') || text(asObject(o.group), 'description') || '该镜像暂无描述',
    tags: tags.length > 0 ? tags : [shared ? '共享镜像' : '系统镜像'],
    unusable: id > 0 ? null : '镜像缺少有效 ID，暂不可用',
    licence: (num(o, 'licenseType', 'license_type') ?? 0) !== 0,
    vnc: ports.some((p) => p.protocol === 3),
    tmux: o.tmuxSupport === true || o.isTmuxEnabled === true,
    cached: o.cached === true || o.isCached === true,
    createdMs: timeMs(o.createdAt ?? o.createTime),
    domain: null,
    diskBytes: 0,
    quantity: 1,
    command: '',
    envs: [],
    defaultPorts: ports,
    ports: [],
    mounts: [],
  };
}

function decodeEnvironment(value: unknown, tab: PickerTab): ImageChoice {
  const o = asObject(value);
  const id = num(o, 'id') ?? 0;
  const domain = num(o, 'domain');
  // The configuration sits on the record or on the instance it was saved from.
  const node = asObject(o.node);
  const cfg = (...keys: string[]): unknown => {
    for (const src of [o, node]) for (const k of keys) if (src[k] !== undefined && src[k] !== null) return src[k];
    return undefined;
  };
  const rawEnvs = cfg('envs');
  const envList = (Array.isArray(rawEnvs) ? rawEnvs : typeof rawEnvs === 'string' ? rawEnvs.split(';') : []).filter(
    (e): e is string => typeof e === 'string',
  );
  const vnc = envList.includes('USEVNC=1');
  const tmux = envList.includes('USETMUX=1');
  const envs = envList
    .filter((e) => e !== 'USEVNC=1' && e !== 'USETMUX=1' && !e.includes('BRIVANE_JOB_ID') && e.includes('='))
    .map((e) => ({ key: e.slice(0, e.indexOf('=')), value: e.slice(e.indexOf('=') + 1) }));
  const imagePorts = readPorts(asObject(cfg('image')).ports);
  return {
    kind: 'env',
    id,
    name: text(asObject(o.snapshot), 'name') || text(o, 'alias', 'subject') || text(asObject(o.flag), 'subject') || text(o, 'path') || `环境 ${id}`,
    description: '',
    tags: [tab === 'team-env' ? '团队环境' : '个人环境'],
    unusable: environmentUnusable(o),
    licence: false,
    vnc,
    tmux,
    cached: false,
    createdMs: timeMs(o.createdAt ?? o.createTime),
    domain,
    diskBytes: num(o, 'volSizeByte', 'vol_size_byte') ?? 0,
    quantity: Math.max(1, num(o, 'hwQty', 'hw_qty') ?? 1),
    command: rawText(o, 'command', 'cmd') || rawText(node, 'command', 'cmd'),
    envs,
    defaultPorts: imagePorts,
    ports: restoredPorts(readPorts(cfg('ports')), imagePorts, 2 + (vnc ? 1 : 0)),
    mounts: readMounts(cfg('mountInfos', 'mount_infos', 'mounts')),
  };
}

export interface ImagePage {
  entries: ImageChoice[];
  total: number;
}

export function decodeImagePage(reply: unknown, tab: PickerTab): ImagePage {
  // The list sits at the top of the reply or inside its `data`.
  const top = asObject(reply);
  const o = Array.isArray(top.images) || Array.isArray(top.snapshots) || !isObject(top.data) ? top : top.data;
  const env = tab === 'personal-env' || tab === 'team-env';
  const list = Array.isArray(o.images) ? o.images : Array.isArray(o.snapshots) ? o.snapshots : [];
  const entries = list.filter(isObject).map((v) => (env ? decodeEnvironment(v, tab) : decodeImage(v, tab)));
  return { entries, total: num(asObject(o.pagination), 'total') ?? entries.length };
}

export const IMAGES_PER_PAGE = 12;

export const listImages = (
  q: { resourcePoolID: string; category: number; mode: PickerTab; page: number; keywords: string[] },
  options: CallOptions = {},
) =>
  InstanceService.ListRentalImages.withOptions(options, {
    resourcePoolID: q.resourcePoolID,
    category: q.category,
    mode: q.mode,
    page: q.page,
    perPage: IMAGES_PER_PAGE,
    keywords: q.keywords.length > 0 ? JSON.stringify(q.keywords) : '',
  }).then((r) => decodeImagePage(r, q.mode));

export interface RentalOptions {
  resourcePoolID: string;
  category: number;
  quantity: number;
  imageID: number;
  snapshotID: number;
  paymentType: number;
  expectedPriceCent: number;
  autoSwitch: boolean;
  command: string;
  envs: string;
  ports: Array<{ protocol: number; srcPort: number }>;
  mounts: Array<{ source: string; dest: string; readOnly: boolean }>;
  vncSupport: boolean;
  tmuxSupport: boolean;
}

export const rentInstance = (options: RentalOptions) => InstanceService.RentInstance({ ...options });

export interface KeywordGroup {
  label: string;
  options: Array<{ label: string; value: string }>;
}

/** The "更多镜像" keyword groups: a list under `data` (or the reply), possibly as JSON text in `content`. */
export function decodeImageConfig(reply: unknown): KeywordGroup[] {
  const o = asObject(reply);
  let list: unknown = o.data ?? o.groups;
  if (typeof o.content === 'string') {
    try {
      list = JSON.parse(o.content) as unknown;
    } catch {
      list = [];
    }
  }
  if (isObject(list) && Array.isArray(list.data)) list = list.data;
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((g) => ({
    label: text(g, 'label', 'name'),
    options: (Array.isArray(g.options) ? g.options.filter(isObject) : [])
      .map((opt) => ({ label: text(opt, 'label') || text(opt, 'value'), value: text(opt, 'value') || text(opt, 'label') }))
      .filter((opt) => opt.value !== ''),
  }));
}

export const imageConfig = (options: CallOptions = {}) =>
  InstanceService.GetImageConfig.withOptions(options).then(decodeImageConfig);

/** Whether the user belongs to any rental team. */
export const hasRentalTeams = (options: CallOptions = {}) =>
  InstanceService.ListRentalTeams.withOptions(options).then((r) => {
    const groups = asObject(r).groups;
    return Array.isArray(groups) && groups.length > 0;
  });
