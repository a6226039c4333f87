/**
 * One folder of an instance disk, as the files tab and its "移动到" dialog
 * both list it: the listing query (one cache per instance, SSH address and
 * folder), its load state, and the orders its entries are shown in.
 */
import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { logFailure, reportFailure } from '../../lib/action';
import { FsService } from '../../bindings';
import type { FileItem } from '../../bindings/types';
import { joinRemote, remoteFolderForm } from '../../lib/remoteNames';
import { instanceKeys } from './keys';

/** The instance disk: its node number, region and, as the line, its SSH address. */
export interface InstanceSpace {
  id: number;
  domain: number;
  line: string;
}

export const INSTANCE_SCOPE = 'instance';


export type SortKey = 'name' | 'size' | 'modTime';
export interface Sort {
  key: SortKey;
  desc: boolean;
}
/** The order a listing starts in: newest modification first. */
export const NEWEST_FIRST: Sort = { key: 'modTime', desc: true };

/** The modification time in milliseconds: seconds × 1000 + nanoseconds / 1,000,000 rounded down. */
export const modMs = (item: FileItem): number => item.modTime.seconds * 1000 + Math.floor((item.modTime.nanos ?? 0) / 1_000_000);

const collator = new Intl.Collator('zh-CN', { numeric: true });
const compare = (key: SortKey) => (a: FileItem, b: FileItem) =>
  key === 'name' ? collator.compare(a.name, b.name) : key === 'size' ? a.size - b.size : modMs(a) - modMs(b);

/** The entries in `sort`'s order (a new list). */
export function sortEntries(items: readonly FileItem[], sort: Sort): FileItem[] {
  const by = compare(sort.key);
  return [...items].sort((a, b) => (sort.desc ? by(b, a) : by(a, b)));
}

/** A click on a column's header: the same column reverses, another sorts ascending. */
export const nextSort = (current: Sort, key: SortKey): Sort => (current.key === key ? { key, desc: !current.desc } : { key, desc: false });

/** Whether `path` is `folder` or lies inside it. */
export const isInside = (path: string, folder: string): boolean => remoteFolderForm(path).startsWith(remoteFolderForm(folder));

/**
 * The move targets among the entries of `browsed`: its folders, newest
 * first, less every folder being moved (paths in `moving`) and what lies
 * inside one.
 */
export function targetFolders(items: readonly FileItem[], browsed: string, moving: readonly string[]): FileItem[] {
  const folders = items.filter((i) => i.isDir && !moving.some((m) => isInside(joinRemote(browsed, i.name), m)));
  return sortEntries(folders, NEWEST_FIRST);
}

export type ListingState = 'loading' | 'failed' | 'ready';

export interface FolderListing {
  /** The listed entries, unsorted; the same object until the listing changes. */
  entries: readonly FileItem[] | undefined;
  /** "loading" only while no answer for the folder is there yet. */
  state: ListingState;
  /** A later read runs over rows already shown. */
  refreshing: boolean;
  refetch(): unknown;
}

/**
 * Lists `folder` (a view path) of the instance disk while `enabled`. A
 * failure is shown as a toast ("获取文件列表失败" unless it says more) when
 * `failures` is "toast", else only logged.
 */
export function useFolderListing(space: InstanceSpace, folder: string, options: { enabled?: boolean; failures: 'toast' | 'log' }): FolderListing {
  const { id, domain, line } = space;
  const query = useQuery({
    queryKey: [...instanceKeys.files(id), line, folder],
    queryFn: ({ signal }) => FsService.ListFiles.withOptions({ signal }, domain, line, remoteFolderForm(folder), INSTANCE_SCOPE, id).then((l) => l.infos),
    enabled: (options.enabled ?? true) && line !== '',
  });
  const failure = query.isError ? query.error : null;
  const failures = options.failures;
  useEffect(() => {
    if (!failure) return;
    if (failures === 'toast') reportFailure({ name: 'instances.files.list', fallback: '获取文件列表失败', showText: true }, failure);
    else logFailure('instances.files.list', failure);
  }, [failure, failures]);
  const loading = query.isPending && query.fetchStatus !== 'idle';
  return {
    entries: query.data,
    state: loading ? 'loading' : query.isError ? 'failed' : 'ready',
    refreshing: query.isFetching && !loading,
    refetch: query.refetch,
  };
}
