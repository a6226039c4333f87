import { gzipSync } from 'node:zlib';
import type { Plugin } from 'vite';

interface ChunkLike {
  type: 'chunk';
  fileName: string;
  name: string;
  code: string;
  isEntry: boolean;
  isDynamicEntry: boolean;
  imports: string[];
  dynamicImports: string[];
  moduleIds?: string[];
  viteMetadata?: { importedCss: Set<string> };
}
interface AssetLike {
  type: 'asset';
  fileName: string;
  source: string | Uint8Array;
}
type OutputLike = ChunkLike | AssetLike;

export interface BundleEntry {
  file: string;
  bytes: number;
  gzipBytes: number;
}
export interface BundleReport {
  initial: BundleEntry[];
  lazy: BundleEntry[];
  assets: BundleEntry[];
  /** The deferred packages (below) that the initial part carries anyway. */
  deferredInInitial: string[];
}

/**
 * Libraries that only some views use, or that the login page does without
 * (the query client, the form library and its validator, the toast library,
 * which loads with the first notice): they load later, never with the
 * login page.
 */
export const DEFERRED_PACKAGES = [
  '@xterm/xterm',
  '@xterm/addon-fit',
  '@xterm/addon-search',
  '@xterm/addon-unicode11',
  '@xterm/addon-web-links',
  'echarts',
  'zrender',
  '@tanstack/react-table',
  '@tanstack/table-core',
  '@tanstack/react-virtual',
  '@tanstack/virtual-core',
  'qrcode.react',
  'hashids',
  'date-fns',
  'motion',
  'framer-motion',
  'radix-ui',
  '@radix-ui/react-dialog',
  '@radix-ui/react-dropdown-menu',
  '@radix-ui/react-context-menu',
  '@radix-ui/react-select',
  '@radix-ui/react-tooltip',
  '@tanstack/react-query',
  '@tanstack/query-core',
  'react-hook-form',
  '@hookform/resolvers',
  'zod',
  'sonner',
] as const;

/** The package a module ID lies in ("echarts", "@xterm/xterm"), or null outside node_modules. */
export function packageOf(moduleId: string): string | null {
  const at = moduleId.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const parts = moduleId.slice(at + '/node_modules/'.length).split('/');
  return parts[0].startsWith('@') ? `${parts[0]}/${parts[1]}` : parts[0];
}

function entryOf(file: string, content: string | Uint8Array): BundleEntry {
  const buffer = typeof content === 'string' ? Buffer.from(content) : Buffer.from(content);
  return { file, bytes: buffer.length, gzipBytes: gzipSync(buffer).length };
}

/**
 * Splits an output bundle into what the entry page loads at once (the entry
 * chunk, everything it imports statically and their CSS) and what loads later.
 */
export function analyzeBundle(bundle: Record<string, OutputLike>): BundleReport {
  const chunks = Object.values(bundle).filter((o): o is ChunkLike => o.type === 'chunk');
  const byFile = new Map(chunks.map((c) => [c.fileName, c]));
  const initialFiles = new Set<string>();
  const visit = (file: string) => {
    if (initialFiles.has(file)) return;
    const chunk = byFile.get(file);
    if (!chunk) return;
    initialFiles.add(file);
    for (const css of chunk.viteMetadata?.importedCss ?? []) initialFiles.add(css);
    chunk.imports.forEach(visit);
  };
  chunks.filter((c) => c.isEntry).forEach((c) => visit(c.fileName));

  const deferred = new Set<string>(DEFERRED_PACKAGES);
  const carried = new Set<string>();
  for (const file of initialFiles) {
    for (const id of byFile.get(file)?.moduleIds ?? []) {
      const pkg = packageOf(id);
      if (pkg !== null && deferred.has(pkg)) carried.add(pkg);
    }
  }

  const report: BundleReport = { initial: [], lazy: [], assets: [], deferredInInitial: [...carried].sort() };
  for (const output of Object.values(bundle)) {
    const content = output.type === 'chunk' ? output.code : output.source;
    const entry = entryOf(output.fileName, content);
    if (initialFiles.has(output.fileName)) report.initial.push(entry);
    else if (output.type === 'chunk' || output.fileName.endsWith('.css')) report.lazy.push(entry);
    else report.assets.push(entry);
  }
  for (const list of [report.initial, report.lazy, report.assets]) list.sort((a, b) => a.file.localeCompare(b.file));
  return report;
}

const kib = (n: number) => `${(n / 1024).toFixed(1)} KiB`;

export function formatBundleReport(report: BundleReport): string {
  const lines: string[] = [];
  const section = (title: string, list: BundleEntry[]) => {
    const total = list.reduce((s, e) => s + e.bytes, 0);
    const gz = list.reduce((s, e) => s + e.gzipBytes, 0);
    lines.push(`bundle ${title}: ${kib(total)} (gzip ${kib(gz)}) in ${list.length} file(s)`);
    for (const e of list) lines.push(`  ${e.file}  ${kib(e.bytes)}  gzip ${kib(e.gzipBytes)}`);
  };
  section('initial', report.initial);
  section('lazy', report.lazy);
  const assetTotal = report.assets.reduce((s, e) => s + e.bytes, 0);
  lines.push(`bundle assets (fonts, images): ${kib(assetTotal)} in ${report.assets.length} file(s)`);
  return lines.join('\n');
}

/**
 * What the page loads before it can show anything (scripts and styles: the
 * runtime, the router, the login page), at most. The signed-in frame and
 * every view load as chunks of their own.
 */
export const INITIAL_BUDGET_BYTES = 400 * 1024;

/** The reason the initial bundle breaks its budget, or null when it keeps it. */
export function budgetViolation(report: BundleReport, budgetBytes: number): string | null {
  if (report.deferredInInitial.length > 0) {
    return (
      `the initial bundle carries ${report.deferredInInitial.join(', ')}, which only some views use; ` +
      'import them from those views so they load on demand'
    );
  }
  const total = report.initial.reduce((s, e) => s + e.bytes, 0);
  if (total <= budgetBytes) return null;
  const largest = [...report.initial].sort((a, b) => b.bytes - a.bytes)[0];
  return (
    `the initial bundle is ${kib(total)}, over its budget of ${kib(budgetBytes)} ` +
    `(largest file: ${largest.file}, ${kib(largest.bytes)}); load the new code on demand instead`
  );
}

/**
 * Prints the sizes of the initial and lazily loaded parts (each view's
 * chunk) after each build, and fails the build when the initial part is
 * over its budget.
 */
export function bundleReport(budgetBytes: number = INITIAL_BUDGET_BYTES): Plugin {
  return {
    name: 'quorrel-bundle-report',
    apply: 'build',
    writeBundle(_options, bundle) {
      const report = analyzeBundle(bundle as unknown as Record<string, OutputLike>);
      process.stdout.write(`\n${formatBundleReport(report)}\n`);
      const violation = budgetViolation(report, budgetBytes);
      if (violation) this.error(violation);
    },
  };
}
