import path from 'node:path';
import { Linter } from 'eslint';
import { describe, expect, it } from 'vitest';
import { importBoundaries } from './boundaries.js';

const SRC = path.resolve(import.meta.dirname, '../src');

function crossings(file: string, spec: string): string[] {
  const linter = new Linter({ configType: 'flat', cwd: path.resolve(SRC, '..') });
  const messages = linter.verify(
    `import x from '${spec}';\nexport default x;\n`,
    [
      {
        files: ['**/*.ts', '**/*.tsx'],
        languageOptions: { sourceType: 'module', ecmaVersion: 2022 },
        plugins: { quorrel: { rules: { boundaries: importBoundaries(SRC) } } },
        rules: { 'quorrel/boundaries': 'error' },
      },
    ],
    { filename: path.join(SRC, file) },
  );
  return messages.map((m) => m.message);
}

describe('import boundaries', () => {
  it.each([
    { name: 'a feature uses the shared controls', file: 'features/billing/BillingView.tsx', spec: '../../ui', crossing: null },
    { name: 'a feature uses the action helper', file: 'features/billing/api.ts', spec: '../../lib/action', crossing: null },
    { name: 'a feature uses what views share', file: 'features/billing/BillingView.tsx', spec: '../../shared/usePolling', crossing: null },
    { name: 'a feature reaches up into the frame', file: 'features/login/LoginPage.tsx', spec: '../../app/routes', crossing: 'features/login may not import from app' },
    { name: 'the shared layer reaches up into the frame', file: 'shared/services.ts', spec: '../app/deeplink', crossing: 'shared may not import from app' },
    { name: 'the shared layer reaches up into a feature', file: 'shared/console.ts', spec: '../features/files/api', crossing: 'shared may not import from features/files' },
    { name: 'a store reaches up into the frame', file: 'stores/session.ts', spec: '../app/query', crossing: 'stores may not import from app' },
    { name: 'the frame uses the shared layer', file: 'app/App.tsx', spec: '../shared/services', crossing: null },
    { name: 'a feature imports its own files', file: 'features/billing/BillingView.tsx', spec: './api', crossing: null },
    {
      name: 'a feature reaches into another feature',
      file: 'features/billing/BillingView.tsx',
      spec: '../recharge/api',
      crossing: 'features/billing may not import from features/recharge',
    },
    {
      name: 'a feature nested deeper reaches into another feature',
      file: 'features/billing/rows/Row.tsx',
      spec: '../../files/FilesView',
      crossing: 'features/billing may not import from features/files',
    },
    { name: 'the route table loads a feature', file: 'app/routes.ts', spec: '../features/files/FilesView', crossing: null },
    { name: 'a shared control reaches into the frame', file: 'ui/Menu.tsx', spec: '../app/action', crossing: 'ui may not import from app' },
    { name: 'a pure rule reaches into a store', file: 'lib/scope.ts', spec: '../stores/session', crossing: 'lib may not import from stores' },
    { name: 'the transport reaches into the bindings', file: 'runtime/transport.ts', spec: '../bindings', crossing: 'runtime may not import from bindings' },
    { name: 'a rule test uses a store beside it', file: 'lib/wallet.test.ts', spec: '../stores/wallet', crossing: null },
    {
      name: 'a test still may not reach into a feature from another one',
      file: 'features/billing/Billing.test.tsx',
      spec: '../files/FilesView',
      crossing: 'features/billing may not import from features/files',
    },
  ])('$name', ({ file, spec, crossing }) => {
    expect(crossings(file, spec)).toEqual(crossing === null ? [] : [crossing]);
  });
});
