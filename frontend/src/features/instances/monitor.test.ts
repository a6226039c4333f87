import { describe, expect, it } from 'vitest';
import { CHART_KINDS, chartOrder, chartSeries, formatChartValue, readChartReply } from './monitor';

describe('monitor charts', () => {
  it.each([
    [1, 'GPU利用率'],
    [2, '显存利用量'],
    [3, 'CPU使用率'],
    [4, '内存使用量'],
    [5, '硬盘使用量'],
    [6, 'NPU利用率'],
    [7, 'NPU显存使用量'],
  ])('type %i is titled %s', (type, title) => expect(CHART_KINDS[type].title).toBe(title));

  it('orders the listed types 1, 2, 6, 7, 3, 4, 5', () => {
    expect(chartOrder([5, 4, 3, 1, 2])).toEqual([1, 2, 3, 4, 5]);
    expect(chartOrder([3, 7, 6, 1])).toEqual([1, 6, 7, 3]);
  });

  it('merges points by time, sorts them and names per-card lines', () => {
    const entry = {
      result: [
        { name: '0', matrixArray: [{ matrix: [[20, 2], [10, 1]] }, { matrix: [20, 3] }] },
        { matrixArray: [{ matrix: [[5, 9]] }] },
      ],
    };
    const series = chartSeries(CHART_KINDS[1], entry);
    expect(series).toEqual([
      { name: 'gpu0', colour: '#0035fc', points: [[10, 1], [20, 3]] },
      { name: 'GPU利用率', colour: '#8b5cf6', points: [[5, 9]] },
    ]);
    expect(chartSeries(CHART_KINDS[3], { result: [{}] })[0].colour).toBe('#018fff');
  });

  it.each([
    ['no code', { data: [1] }, 'data'],
    ['code 0', { code: 0, data: [] }, 'data'],
    ['an envelope around the list', { code: 0, data: { data: [1] } }, 'data'],
    ['code 87 stops', { code: 87 }, 'stopped'],
    ['another code retries', { code: 5 }, 'retry'],
  ])('reply with %s', (_name, reply, kind) => expect(readChartReply(reply).kind).toBe(kind));

  it.each([
    ['percent', 'percent', 12.345, '12.35%'],
    ['bytes', 'bytes', 10, '10B'],
    ['KiB', 'bytes', 2048, '2KiB'],
    ['MiB', 'bytes', 5 * 1024 * 1024, '5MiB'],
    ['GiB', 'bytes', 24e9, '22.35GiB'],
  ])('%s', (_name, unit, v, expected) => expect(formatChartValue(unit as 'percent', v)).toBe(expected));
});
