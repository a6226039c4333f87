import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { toast } from 'sonner';
import { logFailure, reportFailure, runAction } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { useScopedQuery } from '../../shared/scopedQuery';
import { analytics } from '../../shared/services';
import { AuthService } from '../../bindings';
import { formatDateTime, formatSize } from '../../lib/formats';
import { userMessage } from '../../lib/failure';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useRegionLabel } from '../../stores/regions';
import { useSelection } from '../../stores/selection';
import { useSession } from '../../stores/session';
import { Button, Dialog } from '../../ui';
import {
  checkFile,
  cleanUpDeleted,
  deleteEnvironment,
  deleteEnvironmentFile,
  listEnvironments,
  listMigrations,
  operateMigration,
  readRecoveryQuota,
} from './api';
import { ActionDialog, type EnvAction } from './ActionDialog';
import {
  canCancelMigration,
  canDelete,
  canMigrate,
  canRetryMigration,
  chosenRegion,
  envLabel,
  envRegions,
  recoveryAllowed,
  type EnvRegion,
  type EnvRow,
  type FileCheck,
  type MigrationRow,
} from './rules';
import s from './environments.module.css';

const FAILED_LABELS = new Set(['保存失败', '文件异常', '文件已删除', '不可用']);
const GOOD_LABELS = new Set(['已保存', '运行中']);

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
  const profile = useSession((st) => st.user);
  const selectedDomain = useSelection((st) => (st.scopeType === 'personal' ? st.domain : null));
  const label = useRegionLabel();
  const [params, setParams] = useSearchParams();
  const tab = params.get('tab') === 'transfers' ? 'transfers' : 'environments';
  const [picked, setPicked] = useState<number | null>(null);
  const [page, setPage] = useState(1);
  const [keywordInput, setKeywordInput] = useState('');
  const [keywords, setKeywords] = useState('');
  const [askRegion, setAskRegion] = useState<EnvRegion | null>(null);
  const [opening, setOpening] = useState(false);
  const [action, setAction] = useState<EnvAction | null>(null);
  const [migrationAction, setMigrationAction] = useState<{ row: MigrationRow; kind: 'cancel' | 'retry' } | null>(null);
  const [pending, setPending] = useState<PendingCleanup[]>([]);
  const [checks, setChecks] = useState<Record<string, FileCheck>>({});

  const regions = useMemo(() => envRegions(profile), [profile]);
  const region = chosenRegion(regions, picked, selectedDomain, profile?.user?.domain ?? null);
  const domain = region?.opened ? region.domain : null;
  const line = region?.line ?? '';

  const quota = useScopedQuery('environments.quota', [domain, tab, page, keywords], (_scope, options) => readRecoveryQuota(options));
  useEffect(() => {
    if (quota.isError) toast.error('恢复配额读取失败，请刷新重试');
  }, [quota.isError, quota.errorUpdatedAt]);

  const list = useScopedQuery(
    'environments.list',
    [tab, domain, page, keywords],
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
  useEffect(() => {
    if (data?.kind !== 'transfers' || !data.page.rows.some(canCancelMigration)) return;
    const timer = window.setTimeout(() => void list.refetch(), 5000);
    return () => window.clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data, list.dataUpdatedAt]);

  const refresh = () => {
    void quota.refetch();
    void list.refetch();
  };

  const setTab = (next: 'environments' | 'transfers') => {
    setPage(1);
    setParams(next === 'transfers' ? { tab: 'transfers' } : {}, { replace: true });
  };

  const chooseRegion = (value: number) => {
    const next = regions.find((r) => r.domain === value);
    if (!next) return;
    if (!next.opened) {
      setAskRegion(next);
      return;
    }
    setPicked(next.domain);
    setPage(1);
    if (next.line !== '') {
      useSelection
        .getState()
        .select({ scopeType: 'personal', teamId: 0, domain: next.domain, line: next.line })
        .catch((err: unknown) => logFailure('environments.selection', err));
    }
  };

  const openRegion = async () => {
    if (!askRegion) return;
    setOpening(true);
    const target = askRegion.domain;
    const opened = await runAction(
      { name: 'environments.open-region', fallback: '开通区域失败，请重试或联系客服', showText: true },
      () => AuthService.RegisterUserDomain(target),
    );
    if (opened.ok) {
      const ok = await useSession.getState().refresh();
      if (!ok) toast.error('区域已开通，但登录状态已失效，请重新登录后再试');
      else {
        setPicked(target);
        setPage(1);
        toast.success('区域已开通');
        const fresh = envRegions(useSession.getState().user).find((r) => r.domain === target);
        if (fresh?.opened && fresh.line !== '') {
          useSelection
            .getState()
            .select({ scopeType: 'personal', teamId: 0, domain: target, line: fresh.line })
            .catch((err: unknown) => logFailure('environments.selection', err));
        }
      }
      setAskRegion(null);
    }
    setOpening(false);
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

  const runMigrationAction = async () => {
    if (!migrationAction) return;
    const { row, kind } = migrationAction;
    const done = await runAction({ name: `environments.migration.${kind}`, fallback: '迁移任务操作失败' }, () => operateMigration(row.id, kind));
    if (!done.ok) return;
    toast.success('迁移任务操作已提交');
    setMigrationAction(null);
    void list.refetch();
  };

  // Recovery is judged at the moment the quota was read.
  const now = quota.dataUpdatedAt;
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
          <div className={s.tableWrap}>
            <table className={s.table} aria-label="环境列表">
              <thead>
                <tr>
                  <th>环境名称</th>
                  <th>编号</th>
                  <th>类型</th>
                  <th>大小</th>
                  <th>状态</th>
                  <th>创建时间</th>
                  <th>操作</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => {
                  const migrate = canMigrate(row) && otherOpened.length > 0;
                  const recover = recoveryAllowed(row, quota.data ?? null, now);
                  return (
                    <tr key={row.id}>
                      <td className={s.name}>{row.name}</td>
                      <td>{row.id}</td>
                      <td>{row.resumable ? '通用环境' : '普通环境'}</td>
                      <td>{formatSize(row.sizeBytes)}</td>
                      <td>
                        <span
                          className={FAILED_LABELS.has(row.label) ? s.statusBad : GOOD_LABELS.has(row.label) ? s.statusGood : s.status}
                          title={row.message || undefined}
                        >
                          {row.label}
                        </span>
                      </td>
                      <td>{formatDateTime(row.createdMs)}</td>
                      <td>
                        <div className={s.actions}>
                          <Button variant="link" disabled={row.flagId <= 0} onClick={() => setAction({ kind: 'rename', row })}>
                            重命名
                          </Button>
                          <Button
                            variant="link"
                            disabled={!migrate}
                            title={row.resumable ? '通用环境暂不支持跨区迁移' : undefined}
                            onClick={() => setAction({ kind: 'migrate', row })}
                          >
                            跨区迁移
                          </Button>
                          <Button
                            variant="link"
                            disabled={!recover}
                            title={recover ? undefined : '恢复权限、配额或大小不满足要求'}
                            onClick={() => setAction({ kind: 'recover', row })}
                          >
                            恢复环境
                          </Button>
                          <Button
                            variant="link"
                            disabled={!canDelete(row)}
                            title={row.status === 4 ? '环境正在使用中，无法删除' : undefined}
                            onClick={() => setAction({ kind: 'delete', row })}
                          >
                            删除环境
                          </Button>
                        </div>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )
      ) : data.page.rows.length === 0 ? (
        <div className={s.empty}>
          <p className={s.emptyTitle}>暂无迁移任务</p>
          <p>发起跨区迁移后，可在这里查看进度。</p>
        </div>
      ) : (
        <div className={s.tableWrap}>
          <table className={s.table} aria-label="迁移任务">
            <thead>
              <tr>
                <th>环境名称</th>
                <th>区域</th>
                <th>大小</th>
                <th>状态 / 进度</th>
                <th>发起时间</th>
                <th>操作</th>
              </tr>
            </thead>
            <tbody>
              {data.page.rows.map((m) => (
                <tr key={m.id}>
                  <td className={s.name}>{m.name}</td>
                  <td>
                    {label(m.source)} → {label(m.target)}
                  </td>
                  <td>{formatSize(m.sizeBytes)}</td>
                  <td>
                    <span>
                      {m.label} · {m.progress}%
                    </span>
                    <progress className={s.progress} max={100} value={m.progress} aria-label={`${m.name} 迁移进度`} />
                  </td>
                  <td>{formatDateTime(m.requestedMs)}</td>
                  <td>
                    <div className={s.actions}>
                      {canCancelMigration(m) && (
                        <Button variant="link" onClick={() => setMigrationAction({ row: m, kind: 'cancel' })}>
                          取消
                        </Button>
                      )}
                      {canRetryMigration(m) && (
                        <Button variant="link" onClick={() => setMigrationAction({ row: m, kind: 'retry' })}>
                          重试
                        </Button>
                      )}
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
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

      <Dialog
        open={migrationAction !== null}
        onClose={() => setMigrationAction(null)}
        title={migrationAction?.kind === 'retry' ? '重试迁移任务' : '取消迁移任务'}
        description={`确认${migrationAction?.kind === 'retry' ? '重新提交' : '取消'}「${migrationAction?.row.name ?? ''}」的迁移任务？`}
      >
        <Button onClick={() => setMigrationAction(null)}>返回</Button>
        <Button variant={migrationAction?.kind === 'cancel' ? 'danger' : 'primary'} onClick={() => void runMigrationAction()}>
          确认
        </Button>
      </Dialog>

      <Dialog
        open={askRegion !== null}
        onClose={() => setAskRegion(null)}
        busy={opening}
        title="使用新区域提示"
        description={`网盘或环境数据只能在同区域实例中访问，是否继续切换到 ${askRegion ? label(askRegion.domain) : ''}？`}
      >
        <Button disabled={opening} onClick={() => setAskRegion(null)}>
          取消
        </Button>
        <Button variant="primary" disabled={opening} onClick={() => void openRegion()}>
          {opening ? '正在开通…' : '确认开通并切换'}
        </Button>
      </Dialog>
    </div>
  );
}
