import { describe, expect, it } from 'vitest';
import { analyzeBundle, budgetViolation, type BundleReport } from './bundle-report';

const chunk = (
  fileName: string,
  o: { entry?: boolean; imports?: string[]; css?: string[]; code?: string; modules?: string[] } = {},
) => ({
  type: 'chunk' as const,
  fileName,
  name: fileName,
  code: o.code ?? 'x'.repeat(100),
  isEntry: o.entry ?? false,
  isDynamicEntry: !o.entry,
  imports: o.imports ?? [],
  dynamicImports: [],
  moduleIds: o.modules ?? [],
  viteMetadata: { importedCss: new Set(o.css ?? []) },
});
const asset = (fileName: string) => ({ type: 'asset' as const, fileName, source: new Uint8Array(10) });

describe('bundle report', () => {
  it('counts the entry, its static imports and their CSS as initial, the rest as lazy', () => {
    const report = analyzeBundle({
      'index.js': chunk('index.js', { entry: true, imports: ['vendor.js'], css: ['index.css'] }),
      'vendor.js': chunk('vendor.js', { css: ['vendor.css'] }),
      'terminal.js': chunk('terminal.js', { imports: ['vendor.js'], css: ['terminal.css'] }),
      'index.css': asset('index.css'),
      'vendor.css': asset('vendor.css'),
      'terminal.css': asset('terminal.css'),
      'font.woff2': asset('font.woff2'),
    });
    expect(report.initial.map((e) => e.file)).toEqual(['index.css', 'index.js', 'vendor.css', 'vendor.js']);
    expect(report.lazy.map((e) => e.file)).toEqual(['terminal.css', 'terminal.js']);
    expect(report.assets.map((e) => e.file)).toEqual(['font.woff2']);
    expect(report.initial.find((e) => e.file === 'index.js')?.bytes).toBe(100);
  });
});

describe('libraries that load with their views', () => {
  const nm = '/repo/frontend/node_modules';
  it.each([
    {
      name: 'a view library imported statically by the entry',
      entryModules: [`${nm}/react-dom/index.js`, `${nm}/echarts/lib/echarts.js`],
      vendorModules: [],
      carried: ['echarts'],
    },
    {
      name: 'a scoped package reached through a shared chunk',
      entryModules: ['/repo/frontend/src/main.tsx'],
      vendorModules: [`${nm}/@xterm/xterm/lib/xterm.mjs`, `${nm}/.pnpm/x/node_modules/@tanstack/react-virtual/dist/index.js`],
      carried: ['@tanstack/react-virtual', '@xterm/xterm'],
    },
    {
      name: 'only in a lazy chunk',
      entryModules: [`${nm}/react-dom/index.js`, '/repo/frontend/src/features/echarts.ts'],
      vendorModules: [],
      carried: [],
    },
  ])('$name', ({ entryModules, vendorModules, carried }) => {
    const report = analyzeBundle({
      'index.js': chunk('index.js', { entry: true, imports: ['vendor.js'], modules: entryModules }),
      'vendor.js': chunk('vendor.js', { modules: vendorModules }),
      'monitor.js': chunk('monitor.js', { modules: [`${nm}/echarts/lib/echarts.js`, `${nm}/zrender/lib/zrender.js`] }),
    });
    expect(report.deferredInInitial).toEqual(carried);
    const violation = budgetViolation(report, 1_000_000);
    expect(violation === null).toBe(carried.length === 0);
    for (const pkg of carried) expect(violation).toContain(pkg);
  });
});

describe('initial bundle budget', () => {
  const report = (...sizes: number[]): BundleReport => ({
    initial: sizes.map((bytes, i) => ({ file: `f${i}.js`, bytes, gzipBytes: 0 })),
    lazy: [{ file: 'view.js', bytes: 10_000_000, gzipBytes: 0 }],
    assets: [],
    deferredInInitial: [],
  });

  it.each([
    { name: 'well under', sizes: [100_000, 10_000], over: false },
    { name: 'exactly at the budget', sizes: [557_296, 10_000], over: false },
    { name: 'one byte over', sizes: [557_297, 10_000], over: true },
    { name: 'over through its styles', sizes: [500_000, 70_000], over: true },
  ])('$name: over=$over (lazy chunks never count)', ({ sizes, over }) => {
    const violation = budgetViolation(report(...sizes), 567_296);
    expect(violation !== null).toBe(over);
    if (over) expect(violation).toContain('over its budget of 554.0 KiB');
  });
});
