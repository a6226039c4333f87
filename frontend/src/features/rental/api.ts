/**
 * The rental page's calls, each reply decoded once: pools, the account,
 * images and environments, and the order itself.
 */
import { InstanceService } from '../../bindings';
import { asObject, isObject, numberOrNull, type JsonObject } from '../../bindings/decode';
import { readAccountRecord, type AccountRecord } from '../../lib/wallet';
import type { CallOptions } from '../../runtime/transport';
import { decodePool, SCOPES, type ComputeScope, type Pool } from './rules';

export interface RegionInfo {
  domain: number;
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
    .map((d) => ({ domain: num(d, 'domain', 'id') ?? -1, label: text(d, 'displayName', 'name', 'label') }))
    .filter((d) => d.domain >= 0);
  return { pools, regions };
}

export const listPools = (scope: ComputeScope, domains: number[], options: CallOptions = {}) =>
  InstanceService.ListRentalPools.withOptions(options, SCOPES[scope].category, domains.map(String)).then((r) =>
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
  const ports = Array.isArray(o.ports) ? o.ports.filter(isObject) : [];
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
    vnc: ports.some((p) => num(p, 'protocol') === 3),
    tmux: o.tmuxSupport === true || o.isTmuxEnabled === true,
    cached: o.cached === true || o.isCached === true,
    createdMs: timeMs(o.createdAt ?? o.createTime),
    domain: null,
    diskBytes: 0,
    quantity: 1,
    command: '',
    envs: [],
  };
}

function decodeEnvironment(value: unknown, tab: PickerTab): ImageChoice {
  const o = asObject(value);
  const id = num(o, 'id') ?? 0;
  const domain = num(o, 'domain');
  const envs = (Array.isArray(o.envs) ? o.envs : typeof o.envs === 'string' ? o.envs.split(';') : [])
    .filter((e): e is string => typeof e === 'string')
    .filter((e) => e !== 'USEVNC=1' && e !== 'USETMUX=1' && !e.includes('BRIVANE_JOB_ID') && e.includes('='))
    .map((e) => ({ key: e.slice(0, e.indexOf('=')), value: e.slice(e.indexOf('=') + 1) }));
  return {
    kind: 'env',
    id,
    name: text(asObject(o.snapshot), 'name') || text(o, 'alias', 'subject') || text(asObject(o.flag), 'subject') || text(o, 'path') || `环境 ${id}`,
    description: '',
    tags: [tab === 'team-env' ? '团队环境' : '个人环境'],
    unusable: environmentUnusable(o),
    licence: false,
    vnc: Array.isArray(o.envs) && o.envs.includes('USEVNC=1'),
    tmux: Array.isArray(o.envs) && o.envs.includes('USETMUX=1'),
    cached: false,
    createdMs: timeMs(o.createdAt ?? o.createTime),
    domain,
    diskBytes: num(o, 'volSizeByte', 'vol_size_byte') ?? 0,
    quantity: Math.max(1, num(o, 'hwQty', 'hw_qty') ?? 1),
    command: text(o, 'command', 'cmd'),
    envs,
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
