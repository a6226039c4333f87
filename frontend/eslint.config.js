// Lint rules of the front end: typescript-eslint, React hooks, accessibility,
// no swallowed failures, and the import boundaries between layers.
import path from 'node:path';
import js from '@eslint/js';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { importBoundaries } from './build/boundaries.js';

const boundaries = importBoundaries(path.resolve(import.meta.dirname, 'src'));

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
    // Heavy libraries (terminal, charts, QR codes) load with the view that uses them, never up front.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/features/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['@xterm/*', 'xterm', 'xterm-*', 'echarts', 'echarts/*', 'chart.js', 'recharts', 'uplot', 'qrcode', 'qrcode.react', 'qr-code-styling'],
              message: 'Import heavy libraries only inside the feature that shows them, so they load with its lazy chunk.',
            },
          ],
        },
      ],
    },
  },
  {
    files: ['build/**/*.{ts,js}', 'vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
);
