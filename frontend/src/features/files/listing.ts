/** Sorting and showing listing entries. */
import type { FileItem, Timestamp } from '../../bindings/types';

export type SortKey = 'name' | 'size' | 'modTime';
export interface Sort {
  key: SortKey;
  desc: boolean;
}

export const INITIAL_SORT: Sort = { key: 'modTime', desc: true };

/** Milliseconds of a timestamp: seconds × 1000 + nanoseconds / 1,000,000 rounded down. */
export const timeMs = (t: Timestamp): number => t.seconds * 1000 + Math.floor((t.nanos ?? 0) / 1_000_000);

const collator = new Intl.Collator('zh-CN', { numeric: true });

/** A sorted copy; ties keep the listing's order. */
export function sortItems(items: readonly FileItem[], sort: Sort): FileItem[] {
  const sign = sort.desc ? -1 : 1;
  const keyed = items.map((item, i) => ({ item, i, k: sort.key === 'name' ? item.name : sort.key === 'size' ? item.size : timeMs(item.modTime) }));
  keyed.sort((a, b) => {
    const c = typeof a.k === 'string' ? collator.compare(a.k, b.k as string) : a.k - (b.k as number);
    return c !== 0 ? c * sign : a.i - b.i;
  });
  return keyed.map((x) => x.item);
}

/** Clicking a header: the same column flips its order, another starts ascending. */
export const nextSort = (sort: Sort, key: SortKey): Sort => (sort.key === key ? { key, desc: !sort.desc } : { key, desc: false });

/** A saved environment's file: not a folder, name ending in ".snap". */
export const isEnvironmentFile = (item: FileItem): boolean => !item.isDir && item.name.toLowerCase().endsWith('.snap');

const ICONS: [string, string[]][] = [
  ['torrent', ['torrent']],
  ['snap', ['snap']],
  ['doc', ['doc', 'docx']],
  ['sheet', ['xls', 'xlsx']],
  ['slides', ['ppt', 'pptx']],
  ['image', ['jpg', 'jpeg', 'png', 'svg', 'gif', 'bmp', 'webp']],
  ['pdf', ['pdf']],
  ['text', ['txt', 'md']],
  ['r', ['r']],
  ['python', ['py']],
  ['shell', ['sh']],
  ['notebook', ['ipynb']],
  ['video', ['mp4', 'avi', 'wmv', 'mov', 'mpg', 'mpeg']],
  ['archive', ['zip', 'gz', 'rar', 'tar', '7z', 'xz']],
  ['json', ['json']],
];

/** The icon kind of an entry, by its lower-cased extension. */
export function iconKind(item: Pick<FileItem, 'name' | 'isDir'>): string {
  if (item.isDir) return 'folder';
  const dot = item.name.lastIndexOf('.');
  const ext = dot >= 0 ? item.name.slice(dot + 1).toLowerCase() : '';
  return ICONS.find(([, exts]) => exts.includes(ext))?.[0] ?? 'file';
}

const pad = (n: number) => String(n).padStart(2, '0');

/**
 * A modification time as "yyyy-MM-dd HH:mm" in local time ("--" without one).
 * Written out here so the initial bundle does not carry a date library.
 */
export function formatModTime(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return '--';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
