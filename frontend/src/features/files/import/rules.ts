/** The import dialog's rules: form values, profiles, source options and the items to queue. */
import type { ImportRequest, ImportSourceOptions, ImportSourceProfile } from '../../../bindings/types';
import { fileNameProblem } from '../names';
import { folderForm, joinPath } from '../paths';

export type ImportKind = 'netdisk' | 'http' | 's3' | 'ssh';

export interface ImportForm {
  httpURL: string;
  netdiskScopeType: string;
  netdiskTeamID: string;
  netdiskDomain: string;
  netdiskLine: string;
  netdiskPath: string;
  s3Endpoint: string;
  s3Region: string;
  s3Bucket: string;
  s3Key: string;
  s3AccessKeyID: string;
  s3SecretAccessKey: string;
  s3SessionToken: string;
  s3PathStyle: boolean;
  sshHost: string;
  sshPort: string;
  sshUsername: string;
  sshPassword: string;
  sshPrivateKey: string;
  sshPassphrase: string;
  sshPath: string;
  sshAuthType: 'password' | 'privateKey';
  sourceProfileName: string;
}

export function initialForm(netdisk: { scopeType: string; teamId: string; domain: string; line: string } = { scopeType: 'personal', teamId: '', domain: '', line: '' }): ImportForm {
  return {
    httpURL: '',
    netdiskScopeType: netdisk.scopeType,
    netdiskTeamID: netdisk.teamId,
    netdiskDomain: netdisk.domain,
    netdiskLine: netdisk.line,
    netdiskPath: '',
    s3Endpoint: '',
    s3Region: '',
    s3Bucket: '',
    s3Key: '',
    s3AccessKeyID: '',
    s3SecretAccessKey: '',
    s3SessionToken: '',
    s3PathStyle: true,
    sshHost: '',
    sshPort: '22',
    sshUsername: '',
    sshPassword: '',
    sshPrivateKey: '',
    sshPassphrase: '',
    sshPath: '/',
    sshAuthType: 'password',
    sourceProfileName: '',
  };
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export interface Profile {
  id: string;
  sourceType: 's3' | 'ssh';
  name: string;
  s3Endpoint: string;
  s3Region: string;
  s3Bucket: string;
  s3AccessKeyID: string;
  s3SecretAccessKey: string;
  s3SessionToken: string;
  s3PathStyle: boolean;
  sshHost: string;
  sshPort: number;
  sshUsername: string;
  sshAuthType: 'password' | 'privateKey';
  sshPassword: string;
  sshPrivateKey: string;
  sshPassphrase: string;
  createdAt: number;
  updatedAt: number;
}

/** A listed profile with every member present: texts empty, path style on, port 22 when absent. */
export function normalizeProfile(p: ImportSourceProfile): Profile {
  return {
    id: text(p.id),
    sourceType: p.sourceType === 'ssh' ? 'ssh' : 's3',
    name: text(p.name),
    s3Endpoint: text(p.s3Endpoint),
    s3Region: text(p.s3Region),
    s3Bucket: text(p.s3Bucket),
    s3AccessKeyID: text(p.s3AccessKeyID),
    s3SecretAccessKey: text(p.s3SecretAccessKey),
    s3SessionToken: text(p.s3SessionToken),
    s3PathStyle: typeof p.s3PathStyle === 'boolean' ? p.s3PathStyle : true,
    sshHost: text(p.sshHost),
    sshPort: num(p.sshPort) || 22,
    sshUsername: text(p.sshUsername),
    sshAuthType: p.sshAuthType === 'privateKey' ? 'privateKey' : 'password',
    sshPassword: text(p.sshPassword),
    sshPrivateKey: text(p.sshPrivateKey),
    sshPassphrase: text(p.sshPassphrase),
    createdAt: num(p.createdAt),
    updatedAt: num(p.updatedAt),
  };
}

const port = (s: string) => {
  const n = Number(s.trim());
  return Number.isInteger(n) && n > 0 ? n : 22;
};

/** The profile to save from the form: trimmed connection texts, secrets as typed, port above 0 else 22. */
export function profileFromForm(kind: 's3' | 'ssh', id: string, f: ImportForm): ImportSourceProfile {
  const base = { id, sourceType: kind, name: f.sourceProfileName.trim() };
  if (kind === 's3') {
    return {
      ...base,
      s3Endpoint: f.s3Endpoint.trim(),
      s3Region: f.s3Region.trim(),
      s3Bucket: f.s3Bucket.trim(),
      s3AccessKeyID: f.s3AccessKeyID.trim(),
      s3SecretAccessKey: f.s3SecretAccessKey,
      s3SessionToken: f.s3SessionToken,
      s3PathStyle: f.s3PathStyle,
    };
  }
  return {
    ...base,
    sshHost: f.sshHost.trim(),
    sshPort: port(f.sshPort),
    sshUsername: f.sshUsername.trim(),
    sshAuthType: f.sshAuthType,
    sshPassword: f.sshPassword,
    sshPrivateKey: f.sshPrivateKey,
    sshPassphrase: f.sshPassphrase,
  };
}

/** The form after choosing a profile: its connection fields and name. */
export function applyProfile(f: ImportForm, p: Profile): ImportForm {
  if (p.sourceType === 's3') {
    return {
      ...f,
      sourceProfileName: p.name,
      s3Endpoint: p.s3Endpoint,
      s3Region: p.s3Region,
      s3Bucket: p.s3Bucket,
      s3AccessKeyID: p.s3AccessKeyID,
      s3SecretAccessKey: p.s3SecretAccessKey,
      s3SessionToken: p.s3SessionToken,
      s3PathStyle: p.s3PathStyle,
    };
  }
  return {
    ...f,
    sourceProfileName: p.name,
    sshHost: p.sshHost,
    sshPort: String(p.sshPort),
    sshUsername: p.sshUsername,
    sshAuthType: p.sshAuthType,
    sshPassword: p.sshPassword,
    sshPrivateKey: p.sshPrivateKey,
    sshPassphrase: p.sshPassphrase,
  };
}

/** Whether a stored private key is the key's text (older profiles) rather than a file path. */
export const isPemText = (key: string): boolean => /-----BEGIN [A-Z ]*PRIVATE KEY-----/.test(key);

/** Options for one source: this kind's fields from the form, every other kind's neutral. */
export function sourceOptions(kind: ImportKind, f: ImportForm, source: { netdiskPath?: string; s3Key?: string; sshPath?: string } = {}): ImportSourceOptions {
  const neutral: ImportSourceOptions = {
    sourceType: kind,
    netdiskDomain: -1,
    netdiskLine: '',
    netdiskPath: '',
    netdiskScopeType: 'personal',
    netdiskTeamID: 0,
    httpURL: '',
    s3Endpoint: '',
    s3Region: '',
    s3Bucket: '',
    s3Key: '',
    s3AccessKeyID: '',
    s3SecretAccessKey: '',
    s3SessionToken: '',
    s3PathStyle: f.s3PathStyle,
    sshHost: '',
    sshPort: 22,
    sshUsername: '',
    sshPath: '',
    sshAuthType: 'password',
    sshPassword: '',
    sshPrivateKey: '',
    sshPassphrase: '',
  };
  switch (kind) {
    case 'http':
      return { ...neutral, httpURL: f.httpURL.trim() };
    case 'netdisk':
      return {
        ...neutral,
        netdiskDomain: Number(f.netdiskDomain),
        netdiskLine: f.netdiskLine,
        netdiskPath: source.netdiskPath ?? '',
        netdiskScopeType: f.netdiskScopeType,
        netdiskTeamID: f.netdiskScopeType === 'personal' ? 0 : Number(f.netdiskTeamID) || 0,
      };
    case 's3':
      return {
        ...neutral,
        s3Endpoint: f.s3Endpoint.trim(),
        s3Region: f.s3Region.trim(),
        s3Bucket: f.s3Bucket.trim(),
        s3Key: source.s3Key ?? f.s3Key,
        s3AccessKeyID: f.s3AccessKeyID.trim(),
        s3SecretAccessKey: f.s3SecretAccessKey.trim(),
        s3SessionToken: f.s3SessionToken.trim(),
      };
    case 'ssh':
      return {
        ...neutral,
        sshHost: f.sshHost.trim(),
        sshPort: port(f.sshPort),
        sshUsername: f.sshUsername.trim(),
        sshPath: source.sshPath ?? f.sshPath,
        sshAuthType: f.sshAuthType,
        sshPassword: f.sshPassword,
        sshPrivateKey: f.sshPrivateKey,
        sshPassphrase: f.sshPassphrase,
      };
  }
}

/** The problem that keeps "下一步" from opening the remote browser, or null. */
export function connectionProblem(kind: 's3' | 'ssh', f: ImportForm): string | null {
  if (kind === 's3') {
    if (!f.s3Endpoint.trim() || !f.s3Bucket.trim()) return '请填写 S3 Endpoint 和 Bucket';
    if (!f.s3AccessKeyID.trim() !== !f.s3SecretAccessKey.trim()) return 'S3 AK/SK 需要同时填写';
    return null;
  }
  if (!f.sshHost.trim() || !f.sshUsername.trim() || port(f.sshPort) !== Number(f.sshPort.trim())) return '请填写 SSH 主机、端口和用户名';
  if (f.sshAuthType === 'password' && !f.sshPassword) return '请输入 SSH 密码';
  if (f.sshAuthType === 'privateKey' && !f.sshPrivateKey.trim()) return '请选择 SSH 私钥文件';
  return null;
}

/** The last path segment after removing trailing "/", trimmed. */
export const lastName = (path: string): string => path.replace(/\/+$/, '').split('/').pop()?.trim() ?? '';

export type Built = { ok: true; items: ImportRequest[] } | { ok: false; message: string };

export interface Source {
  path: string;
  size: number;
}

/**
 * Items for chosen sources: folders end in "/", names follow the file-name
 * rules, no two share a name and none is already in the target folder.
 */
export function buildItems(
  sources: readonly Source[],
  targetRemoteFolder: string,
  existing: readonly string[],
  options: (source: string) => ImportSourceOptions,
): Built {
  const seen = new Set<string>();
  const items: ImportRequest[] = [];
  for (const { path, size } of sources) {
    const isDir = path.endsWith('/');
    const name = lastName(path);
    const problem = fileNameProblem(name);
    if (problem) return { ok: false, message: problem };
    if (seen.has(name)) return { ok: false, message: `所选源文件存在同名：${name}` };
    seen.add(name);
    if (existing.some((e) => e.replace(/\/+$/, '') === name)) return { ok: false, message: `目标目录已存在同名文件或文件夹：${name}` };
    const target = joinPath(targetRemoteFolder, name);
    items.push({ name, targetPath: isDir ? folderForm(target) : target, totalBytes: isDir ? 0 : Math.max(0, size), options: options(path) });
  }
  return { ok: true, items };
}

/** The one item of an HTTP import. */
export function httpItem(f: ImportForm, targetRemoteFolder: string, existing: readonly string[]): Built {
  const link = f.httpURL.trim();
  if (!link) return { ok: false, message: '请输入 HTTP/HTTPS 链接' };
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return { ok: false, message: '请输入正确的链接' };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { ok: false, message: '请输入正确的链接' };
  const name = lastName(decodeURIComponent(url.pathname));
  if (!name) return { ok: false, message: '请输入正确的链接' };
  const problem = fileNameProblem(name);
  if (problem) return { ok: false, message: problem };
  if (existing.some((e) => e.replace(/\/+$/, '') === name)) return { ok: false, message: '已存在同名文件或文件夹' };
  return { ok: true, items: [{ name, targetPath: joinPath(targetRemoteFolder, name), totalBytes: 0, options: sourceOptions('http', f) }] };
}

/**
 * The sources of an S3 or SSH import: the ticked remote items, else the
 * folder last opened in the remote browser.
 */
export function remoteSources(kind: 's3' | 'ssh', f: ImportForm, ticked: readonly Source[]): Source[] | string {
  const unique = [...new Map(ticked.map((t) => [t.path.trim(), { ...t, path: t.path.trim() }])).values()].filter((t) => t.path !== '');
  if (unique.length > 0) return kind === 's3' ? unique.map((t) => ({ ...t, path: t.path.replace(/^\/+/, '') })) : unique;
  const fallback = kind === 's3' ? f.s3Key.replace(/^\/+/, '') : f.sshPath;
  if (!fallback.trim()) return kind === 's3' ? '请填写 S3 Object Key 或选择远端对象' : '请填写 SSH 远端路径或选择远端文件';
  return [{ path: fallback, size: 0 }];
}

const NAME_ORDER = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });

/** A remote folder's entries as a browser shows them: folders first, each group by name (numbers in order). */
export function sortRemoteEntries<T extends { name: string; isDir: boolean }>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => Number(b.isDir) - Number(a.isDir) || NAME_ORDER.compare(a.name, b.name));
}

/** Where a remote browser starts: the folder of the path the form already holds, else the root. */
export function browseStart(path: string): string {
  const p = path.trim();
  if (p === '' || p === '/') return '/';
  return folderForm(p.endsWith('/') ? p : p.slice(0, p.lastIndexOf('/') + 1) || '/');
}
