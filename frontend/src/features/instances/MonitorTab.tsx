import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { logFailure } from '../../lib/action';
import { useScopedQuery } from '../../shared/scopedQuery';
import { InstanceService } from '../../bindings';
import { codedErrorOf } from '../../lib/failure';
import { userMessage } from '../../lib/failure';
import { readMonitor } from './api';
import { CHART_KINDS, chartOrder, chartSeries, entryFor, formatChartValue, readChartReply, type ChartKind, type Series } from './monitor';
import { answeredAt, usePageVisible, usePolling } from '../../shared/usePolling';
import s from './instances.module.css';
import { instanceKeys } from './keys';
import { Card } from '../../ui';

type ECharts = typeof import('./echarts');

/** The charting library, loaded on the first chart. */
let chartsModule: Promise<ECharts> | null = null;
const loadCharts = () => (chartsModule ??= import('./echarts'));

const hhmm = (sec: number) => {
  const d = new Date(sec * 1000);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

function Chart({ kind, series }: { kind: ChartKind; series: Series[] }) {
  const box = useRef<HTMLDivElement>(null);
  const dark = document.documentElement.classList.contains('dark');
  useEffect(() => {
    let disposed = false;
    let chart: { dispose(): void; resize(): void } | null = null;
    const observer = new ResizeObserver(() => chart?.resize());
    void loadCharts().then((m) => {
      if (disposed || !box.current) return;
      const c = m.echarts.init(box.current, undefined, { renderer: 'canvas' });
      chart = c;
      c.setOption({
        animation: false,
        color: kind.colours,
        grid: { left: 64, right: 16, top: series.length > 1 ? 32 : 12, bottom: 28 },
        legend: series.length > 1 ? { top: 0, textStyle: { color: dark ? '#d4d4d4' : '#404040' } } : undefined,
        tooltip: { trigger: 'axis', valueFormatter: (v: unknown) => formatChartValue(kind.unit, Number(v)) },
        xAxis: {
          type: 'time',
          splitNumber: 6,
          axisLabel: { hideOverlap: true, color: dark ? '#a3a3a3' : '#737373', formatter: (v: number) => hhmm(v / 1000) },
          axisLine: { lineStyle: { color: dark ? '#404040' : '#d4d4d4' } },
        },
        yAxis: {
          type: 'value',
          axisLabel: { color: dark ? '#a3a3a3' : '#737373', formatter: (v: number) => formatChartValue(kind.unit, v) },
          splitLine: { lineStyle: { color: dark ? '#2e2e2e' : '#ececec' } },
        },
        series: series.map((x) => ({
          type: 'line',
          name: x.name,
          showSymbol: false,
          itemStyle: { color: x.colour },
          data: x.points.map(([t, v]) => [t * 1000, v]),
        })),
      });
      observer.observe(box.current);
    });
    return () => {
      disposed = true;
      observer.disconnect();
      chart?.dispose();
    };
  }, [kind, series, dark]);
  return <div ref={box} className={s.chart} role="img" aria-label={`${kind.title} 图表`} />;
}

/** The monitor tab: the hardware summary and the last hour's charts, read while the page is visible. */
export default function MonitorTab({ displayID, shown }: { displayID: string; shown: boolean }) {
  const visible = usePageVisible();
  const summary = useScopedQuery(instanceKeys.monitor(displayID), (_s, o) => readMonitor(displayID, o), shown);
  const types = summary.data ? chartOrder(summary.data.chartTypes) : [];
  const [stopped, setStopped] = useState(false);
  const active = shown && visible && !stopped && summary.data?.running === true && types.length > 0;
  const charts = useQuery({
    queryKey: instanceKeys.charts(displayID, types.join(',')),
    queryFn: async ({ signal }) => {
      try {
        return readChartReply(await InstanceService.GetMonitorChart.withOptions({ signal }, displayID, types));
      } catch (err) {
        const code = codedErrorOf(err)?.code;
        if (code === 87 || code === 200087) return { kind: 'stopped' as const };
        logFailure('instances.monitor-chart', err);
        return { kind: 'retry' as const };
      }
    },
    enabled: active,
    staleTime: 0,
  });
  usePolling(charts.refetch, answeredAt(charts), 15_000, active);
  const reply = charts.data;
  if (reply?.kind === 'stopped' && !stopped) setStopped(true);
  const [entries, setEntries] = useState<unknown[] | null>(null);
  if (reply?.kind === 'data' && reply.entries !== entries) setEntries(reply.entries);

  if (summary.isPending) return <p className={s.note}>正在加载监控数据…</p>;
  if (summary.isError)
    return (
      <div className={s.alert} role="alert">
        <strong>监控数据加载失败</strong> {userMessage(summary.error, { fallback: '获取监控数据失败', showText: true })}
      </div>
    );
  const m = summary.data;
  const accel = m.npuName ? { label: 'NPU', name: m.npuName, n: m.npuCount } : { label: 'GPU', name: m.gpuName, n: m.gpuCount };
  return (
    <div className={s.overview}>
      <Card as="dl" className={`${s.card} ${s.summary}`}>
        <div>
          <dt>租用机器 ID</dt>
          <dd>{m.displayID || '-'}</dd>
        </div>
        <div>
          <dt>{accel.label}</dt>
          <dd>{accel.name ? (accel.n > 1 ? `${accel.n} × ${accel.name}` : accel.name) : '-'}</dd>
        </div>
        <div>
          <dt>CPU</dt>
          <dd>{m.cpuName ? (m.cpuCount > 1 ? `${m.cpuCount} × ${m.cpuName}` : m.cpuName) : '-'}</dd>
        </div>
        <div>
          <dt>内存</dt>
          <dd>{m.memoryGB ? `${m.memoryGB}GB` : '-'}</dd>
        </div>
        <div>
          <dt>硬盘</dt>
          <dd>{m.diskGB ? `${m.diskGB}GB` : '-'}</dd>
        </div>
      </Card>
      {stopped ? (
        <div className={s.empty}>
          <strong>未收集到机器监控数据</strong>
          <p>请检查机器状态是否为运行中</p>
        </div>
      ) : (
        <div className={s.charts}>
          {types.map((type, i) => {
            const kind = CHART_KINDS[type];
            const series = entries ? chartSeries(kind, entryFor(entries, type, i)) : [];
            return (
              <Card as="section" key={type} className={s.card} aria-label={kind.title}>
                <div className={s.cardHead}>
                  <h3>{kind.title}</h3>
                  <span className={s.sub}>近 1 小时</span>
                </div>
                {series.some((x) => x.points.length > 0) ? <Chart kind={kind} series={series} /> : <p className={s.sub}>暂无监控数据</p>}
              </Card>
            );
          })}
        </div>
      )}
    </div>
  );
}
