/** What the user may do in the current space, and the texts shown when an action is refused. */
import type { AccessLevel, TeamRole } from '../../lib/team';

export type SubdriveStatus = 'idle' | 'loaded' | 'failed';

export interface SpaceFacts {
  scopeType: string;
  /** Team spaces only. */
  role?: TeamRole;
  expired?: boolean;
  subdrives?: SubdriveStatus;
  level?: AccessLevel;
  /** Course spaces only. */
  courseCanWrite?: boolean;
}

export interface Rights {
  access: boolean;
  list: boolean;
  write: boolean;
  remove: boolean;
}

export function rightsOf(f: SpaceFacts): Rights {
  if (f.scopeType === 'team') {
    const access = f.role !== 'member' || !f.expired;
    const loaded = f.subdrives === 'loaded';
    const level = f.level ?? 0;
    const list = (loaded && access && level > 0) || f.subdrives === 'failed';
    const write = loaded && access && !f.expired && level === 2;
    const remove = list && (write || (f.expired === true && f.role !== 'member' && level === 2));
    return { access, list, write, remove };
  }
  const write = f.scopeType === 'course' ? f.courseCanWrite === true : true;
  return { access: true, list: true, write, remove: write };
}

/** The toast for a write without the right. */
export function blockedWriteText(f: SpaceFacts): string {
  if (f.scopeType === 'team' && !f.expired && f.level === 1) return '当前子网盘为只读权限';
  return '当前空间无写入权限';
}

export const BLOCKED_DELETE_TEXT = '当前空间无删除权限';
export const OVER_QUOTA_TEXT = '网盘容量已超，仅支持下载或删除';

/** The empty listing's hint. */
export function emptyHint(f: SpaceFacts, rights: Rights, loading: boolean): { title: string; detail: string | null } {
  if (loading) return { title: '正在加载文件列表…', detail: null };
  if (f.scopeType === 'team' && f.role === 'member' && f.expired) return { title: '团队已到期，当前账号无法访问网盘', detail: null };
  if (f.scopeType === 'team' && f.subdrives === 'loaded' && !rights.list) return { title: '当前账号未获此子网盘的文件访问权限', detail: null };
  return { title: '暂无文件', detail: rights.write ? '上传文件或拖拽文件到这里，开始使用云端空间。' : null };
}

export interface Volume {
  usageMB?: number;
  quotaGB?: number;
  initialQuotaGB?: number;
}

/** The quota text "{used} GB / {quota} GB" and whether the space is over quota. */
export function quotaOf(v: Volume | null | undefined): { text: string; over: boolean } {
  if (!v) return { text: '--', over: false };
  const used = (v.usageMB ?? 0) / 1024;
  const quota = (v.quotaGB ?? 0) > 0 ? (v.quotaGB ?? 0) : (v.initialQuotaGB ?? 0);
  return { text: `${used.toFixed(2)} GB / ${quota.toFixed(2)} GB`, over: (v.quotaGB ?? 0) > 0 && used > (v.quotaGB ?? 0) };
}
