import { useQueryClient } from '@tanstack/react-query';
import { FolderOpen, RefreshCw, TerminalSquare } from 'lucide-react';
import { useEffect, useState, type FormEvent } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { logFailure } from '../../lib/action';
import { useScopedQuery } from '../../shared/scopedQuery';
import { userMessage } from '../../lib/failure';
import { Button, Table } from '../../ui';
import { PAGE_SIZE, readInstances } from './api';
import { OperationsBar } from './OperationsBar';
import { billingSummary, isReleased, listPollDelayMs, STATUS_FILTERS } from './record';
import { CopyButton, memoryGB, StatusBadge } from './parts';
import { answeredAt, usePolling } from '../../shared/usePolling';
import s from './instances.module.css';
import { instanceKeys } from './keys';

/** The instance list: search, status filter, pages, and polling while shown. */
export function InstanceList({ active }: { active: boolean }) {
  const navigate = useNavigate();
  const location = useLocation();
  const queryClient = useQueryClient();
  const [draft, setDraft] = useState('');
  const [keywords, setKeywords] = useState('');
  const [statuses, setStatuses] = useState('');
  const [page, setPage] = useState(1);

  // A link from the billing view fills the search once (navigation state, or the `search` query).
  const stateKeyword = (location.state as { billingKeyword?: unknown } | null)?.billingKeyword;
  const billingKeyword = typeof stateKeyword === 'string' ? stateKeyword : new URLSearchParams(location.search).get('search');
  const [seenKey, setSeenKey] = useState('');
  if (billingKeyword !== null && billingKeyword.trim() !== '' && location.key !== seenKey) {
    setSeenKey(location.key);
    setDraft(billingKeyword.trim());
    setKeywords(billingKeyword.trim());
    setPage(1);
  }

  // Back from a rental: page 1 without filters, read again.
  const [previousPath, setPreviousPath] = useState(location.pathname);
  if (location.pathname !== previousPath) {
    setPreviousPath(location.pathname);
    if (previousPath === '/instances/rent' && location.pathname === '/instances') {
      setDraft('');
      setKeywords('');
      setStatuses('');
      setPage(1);
      void queryClient.invalidateQueries({ predicate: instanceKeys.lists });
    }
  }

  const query = useScopedQuery(instanceKeys.list(page, keywords, statuses), (_scope, options) =>
    readInstances({ page, keywords, statuses }, options),
  active);
  const data = query.data;
  usePolling(query.refetch, answeredAt(query), listPollDelayMs(data?.records ?? []), active);

  useEffect(() => {
    if (query.error) logFailure('instances.list', query.error);
  }, [query.error]);
  useEffect(() => {
    if (!active) void queryClient.cancelQueries({ predicate: instanceKeys.lists });
  }, [active, queryClient]);

  if (data && page > data.numPages) setPage(data.numPages);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    setKeywords(draft.trim());
    setPage(1);
  };

  const records = data?.records ?? [];
  const countText = query.isFetching ? '正在更新…' : `${data?.total ?? 0} 个实例`;
  const emptyText = query.isPending ? '正在获取实例…' : query.isError ? '实例列表加载失败' : '暂无符合条件的实例';

  return (
    <section className={s.page} aria-label="实例列表">
      <div className={s.toolbar}>
        <form className={s.search} onSubmit={submit} role="search">
          <input
            className={s.input}
            aria-label="搜索实例名称或 ID"
            placeholder="搜索实例名称或 ID"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
          />
          <Button type="submit">搜索</Button>
        </form>
        <select
          className={s.input}
          aria-label="状态筛选"
          value={statuses}
          onChange={(e) => {
            setStatuses(e.target.value);
            setPage(1);
          }}
        >
          {STATUS_FILTERS.map((f) => (
            <option key={f.label} value={f.value}>
              {f.label}
            </option>
          ))}
        </select>
        <span className={s.count} aria-live="polite">
          {countText}
        </span>
        <span className={s.spacer} />
        <Button onClick={() => void query.refetch()}>
          <RefreshCw size={14} aria-hidden /> 刷新
        </Button>
        <Button variant="primary" onClick={() => void navigate('/instances/rent')}>
          租用实例
        </Button>
      </div>

      {query.isError && (
        <div className={s.alert} role="alert">
          {userMessage(query.error, { fallback: '获取实例列表失败', showText: true })}
          <Button onClick={() => void query.refetch()}>重试</Button>
        </div>
      )}

      <Table
        className={s.table}
        below={
          records.length === 0 && (
            <div className={s.empty}>
              <strong>{emptyText}</strong>
              {!query.isPending && !query.isError && <p>可以调整搜索和筛选条件，或租用一个新实例。</p>}
            </div>
          )
        }
        columns={['实例', '状态', '配置', '区域', '计费', '操作']}
      >
        {records.map((r) => {
          const bill = billingSummary(r);
          return (
            <tr key={r.id || r.displayID}>
              <td>
                <button type="button" className={s.nameLink} onClick={() => void navigate(`/instances/${r.id}`)}>
                  {r.name}
                </button>
                <div className={s.sub}>
                  {r.displayID}
                  <CopyButton value={r.displayID} label="复制实例 ID" />
                </div>
              </td>
              <td>
                <StatusBadge record={r} />
              </td>
              <td>
                <div>{`${r.quantity} × ${r.accelerator}`}</div>
                <div className={s.sub}>{`${r.cpuCount} vCPU · ${memoryGB(r.memoryMB)} GB`}</div>
              </td>
              <td>{r.region || '--'}</td>
              <td>
                {bill.label && <span className={s.sub}>{bill.label} </span>}
                {bill.amount}
              </td>
              <td>
                <div className={s.rowActions}>
                  {!isReleased(r.rawStatus) && (
                    <>
                      <Button
                        aria-label="打开终端"
                        title={r.canConnect ? '打开终端' : '实例运行且 SSH 可用时可打开终端'}
                        disabled={!r.canConnect}
                        onClick={() => void navigate(`/instances/${r.id}/terminal`)}
                      >
                        <TerminalSquare size={14} aria-hidden />
                      </Button>
                      <Button
                        aria-label="打开实例文件"
                        title={r.canConnect ? '打开实例文件' : '实例运行且 SSH 可用时可打开文件'}
                        disabled={!r.canConnect}
                        onClick={() => void navigate(`/instances/${r.id}/files`)}
                      >
                        <FolderOpen size={14} aria-hidden />
                      </Button>
                    </>
                  )}
                  <OperationsBar record={r} inList />
                </div>
              </td>
            </tr>
          );
        })}
      </Table>

      <footer className={s.footer}>
        <span>{`每页 ${PAGE_SIZE} 个实例 · 自动更新状态`}</span>
        <span className={s.spacer} />
        <Button disabled={page <= 1} onClick={() => setPage(page - 1)}>
          上一页
        </Button>
        <span>{`${page} / ${data?.numPages ?? 1}`}</span>
        <Button disabled={page >= (data?.numPages ?? 1)} onClick={() => setPage(page + 1)}>
          下一页
        </Button>
      </footer>
    </section>
  );
}
