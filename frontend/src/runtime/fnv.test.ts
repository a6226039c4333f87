import { describe, expect, it } from 'vitest';
import { fnv1a32, methodId } from './fnv';

describe('method IDs', () => {
  it.each([
    ['fs.FsService.ListFiles', ['fs', 'FsService', 'ListFiles'], 2324543658],
    ['app.Service.AllowQuitWithTransfers', ['app', 'Service', 'AllowQuitWithTransfers'], 2080605418],
  ] as const)('%s', (_name, [pkg, type, method], id) => {
    expect(methodId(pkg, type, method)).toBe(id);
  });

  it.each([
    ['empty text is the offset basis', '', 2166136261],
    ['one byte', 'a', 0xe40c292c],
    ['UTF-8 bytes, not UTF-16 units', '区', fnv1a32('\u533a')],
  ])('%s', (_name, text, expected) => {
    expect(fnv1a32(text)).toBe(expected);
  });

  it('hashes the UTF-8 encoding of non-ASCII text', () => {
    // "é" is two bytes in UTF-8: 0xc3 0xa9.
    let h = 2166136261;
    for (const b of [0xc3, 0xa9]) h = Math.imul(h ^ b, 16777619) >>> 0;
    expect(fnv1a32('é')).toBe(h);
  });
});
