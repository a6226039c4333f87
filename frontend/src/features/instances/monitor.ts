/** The monitor charts: which types exist, their titles and colours, and how replies become series. */
import { flatten, list, num, obj, text } from './record';

const EIGHT = ['#0035fc', '#8b5cf6', '#0891b2', '#f59e0b', '#ef4444', '#10b981', '#6366f1', '#ec4899'];

export interface ChartKind {
  type: number;
  title: string;
  unit: 'percent' | 'bytes';
  colours: string[];
}

export const CHART_KINDS: Record<number, ChartKind> = {
  1: { type: 1, title: 'GPU利用率', unit: 'percent', colours: EIGHT },
  2: { type: 2, title: '显存利用量', unit: 'bytes', colours: EIGHT },
  3: { type: 3, title: 'CPU使用率', unit: 'percent', colours: ['#018fff'] },
  4: { type: 4, title: '内存使用量', unit: 'bytes', colours: ['#9f46ed'] },
  5: { type: 5, title: '硬盘使用量', unit: 'bytes', colours: ['#27ae60'] },
  6: { type: 6, title: 'NPU利用率', unit: 'percent', colours: EIGHT },
  7: { type: 7, title: 'NPU显存使用量', unit: 'bytes', colours: EIGHT },
};

const ORDER = [1, 2, 6, 7, 3, 4, 5];

/** The charts shown, in their fixed order, for the types the instance lists. */
export const chartOrder = (types: readonly number[]): number[] => ORDER.filter((t) => types.includes(t));

export interface Series {
  name: string;
  colour: string;
  points: [number, number][];
}

/** The series of one chart's data entry: one line per `result` entry, points merged by time and sorted. */
export function chartSeries(kind: ChartKind, entry: unknown): Series[] {
  return list(obj(entry).result).map((raw, i) => {
    const r = obj(raw);
    const byTime = new Map<number, number>();
    for (const m of list(r.matrixArray)) {
      const matrix = list(obj(m).matrix);
      const pairs = matrix.length > 0 && Array.isArray(matrix[0]) ? matrix : [matrix];
      for (const p of pairs) {
        const pair = list(p);
        if (pair.length >= 2) byTime.set(num(pair[0]), num(pair[1]));
      }
    }
    const name = text(r.name);
    return {
      name: name ? `gpu${name}` : kind.title,
      colour: kind.colours[i % kind.colours.length],
      points: [...byTime.entries()].sort((a, b) => a[0] - b[0]),
    };
  });
}

export type ChartReply = { kind: 'data'; entries: unknown[] } | { kind: 'stopped' } | { kind: 'retry' };

/** Reads a chart reply: data, the instance no longer running (code 87), or something to retry. */
export function readChartReply(reply: unknown): ChartReply {
  const r = flatten(reply);
  const code = r.code === undefined ? 0 : num(r.code);
  if (code === 87) return { kind: 'stopped' };
  if (code !== 0) return { kind: 'retry' };
  return { kind: 'data', entries: list(r.data) };
}

/** The data entry of one chart type: an entry naming the type, else the one at its place. */
export function entryFor(entries: unknown[], type: number, index: number): unknown {
  const named = entries.find((e) => num(obj(e).chartType ?? obj(e).type) === type);
  return named ?? (entries.some((e) => obj(e).chartType !== undefined) ? undefined : entries[index]);
}

const trim2 = (v: number) => String(Math.round(v * 100) / 100);

/** A value as the axis and tooltip show it. */
export function formatChartValue(unit: 'percent' | 'bytes', v: number): string {
  if (unit === 'percent') return `${trim2(v)}%`;
  if (v < 0.01 * 1024) return `${trim2(v)}B`;
  if (v < 0.01 * 1024 ** 2) return `${trim2(v / 1024)}KiB`;
  if (v < 0.01 * 1024 ** 3) return `${trim2(v / 1024 ** 2)}MiB`;
  return `${trim2(v / 1024 ** 3)}GiB`;
}
