import { existsSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
// @ts-expect-error: a plain script of the build without declarations of its own
import { declaration, exportedClasses } from './css-module-types.js';

describe('typed CSS modules', () => {
  it('declares exactly the classes each module exports, camel-cased as Vite exports them', async () => {
    const modules: Map<string, string[]> = await exportedClasses();
    expect(modules.size).toBeGreaterThan(10);
    for (const [file, names] of modules) {
      expect(names.every((n) => /^[a-z][A-Za-z0-9]*$/.test(n)), file).toBe(true);
      const target = `${file}.d.ts`;
      expect(existsSync(target) ? readFileSync(target, 'utf8') : null, `${target} is stale: run npm run css-types`).toBe(declaration(names));
    }
  });
});
