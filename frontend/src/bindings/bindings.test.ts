import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { boundMethods } from './index';

/** Names a registry listing holds: every "zentora/services/<pkg>.<Type>.<Method>" in it. */
function namesInListing(text: string): string[] {
  return [...text.matchAll(/zentora\/services\/[A-Za-z0-9_]+\.[A-Za-z0-9_]+\.[A-Za-z0-9_]+/g)].map((m) => m[0]);
}

function backEndListing(): string | null {
  const file = process.env.QUORREL_METHOD_LIST;
  if (file) return readFileSync(file, 'utf8');
  const bin = process.env.QUORREL_BIN;
  if (bin) return execFileSync(bin, ['--list-methods'], { encoding: 'utf8', timeout: 30_000 });
  return null;
}

describe('bound method table', () => {
  it('has one entry per name and no two names sharing an ID', () => {
    const names = new Set(boundMethods.map((m) => m.name));
    const ids = new Set(boundMethods.map((m) => m.id));
    expect(names.size).toBe(boundMethods.length);
    expect(ids.size).toBe(boundMethods.length);
  });

  it('covers the 13 services, all 17 settings operations and all six update operations', () => {
    const services = new Set(boundMethods.map((m) => `${m.pkg}.${m.type}`));
    expect(services.size).toBe(13);
    expect(boundMethods.filter((m) => m.pkg === 'setting')).toHaveLength(17);
    expect(boundMethods.filter((m) => m.pkg === 'update')).toHaveLength(6);
  });

  const listing = backEndListing();
  it.runIf(listing !== null)('matches the back end registry exactly', () => {
    const registry = new Set(namesInListing(listing!));
    const ours = new Set(boundMethods.map((m) => m.name));
    expect([...ours].filter((n) => !registry.has(n)).sort()).toEqual([]);
    expect([...registry].filter((n) => !ours.has(n)).sort()).toEqual([]);
  });
});
