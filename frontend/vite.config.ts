import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { bundleReport, INITIAL_BUDGET_BYTES } from './build/bundle-report.ts';
import { contentSecurityPolicy, readBuildSettings } from './build/settings.ts';

const settings = readBuildSettings(process.env);

/** The initial bundle's budget; QUORREL_INITIAL_BUDGET_BYTES lowers it (the check of the check uses that). */
function initialBudget(env: NodeJS.ProcessEnv): number {
  const given = Number(env.QUORREL_INITIAL_BUDGET_BYTES);
  return Number.isInteger(given) && given > 0 ? Math.min(given, INITIAL_BUDGET_BYTES) : INITIAL_BUDGET_BYTES;
}

/** Puts the content-security policy into the built page, first in its head. */
function contentSecurityPolicyMeta(): Plugin {
  return {
    name: 'quorrel-csp',
    apply: 'build',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        // Right after the charset, before any script or stylesheet the policy must govern.
        const meta = `<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(settings.analyticsHost)}" />`;
        const charset = /<meta charset="UTF-8" \/>/;
        if (!charset.test(html)) throw new Error('index.html must start its head with <meta charset="UTF-8" />');
        return html.replace(charset, (m) => `${m}\n    ${meta}`);
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), contentSecurityPolicyMeta(), bundleReport(initialBudget(process.env))],
  define: {
    __QUORREL_BUILD__: JSON.stringify(settings),
  },
  css: {
    modules: { localsConvention: 'camelCaseOnly' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The initial bundle's budget (bundleReport) is the size check; Rollup's own
    // warning would only repeat it for the entry chunk.
    chunkSizeWarningLimit: INITIAL_BUDGET_BYTES / 1000,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}', 'build/**/*.test.ts'],
    environment: 'node',
    // Component tests load their view's chunk and render it in jsdom; on a
    // loaded two-core machine that alone can take seconds.
    testTimeout: 30_000,
  },
});
