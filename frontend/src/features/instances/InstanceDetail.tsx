import { ArrowLeft, RefreshCw } from 'lucide-react';
import { lazy, Suspense, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { logFailure } from '../../lib/action';
import { useScopedQuery } from '../../shared/scopedQuery';
import { userMessage } from '../../lib/failure';
import { Button } from '../../ui';
import { readInstance } from './api';
import { OperationsBar } from './OperationsBar';
import { Overview } from './Overview';
import { CopyButton, memoryGB, StatusBadge } from './parts';
import type { InstanceRecord } from './record';
import { answeredAt, usePolling } from '../../shared/usePolling';
import s from './instances.module.css';
import { instanceKeys } from './keys';

const MonitorTab = lazy(() => import('./MonitorTab'));
const TerminalTab = lazy(() => import('./terminal/TerminalTab'));
const InstanceFiles = lazy(() => import('./InstanceFiles'));

export type TabName = 'overview' | 'files' | 'terminal' | 'monitor';
const TABS: { name: TabName; label: string }[] = [
  { name: 'overview', label: '概览' },
  { name: 'files', label: '文件' },
  { name: 'terminal', label: '终端' },
  { name: 'monitor', label: '监控' },
];

/** One instance's page; kept mounted while hidden, remembering its tab. */
export function InstanceDetail({ id, tab, shown }: { id: number; tab: TabName; shown: boolean }) {
  const navigate = useNavigate();
  const query = useScopedQuery(instanceKeys.detail(id), (_scope, options) => readInstance(id, options), true);
  const record: InstanceRecord | undefined = query.data;
  usePolling(query.refetch, answeredAt(query), 15_000, shown);
  useEffect(() => {
    if (query.error) logFailure('instances.detail', query.error);
  }, [query.error]);

  // The files and terminal tabs are created on first use and then kept.
  const [opened, setOpened] = useState<Set<TabName>>(() => new Set([tab]));
  if (!opened.has(tab)) setOpened(new Set([...opened, tab]));

  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const select = (name: TabName) => void navigate(name === 'overview' ? `/instances/${id}` : `/instances/${id}/${name}`);
  const onTabKey = (e: KeyboardEvent, index: number) => {
    const last = TABS.length - 1;
    const next = e.key === 'ArrowRight' ? (index === last ? 0 : index + 1) : e.key === 'ArrowLeft' ? (index === 0 ? last : index - 1) : e.key === 'Home' ? 0 : e.key === 'End' ? last : -1;
    if (next < 0) return;
    e.preventDefault();
    tabRefs.current[next]?.focus();
    select(TABS[next].name);
  };

  const canConnect = record?.canConnect === true;
  const subtitle = record
    ? `${record.region || '--'} · ${record.quantity} × ${record.accelerator} · ${memoryGB(record.memoryMB)} GB 内存`
    : '正在获取实例信息';

  return (
    <section className={s.page} aria-label={record ? record.name : `实例 ${id}`}>
      <header className={s.detailHeader}>
        <div className={s.detailLead}>
          <Button variant="link" onClick={() => void navigate('/instances')}>
            <ArrowLeft size={14} aria-hidden /> 全部实例
          </Button>
          <div className={s.detailTitle}>
            <h2>{record?.name ?? '实例'}</h2>
            {record && <StatusBadge record={record} />}
            <span className={s.detailSub} title={subtitle}>
              {subtitle}
            </span>
          </div>
        </div>
        <div className={s.detailTools}>
          <span className={s.sub}>
            实例 ID {record?.displayID ?? '--'}
            {record && <CopyButton value={record.displayID} label="复制实例 ID" />}
          </span>
          <Button aria-label="刷新" onClick={() => void query.refetch()}>
            <RefreshCw size={14} aria-hidden />
          </Button>
          <Button disabled={!canConnect} onClick={() => select('terminal')}>
            终端
          </Button>
          {record && <OperationsBar record={record} />}
        </div>
      </header>

      {query.isError && (
        <div className={s.alert} role="alert">
          {userMessage(query.error, { fallback: '获取实例信息失败', showText: true })}
          <Button onClick={() => void query.refetch()}>重新获取实例</Button>
        </div>
      )}

      <div role="tablist" aria-label="实例详情" className={s.tabs}>
        {TABS.map((t, i) => (
          <button
            key={t.name}
            ref={(el) => {
              tabRefs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`instance-${id}-tab-${t.name}`}
            aria-selected={tab === t.name}
            aria-controls={`instance-${id}-panel-${t.name}`}
            tabIndex={tab === t.name ? 0 : -1}
            className={s.tab}
            onClick={() => select(t.name)}
            onKeyDown={(e) => onTabKey(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>

      {TABS.map((t) => (
        <div
          key={t.name}
          role="tabpanel"
          id={`instance-${id}-panel-${t.name}`}
          aria-labelledby={`instance-${id}-tab-${t.name}`}
          hidden={tab !== t.name}
          className={t.name === 'terminal' ? s.panelFill : s.panel}
        >
          {t.name === 'overview' && tab === 'overview' && record && <Overview record={record} shown={shown} onTab={select} />}
          {t.name === 'files' &&
            opened.has('files') &&
            (canConnect && record ? (
              <Suspense fallback={<p className={s.note}>正在加载文件列表…</p>}>
                <InstanceFiles record={record} shown={shown && tab === 'files'} />
              </Suspense>
            ) : (
              <p className={s.note}>{record ? '实例运行且 SSH 可用时，可以管理实例文件。' : '正在获取实例信息'}</p>
            ))}
          {t.name === 'terminal' &&
            opened.has('terminal') &&
            (canConnect || record === undefined ? (
              <Suspense fallback={<p className={s.note}>正在准备远程终端…</p>}>
                {record && <TerminalTab record={record} shown={shown && tab === 'terminal'} />}
              </Suspense>
            ) : (
              <p className={s.note}>实例运行且 SSH 可用时，可以连接远程终端。</p>
            ))}
          {t.name === 'monitor' &&
            tab === 'monitor' &&
            record &&
            (record.status === 2 ? (
              <Suspense fallback={<p className={s.note}>正在加载监控数据…</p>}>
                <MonitorTab displayID={record.displayID} shown={shown} />
              </Suspense>
            ) : (
              <p className={s.note}>实例运行中时，可以查看实时监控。</p>
            ))}
        </div>
      ))}
    </section>
  );
}
