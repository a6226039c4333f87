// Lint rules of the front end: typescript-eslint, React hooks, accessibility,
// no swallowed failures, and the import boundaries between layers.
import path from 'node:path';
import js from '@eslint/js';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const SRC = path.resolve(import.meta.dirname, 'src');

/** The layer of a file under src/: "features/<view>", "app", "ui", "lib", ... */
function layerOf(file) {
  const rel = path.relative(SRC, file);
  if (rel.startsWith('..')) return null;
  const [top, second] = rel.split(path.sep);
  if (top === 'features') return `features/${second}`;
  return top.replace(/\.tsx?$/, '');
}

// What each layer may import from (besides itself and packages).
const ALLOWED = {
  runtime: [],
  bindings: ['runtime', 'lib'],
  lib: ['runtime', 'bindings', 'config'],
  stores: ['runtime', 'bindings', 'lib', 'app'],
  ui: [],
  app: ['runtime', 'bindings', 'lib', 'stores', 'ui', 'features', 'assets', 'config', 'styles'],
  testing: ['runtime', 'bindings', 'lib', 'stores', 'app', 'ui'],
  feature: ['app', 'ui', 'runtime', 'bindings', 'lib', 'stores', 'assets', 'config'],
};

const boundaries = {
  meta: { type: 'problem', schema: [], messages: { crossing: '{{from}} may not import from {{to}}' } },
  create(context) {
    const from = layerOf(context.filename);
    if (!from) return {};
    return {
      ImportDeclaration(node) {
        const spec = node.source.value;
        if (typeof spec !== 'string' || !spec.startsWith('.')) return;
        const to = layerOf(path.resolve(path.dirname(context.filename), spec));
        if (!to || to === from) return;
        const fromKind = from.startsWith('features/') ? 'feature' : from;
        const toLayer = to.startsWith('features/') ? 'features' : to;
        // A feature never reaches into another feature; only the route table (app) loads them.
        if (fromKind === 'feature' && toLayer === 'features') {
          context.report({ node, messageId: 'crossing', data: { from, to } });
          return;
        }
        // Tests may use the fake back end and the stores beside what they test.
        if (/\.test\.tsx?$/.test(context.filename) && toLayer !== 'features') return;
        const allowed = ALLOWED[fromKind];
        if (allowed && !allowed.includes(toLayer)) context.report({ node, messageId: 'crossing', data: { from, to } });
      },
    };
  },
};

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks, 'jsx-a11y': jsxA11y, quorrel: { rules: { boundaries } } },
    rules: {
      ...reactHooks.configs.recommended.rules,
      ...jsxA11y.flatConfigs.recommended.rules,
      'quorrel/boundaries': 'error',
      // A catch either handles the failure or says in a comment why dropping it is right.
      'no-empty': ['error', { allowEmptyCatch: false }],
      '@typescript-eslint/no-floating-promises': 'off',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['build/**/*.ts', 'vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
);
