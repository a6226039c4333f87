/**
 * The environments view's own rules: the regions it offers, the name rule,
 * the labels and rights of environment and migration rows, the recovery
 * quota and the guard of the background clean-up.
 */
import type { UserProfile } from '../../bindings/types';
import { isObject, type JsonObject } from '../../bindings/decode';

export const NAME_MAX = 32;
export const FORBIDDEN_NAME_CHARS = ['/', '>', '|', '&', '*', '?', '"', "'"];
export const NAME_HINT = `最长 32 个字符，不能包含 / > | & * ? " '`;

/** The rename rule: a message for a refused name, else null. */
export function nameError(raw: string): string | null {
  const name = raw.trim();
  if (name === '') return '环境名称不能为空';
  if ([...name].length > NAME_MAX) return '环境名称最长 32 个字符';
  if (FORBIDDEN_NAME_CHARS.some((c) => name.includes(c))) return `环境名称不能包含 / > | & * ? " ' 等字符`;
  return null;
}

/** A JSON number, or a text holding a decimal number (the service sends IDs and sizes as texts). */
const num = (v: unknown): number | null => {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(v)) return Number(v);
  return null;
};
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

export interface EnvRegion {
  domain: number;
  opened: boolean;
  /** The disk line (service "9"); empty when none. */
  line: string;
  /** Free bytes of the region's cloud space, null when unknown. */
  freeBytes: number | null;
}

/** Regions of the profile: opened first by number, then the ones that can be opened; region 1 never. */
export function envRegions(profile: UserProfile | null | undefined): EnvRegion[] {
  const out = new Map<number, EnvRegion>();
  for (const entry of profile?.domainServicesVolume ?? []) {
    const domain = num(entry?.domain);
    if (domain === null || domain === 1 || out.has(domain)) continue;
    const line =
      (entry.services?.['9']?.accessableServices ?? []).map((s) => text(s?.value).trim()).find((v) => v !== '') ?? '';
    const quota = num(entry.volume?.quotaGB);
    const usage = num(entry.volume?.usageMB);
    const freeBytes = quota !== null && usage !== null ? Math.max(0, quota * GIB - usage * MIB) : null;
    out.set(domain, { domain, opened: true, line, freeBytes });
  }
  for (const d of profile?.registerableDomains ?? []) {
    const domain = num(d);
    if (domain === null || domain === 1 || out.has(domain)) continue;
    out.set(domain, { domain, opened: false, line: '', freeBytes: null });
  }
  return [...out.values()].sort((a, b) => a.domain - b.domain);
}

/** The region the view shows: the user's pick, else the selection's, else the user's own, else the first opened. */
export function chosenRegion(
  regions: EnvRegion[],
  picked: number | null,
  selected: number | null,
  own: number | null,
): EnvRegion | null {
  const opened = (d: number | null) => regions.find((r) => r.domain === d && r.opened) ?? null;
  if (picked !== null) {
    const r = regions.find((x) => x.domain === picked);
    if (r) return r;
  }
  return opened(selected) ?? opened(own) ?? regions.find((r) => r.opened) ?? null;
}

/** The reply's `data` object merged over its top level. */
export function merged(reply: JsonObject): JsonObject {
  return isObject(reply.data) ? { ...reply, ...reply.data } : reply;
}

export interface RecoveryQuota {
  recoveryAllowed: boolean;
  deadlineMs: number | null;
  resumeQuota: number;
  maxResumeSizeMB: number | null;
}

const timeMs = (v: unknown): number | null => {
  const n = num(v);
  if (n !== null) return n > 0 ? (n > 10_000_000_000 ? n : n * 1000) : null;
  if (typeof v === 'string' && v.trim() !== '') {
    const t = Date.parse(v);
    return Number.isNaN(t) ? null : t;
  }
  if (isObject(v)) return timeMs(v.seconds);
  return null;
};

export function readQuota(reply: JsonObject): RecoveryQuota {
  const o = merged(reply);
  return {
    recoveryAllowed: o.recoveryAllowed === true,
    deadlineMs: timeMs(o.deadlineTime),
    resumeQuota: num(o.resumeQuota) ?? 0,
    maxResumeSizeMB: num(o.maxResumeSizeMB),
  };
}

export const recoveryOpen = (q: RecoveryQuota | null, nowMs: number): boolean =>
  q !== null && q.recoveryAllowed && q.deadlineMs !== null && q.deadlineMs > nowMs;

export interface FileCheck {
  exists: boolean;
  size: number;
}

export interface EnvRow {
  id: number;
  flagId: number;
  name: string;
  path: string;
  sizeBytes: number | null;
  createdMs: number | null;
  status: number;
  imageStatus: number;
  resumable: boolean;
  label: string;
  message: string;
}

const STATUS_LABELS: Record<number, string> = { 1: '保存中', 2: '保存失败', 3: '已保存', 4: '运行中', 5: '删除中', 7: '文件异常' };

/** Label and message of an environment, with the file check when there was one. */
export function envLabel(
  row: Pick<EnvRow, 'status' | 'imageStatus' | 'resumable' | 'sizeBytes'>,
  file?: FileCheck | null,
): { label: string; message: string } {
  let label = STATUS_LABELS[row.status] ?? '未知状态';
  let message = row.status === 7 ? '环境文件有损失，可尝试恢复文件' : '';
  if (row.imageStatus === 2) return { label: '不可用', message: '该环境依赖的课程或分组镜像仅成员可用' };
  if (row.imageStatus === 3) return { label: '不可用', message: '所依赖的课程或分组镜像已不存在' };
  if ((row.status === 3 || row.status === 4) && file) {
    if (!file.exists) {
      label = '文件已删除';
      message = row.resumable ? '环境文件已删除，可尝试恢复文件' : '环境文件已删除，无法使用';
    } else if (row.resumable && row.sizeBytes !== null && file.size !== row.sizeBytes) {
      label = '文件异常';
      message = '环境文件大小与记录不符，可尝试恢复文件';
    }
  }
  return { label, message };
}

export function readEnvRow(v: unknown): EnvRow {
  const o = isObject(v) ? v : {};
  const flag = isObject(o.flag) ? o.flag : {};
  const id = num(o.id) ?? 0;
  const path = text(o.path);
  const name = [text(flag.subject), path, text(o.name)].find((s) => s.trim() !== '') ?? `环境 ${id}`;
  const base = {
    id,
    flagId: num(flag.id) ?? 0,
    name,
    path,
    sizeBytes: num(o.sizeByte),
    createdMs: timeMs(o.generatedTime),
    status: num(o.status) ?? 0,
    imageStatus: num(o.imageStatus) ?? 0,
    resumable: o.resumable === true,
  };
  return { ...base, ...envLabel(base) };
}

const BROKEN = new Set(['不可用', '文件异常', '文件已删除']);

export const canDelete = (r: EnvRow): boolean => r.id > 0 && r.status !== 4 && r.status !== 5;
export const canMigrate = (r: EnvRow): boolean =>
  r.id > 0 && !r.resumable && (r.status === 3 || r.status === 4) && !BROKEN.has(r.label);
export const canRecover = (r: EnvRow): boolean =>
  r.resumable && (r.status === 7 || r.label === '文件异常' || r.label === '文件已删除') && r.imageStatus !== 2 && r.imageStatus !== 3;

export function recoveryAllowed(r: EnvRow, q: RecoveryQuota | null, nowMs: number): boolean {
  if (!q || !recoveryOpen(q, nowMs) || q.resumeQuota <= 0 || !canRecover(r)) return false;
  return r.sizeBytes !== null && q.maxResumeSizeMB !== null && r.sizeBytes <= q.maxResumeSizeMB * MIB;
}

export interface MigrationRow {
  id: number;
  name: string;
  source: number | null;
  target: number | null;
  sizeBytes: number | null;
  requestedMs: number | null;
  status: number;
  label: string;
  progress: number;
}

const MIGRATION_LABELS: Record<number, string> = {
  1: '等待中',
  2: '迁移中',
  3: '取消中',
  4: '迁移失败',
  5: '迁移取消',
  6: '迁移成功',
  7: '重试中',
};

export function readMigrationRow(v: unknown): MigrationRow {
  const o = isObject(v) ? v : {};
  const id = num(o.id) ?? 0;
  const status = num(o.status) ?? 0;
  const raw = num(o.progress);
  const progress = raw === null ? (status === 6 ? 100 : 0) : Math.min(100, Math.max(0, raw));
  return {
    id,
    name: [text(o.snapName), text(o.name)].find((s) => s.trim() !== '') ?? `环境 ${id}`,
    source: num(o.sourceDomain) ?? num(o.srcDomain),
    target: num(o.targetDomain) ?? num(o.dstDomain),
    sizeBytes: num(o.size) ?? num(o.sizeByte),
    requestedMs: timeMs(o.createdAt) ?? timeMs(o.requestTime),
    status,
    label: MIGRATION_LABELS[status] ?? '未知状态',
    progress,
  };
}

export const canCancelMigration = (m: MigrationRow): boolean => [1, 2, 3, 7].includes(m.status);
export const canRetryMigration = (m: MigrationRow): boolean => m.status === 4;

export interface Page<T> {
  rows: T[];
  total: number;
  pageSize: number;
  pages: number;
}

/** A list reply read as one page; null when it carries no list. */
export function readPage<T>(reply: JsonObject, listKey: 'snapshots' | 'syncTasks', row: (v: unknown) => T): Page<T> | null {
  const o = merged(reply);
  const list = o[listKey];
  if (!Array.isArray(list) && list !== null) return null;
  const rows = (list ?? []).map(row);
  const total = num(o.total) ?? rows.length;
  const size = num(o.perPage) ?? num(o.per_page) ?? 20;
  const pageSize = size > 0 ? size : 20;
  const pages = Math.max(1, num(o.numPages) ?? Math.ceil(total / pageSize));
  return { rows, total, pageSize, pages };
}

/**
 * The background clean-up deletes files the server names: only a path to an
 * environment file (ending in ".snap", not the root, without "." or ".."
 * steps) is deleted; anything else is skipped.
 */
export function cleanupPathAllowed(raw: string): boolean {
  const path = raw.trim();
  if (path === '' || path === '/' || !path.endsWith('.snap')) return false;
  const steps = path.split('/').filter((s) => s !== '');
  if (steps.length === 0 || steps.some((s) => s === '.' || s === '..')) return false;
  return steps[steps.length - 1] !== '.snap';
}

/**
 * Whether a failure's code says the file is already gone: the file server's
 * code 15, as the back end passes it on (200000 + 15) or bare.
 */
export const isAlreadyGone = (code: number | null): boolean => code === 200015 || code === 15;
