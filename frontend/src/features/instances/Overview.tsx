import { useEffect } from 'react';
import { logFailure, runAction } from '../../lib/action';
import { useScopedQuery } from '../../shared/scopedQuery';
import { openConsolePage } from '../../shared/console';
import { openInSystemBrowser } from '../../runtime/shell';
import { InstanceService } from '../../bindings';
import { userMessage } from '../../lib/failure';
import { Button, Card } from '../../ui';
import { readBills, readMonitor } from './api';
import { copyText, CopyButton } from './parts';
import { billingSummary, durationText, isWebLink, list, num, obj, runningText, statusLabel, timeText, type Connection, type InstanceRecord, type Json } from './record';
import { answeredAt, usePolling } from '../../shared/usePolling';
import type { TabName } from './InstanceDetail';
import s from './instances.module.css';
import { instanceKeys } from './keys';

const dash = (v: string | number | undefined | null) => (v === undefined || v === null || v === '' || v === 0 ? '--' : String(v));
const two = (v: number) => String(Math.round(v * 100) / 100);

const openConsole = (path: string) => void openConsolePage(path);

/** The address a connection is reached at, as the user would type it. */
export function connectionCommand(c: Connection): string {
  if (c.protocol === 1) {
    try {
      const url = new URL(c.url.includes('://') ? c.url : `ssh://${c.url}`);
      return `ssh ${c.user}@${url.hostname}${url.port ? ` -p ${url.port}` : ''}`;
    } catch {
      return c.url;
    }
  }
  if (c.protocol === 3) {
    try {
      const url = new URL(c.url.includes('://') ? c.url : `vnc://${c.url}`);
      return `${c.user}@${url.hostname}:${url.port}`;
    } catch {
      return c.url;
    }
  }
  return c.url;
}

/** The utilisation (summed over the cards, %) and memory ({used}/{total} GB) rows of one kind of accelerator. */
function acceleratorRows(cards: Json[], label: string, memoryLabel: string, utilKey: string): [string, string][] {
  if (cards.length === 0) return [];
  const sum = (read: (c: Json) => unknown) => cards.reduce((a, c) => a + num(read(c)), 0);
  return [
    [label, `${two(sum((c) => c[utilKey]))}%`],
    [memoryLabel, `${two(sum((c) => c.memUsedMB ?? c.memUsed) / 1024)}/${two(sum((c) => c.memTotalMB ?? c.memTotal) / 1024)} GB`],
  ];
}

function LiveFigures({ record, shown, onTab }: { record: InstanceRecord; shown: boolean; onTab: (t: TabName) => void }) {
  const query = useScopedQuery(instanceKeys.monitor(record.displayID), (_s, options) => readMonitor(record.displayID, options), shown);
  usePolling(query.refetch, answeredAt(query), 15_000, shown);
  const usage = query.data?.usage ?? {};
  const rows: [string, string][] = [
    ...acceleratorRows(list(usage.gpuState).map(obj), 'GPU', '显存', 'gpuUtilPercent'),
    ...acceleratorRows(list(usage.npuState).map(obj), 'NPU', 'NPU 内存', 'npuUtilPercent'),
  ];
  if (usage.cpuUtilPercent !== undefined) rows.push(['CPU', `${two(num(usage.cpuUtilPercent))}%`]);
  if (usage.ramUsageMB !== undefined) rows.push(['内存', `${two(num(usage.ramUsageMB) / 1024)}/${two(record.memoryMB / 1024)} GB`]);
  if (usage.diskUsageGB !== undefined) rows.push(['硬盘', `${two(num(usage.diskUsageGB))}/${two(record.diskGB)} GB`]);
  return (
    <Card className={s.card}>
      <div className={s.cardHead}>
        <h3>实时监控</h3>
        <Button variant="link" onClick={() => onTab('monitor')}>
          监控详情
        </Button>
      </div>
      {query.isError ? (
        <p role="alert">{userMessage(query.error, { fallback: '获取实时监控失败', showText: true })}</p>
      ) : rows.length === 0 ? (
        <p className={s.sub}>暂无实时监控数据</p>
      ) : (
        <dl className={s.rows}>
          {rows.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
    </Card>
  );
}

function Connections({ record, onTab }: { record: InstanceRecord; onTab: (t: TabName) => void }) {
  if (record.status !== 2) {
    return <p className={s.sub}>当前状态暂不可连接，实例进入运行中后会显示全部连接方式。</p>;
  }
  const copyPassword = async (c: Connection) => {
    const result = await runAction({ name: 'instances.password', fallback: '获取连接密码失败', showText: true }, () =>
      c.protocol === 4 ? InstanceService.GetRDPPassword(record.id) : InstanceService.GetSSHPassword(record.id),
    );
    if (result.ok) await copyText(result.value);
  };
  const hasSSH = record.connections.some((c) => c.protocol === 1);
  const hasJupyter = record.connections.some((c) => c.protocol === 2 && c.port === 8888);
  return (
    <>
      <p className={s.sub}>以下链接非长期有效，偶尔会因网络问题而变更。</p>
      <div className={s.rowActions}>
        <Button disabled={!record.canConnect} onClick={() => onTab('terminal')}>
          打开终端
        </Button>
        <Button disabled={!record.canConnect} onClick={() => onTab('files')}>
          实例文件
        </Button>
      </div>
      {record.connections.length === 0 && <p className={s.sub}>暂无可用连接信息</p>}
      {record.connections.map((c) => {
        const command = connectionCommand(c);
        return (
          <div key={`${c.protocol}-${c.port}-${c.url}`} className={s.connection}>
            <strong>{c.label}</strong>
            <code>{command}</code>
            <CopyButton value={command} label={`复制 ${c.label} 地址`} />
            {c.protocol === 2 && isWebLink(c.url) && (
              <Button variant="link" onClick={() => openInSystemBrowser(c.url)}>
                打开
              </Button>
            )}
            {c.protocol === 2 && c.port !== 8787 && c.port !== 8888 && <p className={s.sub}>访问此端口链接前，请确保已经启动相应的服务。</p>}
            {(c.protocol === 1 || c.protocol === 3 || c.protocol === 4) && (
              <span className={s.sub}>
                密码 •••••••••••• <Button variant="link" onClick={() => void copyPassword(c)}>{`复制 ${c.label} 密码`}</Button>
              </span>
            )}
            {c.protocol === 3 && (
              <Button variant="link" onClick={() => openConsole('/supports/doc-vnc-connect-quorrel/')}>
                VNC 连接指南
              </Button>
            )}
            {c.protocol === 4 && (
              <Button variant="link" onClick={() => openConsole('/supports/contact/methods/')}>
                Windows 连接帮助
              </Button>
            )}
          </div>
        );
      })}
      {hasSSH && (
        <div className={s.rowActions}>
          {[
            ['PyCharm', 'pycharm'],
            ['VS Code', 'vscode'],
            ['XShell', 'xshell'],
            ['Putty', 'putty'],
            ...(hasJupyter ? [['Spyder', 'spyder']] : []),
          ].map(([tool, slug]) => (
            <Button key={slug} variant="link" onClick={() => openConsole(`/supports/doc-${slug}-connect-quorrel/`)}>
              {`${tool} 连接指南`}
            </Button>
          ))}
        </div>
      )}
    </>
  );
}

function Bills({ record, shown }: { record: InstanceRecord; shown: boolean }) {
  const query = useScopedQuery(instanceKeys.bills(record.displayID, record.status, record.totalCost), (_s, o) => readBills(record.displayID, o), shown);
  useEffect(() => {
    if (query.error) logFailure('instances.bills', query.error);
  }, [query.error]);
  const price = `¥${(record.hourlyMillicent / 100000).toFixed(2)}/小时`;
  const currentEnd = (status: number) =>
    [1, -3, -4].includes(status) ? '尚未开始计费' : status === 2 ? '计费中' : status >= 5 && status <= 13 && status !== 6 ? '计费已暂停' : '--';
  if (query.isPending) return <p className={s.sub}>正在获取计费记录…</p>;
  if (query.isError)
    return (
      <p role="alert">
        {userMessage(query.error, { fallback: '获取计费记录失败', showText: true })} <Button onClick={() => void query.refetch()}>重试</Button>
      </p>
    );
  if (query.data.length === 0) return <p className={s.sub}>暂无计费记录</p>;
  return (
    <ul className={s.bills}>
      {query.data.map((b) => (
        <li key={b.key}>
          <div>
            {b.current ? currentEnd(record.status) : b.end ? timeText(b.end) : '--'} ← {b.start ? timeText(b.start) : '--'}
          </div>
          <div className={s.sub}>
            价格 {price} · 费用 ¥{Math.abs(b.amountCent / 100).toFixed(2)} · 时长 {durationText(b.durationSec)}
            {b.timeCardSec > 0 && ` · 时长卡 -${durationText(b.timeCardSec)}`}
            {b.bonusCent > 0 && ` · Pellix -¥${(b.bonusCent / 100).toFixed(2)}`}
            {b.couponYuan > 0 && ` · 优惠券 -¥${b.couponYuan.toFixed(2)}`}
          </div>
        </li>
      ))}
    </ul>
  );
}

export function Overview({ record, shown, onTab }: { record: InstanceRecord; shown: boolean; onTab: (t: TabName) => void }) {
  const starting = [1, -3, -4].includes(record.status);
  const bill = billingSummary(record);
  const env: [string, string][] = [
    ['镜像', dash(record.image)],
    ...(record.imageDescription ? [['镜像描述', record.imageDescription] as [string, string]] : []),
    ...(record.snapshotSource ? [['环境', record.snapshotSource] as [string, string]] : []),
    ['区域', dash(record.region)],
    ['创建时间', record.createdAt ? timeText(record.createdAt) : '--'],
    ['挂载', record.mounts.length ? record.mounts.map((m) => `${m.source}:${m.dest}${m.readOnly ? '（只读）' : ''}`).join('\n') : '--'],
    ['入口命令', dash(record.command)],
    ['环境变量', dash(record.env)],
    ['端口导出', dash(record.portExports)],
  ];
  const hardware: [string, string][] = [
    ['计算资源', `${record.quantity} × ${record.accelerator}`],
    ['显卡内存', record.acceleratorMemoryMB ? `${Math.ceil(record.acceleratorMemoryMB / 1024)} GB` : '--'],
    ['CPU', record.cpuCount ? `${record.cpuCount} vCPU · ${dash(record.cpu)}` : '--'],
    ['可使用内存', record.memoryMB ? `${Math.round(record.memoryMB / 1024)} GB` : '--'],
    ['可用空间', record.diskGB ? `${record.diskGB} GB` : '--'],
    ['内网上传速度', '--'],
    ['内网下载速度', '--'],
    ['机器 ID', dash(record.machineID)],
  ];
  const remaining = (sec: number) => durationText(Math.max(0, sec));
  return (
    <div className={s.overview}>
      {record.snapshotNotice && <p className={s.notice}>{record.snapshotNotice}</p>}
      {starting && (
        <Card className={s.card}>
          <p>
            {statusLabel(record.status).label} {record.timeRemaining > 0 && `剩余 ${durationText(record.timeRemaining)} · `}
            {record.progress ?? 0}%
          </p>
          <progress max={100} value={record.progress ?? 0} aria-label="启动进度" />
        </Card>
      )}
      {(record.status === 5 || record.status === 7) && <p className={s.notice}>机器暂时不可用，计费已经暂停。</p>}
      {record.status === 2 && <LiveFigures record={record} shown={shown} onTab={onTab} />}
      <Card className={s.card}>
        <h3>连接信息</h3>
        <Connections record={record} onTab={onTab} />
      </Card>
      <div className={s.grid2}>
        <Card className={s.card}>
          <h3>环境配置</h3>
          <Rows rows={env} />
        </Card>
        <Card className={s.card}>
          <h3>硬件配置</h3>
          <Rows rows={hardware} />
        </Card>
      </div>
      <Card className={s.card}>
        <h3>计费</h3>
        <Rows
          rows={[
            [bill.label || '计费', bill.amount],
            ['计费方式', record.packaged ? '套餐计费' : '按时计费'],
            ['累计运行', runningText(record.runningTime)],
            ...(record.packaged
              ? [['套餐到期时间', `${timeText(record.packageDeadline)} 套餐剩余${remaining(record.packageRemaining)}`] as [string, string]]
              : []),
            ...(record.canResume
              ? [['临时快照有效期', `${timeText(record.snapshotExpiresAt)} 实例仍可恢复，剩余${remaining(record.snapshotRemaining)}`] as [string, string]]
              : []),
          ]}
        />
        <Bills record={record} shown={shown} />
      </Card>
    </div>
  );
}

function Rows({ rows }: { rows: [string, string][] }) {
  return (
    <dl className={s.rows}>
      {rows.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
