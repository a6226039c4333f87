/**
 * The environments view's calls, each reply read into rows once here.
 */
import { FsService } from '../../bindings';
import { frontendLog } from '../../lib/log';
import { codedErrorOf } from '../../lib/failure';
import type { CallOptions } from '../../runtime/transport';
import {
  cleanupPathAllowed,
  isAlreadyGone,
  readEnvRow,
  readMigrationRow,
  readPage,
  readQuota,
  type EnvRow,
  type MigrationRow,
  type Page,
  type RecoveryQuota,
} from './rules';

export const PAGE_SIZE = 20;

/** A reply without its list. */
export class MalformedReply extends Error {
  constructor() {
    super('环境数据响应异常，请重试');
  }
}

export async function listEnvironments(domain: number, page: number, keywords: string, options: CallOptions): Promise<Page<EnvRow>> {
  const reply = await FsService.ListEnvironments.withOptions(options, domain, page, keywords, [], PAGE_SIZE);
  const read = readPage(reply, 'snapshots', readEnvRow);
  if (!read) throw new MalformedReply();
  return read;
}

export async function listMigrations(page: number, options: CallOptions): Promise<Page<MigrationRow>> {
  const reply = await FsService.ListEnvironmentTransfers.withOptions(options, page);
  const read = readPage(reply, 'syncTasks', readMigrationRow);
  if (!read) throw new MalformedReply();
  return read;
}

export const readRecoveryQuota = async (options: CallOptions): Promise<RecoveryQuota> =>
  readQuota(await FsService.GetEnvironmentQuota.withOptions(options));

export const checkFile = (domain: number, line: string, path: string) => FsService.CheckEnvironmentFile(domain, line, path);

export const renameEnvironment = (flagId: number, name: string) => FsService.RenameEnvironment(flagId, name);
export const deleteEnvironment = (id: number) => FsService.DeleteEnvironment(id);
export const recoverEnvironment = (id: number) => FsService.RecoverEnvironment(id);
export const migrateEnvironment = (id: number, target: number) => FsService.TransferEnvironment(id, target);
export const operateMigration = (id: number, action: 'cancel' | 'retry') => FsService.OperateEnvironmentTransfer(id, action);

/** Deletes an environment file in the personal space; a file that is already gone counts as deleted. */
export async function deleteEnvironmentFile(domain: number, line: string, path: string): Promise<void> {
  try {
    await FsService.DeletePath(domain, line, path, 'personal', 0);
  } catch (err) {
    if (isAlreadyGone(codedErrorOf(err)?.code ?? null)) return;
    throw err;
  }
}

/**
 * Deletes the files of environments the service has in status 5 (being
 * deleted). Only environment files are touched: a path the guard refuses is
 * logged and skipped. Every other failure is ignored.
 */
export async function cleanUpDeleted(domain: number, line: string, signal?: AbortSignal): Promise<string[]> {
  const reply = await FsService.ListEnvironments.withOptions({ signal }, domain, 1, '', [5], 1000);
  const rows = readPage(reply, 'snapshots', readEnvRow)?.rows ?? [];
  const deleted: string[] = [];
  for (const row of rows) {
    if (signal?.aborted) break;
    if (row.status !== 5 || row.path.trim() === '') continue;
    if (!cleanupPathAllowed(row.path)) {
      frontendLog('warn', 'environment_cleanup_skipped', { id: row.id, path: row.path });
      continue;
    }
    try {
      await deleteEnvironmentFile(domain, line, row.path);
      deleted.push(row.path);
    } catch {
      // Left for the next visit: the record stays in status 5 until its file is gone.
    }
  }
  return deleted;
}
