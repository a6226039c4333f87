/** The files view's calls, each in the current space's terms. */
import { FsService, TransferService } from '../../bindings';
import type { FileItem } from '../../bindings/types';
import type { Scope } from '../../shared/scopedQuery';
import type { CallOptions } from '../../runtime/transport';

const where = (s: Scope) => [s.domain ?? 0, s.line] as const;
const team = (s: Scope) => s.teamId ?? 0;

export const listFolder = (s: Scope, o: CallOptions, remote: string): Promise<FileItem[]> =>
  FsService.ListFiles.withOptions(o, ...where(s), remote, s.scopeType, team(s)).then((l) => l.infos);

export const createFolder = (s: Scope, remote: string) => FsService.CreateFolder(...where(s), remote, s.scopeType, team(s));

export const movePath = (s: Scope, from: string, to: string) => FsService.UpdatePath(...where(s), from, to, s.scopeType, team(s));

export const deletePath = (s: Scope, remote: string) => FsService.DeletePath(...where(s), remote, s.scopeType, team(s));

export const queueUploads = (s: Scope, remoteFolder: string, paths: string[]) =>
  TransferService.QueueUploads(...where(s), remoteFolder, paths.map((path) => ({ path })), s.scopeType, team(s));

export const queueDownloads = (s: Scope, items: { name: string; path: string; isDir: boolean; size: number }[]) =>
  TransferService.QueueDownloads(...where(s), items, s.scopeType, team(s));

/** Dropped or picked paths: trimmed, empty ones dropped, duplicates removed. */
export const uniquePaths = (paths: readonly string[]): string[] => [...new Set(paths.map((p) => p.trim()).filter((p) => p !== ''))];
