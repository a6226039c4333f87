import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { toast } from '../../lib/notify';
import { logFailure, reportFailure } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { useScopedQuery } from '../../shared/scopedQuery';
import { analytics } from '../../shared/services';
import { userMessage } from '../../lib/failure';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useRegionLabel } from '../../stores/regions';
import { useSession } from '../../stores/session';
import { Button } from '../../ui';
import {
  checkFile,
  cleanUpDeleted,
  deleteEnvironment,
  deleteEnvironmentFile,
  listEnvironments,
  listMigrations,
  readRecoveryQuota,
} from './api';
import { ActionDialog, type EnvAction } from './ActionDialog';
import { EnvironmentTable, MigrationTable } from './EnvironmentTables';
import { useEnvironmentRegion } from './useEnvironmentRegion';
import { MigrationActionDialog, OpenRegionDialog, type MigrationAction } from './EnvironmentDialogs';
import { canCancelMigration, envLabel, type EnvRegion, type EnvRow, type FileCheck } from './rules';
import s from './environments.module.css';
import { environmentKeys } from './keys';
import { usePolling } from '../../shared/usePolling';

export interface PendingCleanup {
  domain: number;
  line: string;
  path: string;
}

/** The file deletion after a record's deletion; true when the file is gone. */
export async function removeFile(target: PendingCleanup): Promise<boolean> {
  try {
    await deleteEnvironmentFile(target.domain, target.line, target.path);
    return true;
  } catch (err) {
    logFailure('environments.delete-file', err);
    return false;
  }
}

export default function EnvironmentsView() {
  const label = useRegionLabel();
  const [params, setParams] = useSearchParams();
  const tab = params.get('tab') === 'transfers' ? 'transfers' : 'environments';
  const [page, setPage] = useState(1);
  const [keywordInput, setKeywordInput] = useState('');
  const [keywords, setKeywords] = useState('');
  const [action, setAction] = useState<EnvAction | null>(null);
  const [migrationAction, setMigrationAction] = useState<MigrationAction | null>(null);
  const [pending, setPending] = useState<PendingCleanup[]>([]);
  const [checks, setChecks] = useState<Record<string, FileCheck>>({});

  const { regions, region, domain, line, chooseRegion, askRegion, setAskRegion, opening, openRegion } = useEnvironmentRegion(() => setPage(1));

  const quota = useScopedQuery(environmentKeys.quota(domain, tab, page, keywords), (_scope, options) => readRecoveryQuota(options));
  useEffect(() => {
    if (quota.isError) toast.error('恢复配额读取失败，请刷新重试');
  }, [quota.isError, quota.errorUpdatedAt]);

  const list = useScopedQuery(
    environmentKeys.list(tab, domain, page, keywords),
    async (_scope, options) =>
      tab === 'transfers'
        ? { kind: 'transfers' as const, page: await listMigrations(page, options) }
        : { kind: 'environments' as const, page: await listEnvironments(domain!, page, keywords, options) },
    tab === 'transfers' || domain !== null,
  );
  const data = list.data;

  // A page past the last jumps to the last.
  if (data && page > data.page.pages) setPage(data.page.pages);

  // The background clean-up of records being deleted, and the file checks of saved ones.
  useEffect(() => {
    if (data?.kind !== 'environments' || domain === null) return;
    const controller = new AbortController();
    cleanUpDeleted(domain, line, controller.signal).catch((err: unknown) => logFailure('environments.cleanup', err));
    if (line !== '') {
      for (const row of data.page.rows) {
        if ((row.status !== 3 && row.status !== 4) || row.path === '') continue;
        checkFile(domain, line, row.path)
          .then((stat) => {
            if (!controller.signal.aborted) setChecks((c) => ({ ...c, [`${domain}:${row.path}`]: stat }));
          })
          .catch((err: unknown) => logFailure('environments.check-file', err));
      }
    }
    return () => controller.abort();
  }, [data, domain, line]);

  // Migrations that can still change are read again 5 seconds after each change.
  usePolling(list.refetch, list.dataUpdatedAt, 5000, data?.kind === 'transfers' && data.page.rows.some(canCancelMigration));

  const refresh = () => {
    void quota.refetch();
    void list.refetch();
  };

  const setTab = (next: 'environments' | 'transfers') => {
    setPage(1);
    setParams(next === 'transfers' ? { tab: 'transfers' } : {}, { replace: true });
  };

  const afterChange = () => {
    setAction(null);
    void list.refetch();
    void quota.refetch();
    void useSession.getState().refresh();
  };

  const onDeleted = (row: EnvRow, fileGone: boolean) => {
    if (!fileGone && domain !== null) {
      setPending((p) => [...p.filter((x) => x.path !== row.path), { domain, line, path: row.path }]);
      toast.error('环境记录已删除，但文件清理失败，请点击重试清理');
    } else toast.success('环境记录已删除');
    afterChange();
  };

  const retryCleanup = async (item: PendingCleanup) => {
    try {
      await deleteEnvironmentFile(item.domain, item.line, item.path);
      setPending((p) => p.filter((x) => x !== item));
      toast.success('环境文件已清理');
    } catch (err) {
      reportFailure({ name: 'environments.retry-cleanup', fallback: '环境文件清理失败' }, err);
    }
  };

  const rows: EnvRow[] =
    data?.kind === 'environments'
      ? data.page.rows.map((r) => {
          const check = domain !== null ? checks[`${domain}:${r.path}`] : undefined;
          return check ? { ...r, ...envLabel(r, check) } : r;
        })
      : [];
  const otherOpened = regions.filter((r) => r.opened && r.domain !== domain);
  const regionText = (r: EnvRegion) => (r.opened ? label(r.domain) : `${label(r.domain)}（未开通）`);

  return (
    <div className={s.page}>
      <div className={s.toolbar}>
        <select
          aria-label="区域"
          className={s.select}
          value={region ? String(region.domain) : ''}
          onChange={(e) => chooseRegion(Number(e.target.value))}
        >
          <option value="" disabled>
            选择区域
          </option>
          {regions.map((r) => (
            <option key={r.domain} value={r.domain}>
              {regionText(r)}
            </option>
          ))}
        </select>
        {tab === 'environments' && (
          <form
            className={s.search}
            role="search"
            onSubmit={(e) => {
              e.preventDefault();
              setKeywords(keywordInput.trim());
              setPage(1);
            }}
          >
            <input
              aria-label="搜索环境"
              placeholder="环境名称"
              value={keywordInput}
              onChange={(e) => setKeywordInput(e.target.value)}
            />
            <Button type="submit">搜索</Button>
          </form>
        )}
        <Button onClick={refresh}>刷新</Button>
        <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.snapshotHelp)}>
          使用说明
        </Button>
      </div>

      <div className={s.tabs} role="tablist" aria-label="环境与迁移">
        <button type="button" role="tab" aria-selected={tab === 'environments'} onClick={() => setTab('environments')}>
          环境列表
        </button>
        <button type="button" role="tab" aria-selected={tab === 'transfers'} onClick={() => setTab('transfers')}>
          迁移任务
        </button>
      </div>

      {pending.length > 0 && (
        <ul className={s.pending} aria-label="待清理的环境文件">
          {pending.map((item) => (
            <li key={`${item.domain}:${item.path}`}>
              <span>{item.path}</span>
              <Button onClick={() => void retryCleanup(item)}>重试清理</Button>
            </li>
          ))}
        </ul>
      )}

      {tab === 'environments' && domain === null ? (
        <div className={s.empty}>
          <p>暂无可用区域</p>
          <Button variant="primary" onClick={() => void openConsolePage(CONSOLE_PAGES.envList)}>
            开通区域
          </Button>
        </div>
      ) : list.isError ? (
        <div className={s.empty} role="alert">
          <p className={s.emptyTitle}>环境数据加载失败</p>
          <p>{userMessage(list.error, { fallback: '获取环境数据失败', showText: true })}</p>
          <Button onClick={() => void list.refetch()}>重新加载</Button>
        </div>
      ) : !data ? (
        <div className={s.empty}>正在读取环境…</div>
      ) : data.kind === 'environments' ? (
        rows.length === 0 ? (
          <div className={s.empty}>
            <p className={s.emptyTitle}>暂无环境</p>
            <p>在实例中保存环境后，即可在这里管理。</p>
          </div>
        ) : (
          <EnvironmentTable
            rows={rows}
            quota={quota.data ?? null}
            quotaReadAt={quota.dataUpdatedAt}
            canMigrateAway={otherOpened.length > 0}
            onAction={setAction}
          />
        )
      ) : data.page.rows.length === 0 ? (
        <div className={s.empty}>
          <p className={s.emptyTitle}>暂无迁移任务</p>
          <p>发起跨区迁移后，可在这里查看进度。</p>
        </div>
      ) : (
        <MigrationTable rows={data.page.rows} regionLabel={label} onAction={(row, kind) => setMigrationAction({ row, kind })} />
      )}

      <footer className={s.footer}>
        <span>{data ? `共 ${data.page.total} 条 · 第 ${page} / ${data.page.pages} 页` : '正在读取'}</span>
        <Button disabled={page <= 1} onClick={() => setPage((p) => Math.max(1, p - 1))}>
          上一页
        </Button>
        <Button disabled={!data || page >= data.page.pages} onClick={() => setPage((p) => p + 1)}>
          下一页
        </Button>
      </footer>

      {action && <ActionDialog
        key={`${action.kind}:${action.row.id}`}
        action={action}
        onClose={() => setAction(null)}
        region={region}
        targets={otherOpened}
        quota={quota.data ?? null}
        regionText={regionText}
        onDone={(kind) => {
          if (kind === 'migrate') setTab('transfers');
          afterChange();
        }}
        onDelete={async (row) => {
          analytics.event('delete_snapshot', { id: row.id });
          await deleteEnvironment(row.id);
          if (row.path.trim() === '' || row.path.trim() === '/') {
            toast.error('环境文件信息不完整，请刷新后重试');
            afterChange();
            return;
          }
          onDeleted(row, domain === null ? false : await removeFile({ domain, line, path: row.path }));
        }}
      />}

      <MigrationActionDialog
        action={migrationAction}
        onClose={() => setMigrationAction(null)}
        onDone={() => {
          setMigrationAction(null);
          void list.refetch();
        }}
      />
      <OpenRegionDialog region={askRegion} regionLabel={label} opening={opening} onClose={() => setAskRegion(null)} onOpen={() => void openRegion()} />
    </div>
  );
}
