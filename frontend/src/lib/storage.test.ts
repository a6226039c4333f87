import { afterEach, describe, expect, it } from 'vitest';
import { readLocal, removeLocal, writeLocal } from './storage';

const g = globalThis as { localStorage?: unknown };

afterEach(() => {
  delete g.localStorage;
});

describe('guarded local storage', () => {
  it('reads no value when storage is unavailable', () => {
    expect(readLocal('theme')).toBeNull();
    expect(() => writeLocal('theme', 'dark')).not.toThrow();
    expect(() => removeLocal('theme')).not.toThrow();
  });

  it('reads no value and ignores writes when every access throws', () => {
    g.localStorage = {
      getItem() {
        throw new Error('SecurityError');
      },
      setItem() {
        throw new Error('QuotaExceededError');
      },
      removeItem() {
        throw new Error('SecurityError');
      },
    };
    expect(readLocal('theme')).toBeNull();
    expect(() => writeLocal('theme', 'dark')).not.toThrow();
    expect(() => removeLocal('theme')).not.toThrow();
  });

  it('reads no value when the storage getter itself throws', () => {
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    expect(readLocal('theme')).toBeNull();
  });

  it('passes values through when storage works', () => {
    const map = new Map<string, string>();
    g.localStorage = {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => map.set(k, v),
      removeItem: (k: string) => map.delete(k),
    };
    writeLocal('zentora:remembered-identifier', 'alice');
    expect(readLocal('zentora:remembered-identifier')).toBe('alice');
    removeLocal('zentora:remembered-identifier');
    expect(readLocal('zentora:remembered-identifier')).toBeNull();
  });
});
