import { describe, expect, it } from 'vitest';
import type { FileItem } from '../../bindings/types';
import { nextSort, sortEntries, targetFolders, type Sort } from './folderListing';

const entry = (name: string, isDir: boolean, size: number, seconds: number, nanos = 0): FileItem => ({
  name,
  size,
  isDir,
  createTime: { seconds, nanos },
  modTime: { seconds, nanos },
  ownerId: 0,
});

// One second apart at most, and two entries within the same second told apart by their nanoseconds.
const LISTING = [
  entry('file10.txt', false, 300, 1_700_000_000),
  entry('file2.txt', false, 2_000, 1_700_000_001, 999_000_000),
  entry('datasets', true, 0, 1_700_000_001, 500_000_000),
  entry('Models', true, 0, 1_699_000_000),
];

describe('instance folder listing order', () => {
  it.each<[string, Sort, string[]]>([
    ['newest first, nanoseconds deciding within a second', { key: 'modTime', desc: true }, ['file2.txt', 'datasets', 'file10.txt', 'Models']],
    ['oldest first', { key: 'modTime', desc: false }, ['Models', 'file10.txt', 'datasets', 'file2.txt']],
    ['by name, numbers by value, case aside', { key: 'name', desc: false }, ['datasets', 'file2.txt', 'file10.txt', 'Models']],
    ['by name, reversed', { key: 'name', desc: true }, ['Models', 'file10.txt', 'file2.txt', 'datasets']],
    ['by size, folders as 0', { key: 'size', desc: false }, ['datasets', 'Models', 'file10.txt', 'file2.txt']],
  ])('%s', (_, sort, names) => {
    expect(sortEntries(LISTING, sort).map((e) => e.name)).toEqual(names);
  });

  it('leaves the listing itself in its order', () => {
    const before = LISTING.map((e) => e.name);
    sortEntries(LISTING, { key: 'name', desc: false });
    expect(LISTING.map((e) => e.name)).toEqual(before);
  });

  it.each<[string, Sort, 'name' | 'size' | 'modTime', Sort]>([
    ['the same column reverses', { key: 'modTime', desc: true }, 'modTime', { key: 'modTime', desc: false }],
    ['and back again', { key: 'name', desc: false }, 'name', { key: 'name', desc: true }],
    ['another column starts ascending', { key: 'modTime', desc: true }, 'size', { key: 'size', desc: false }],
  ])('a header click: %s', (_, current, key, next) => expect(nextSort(current, key)).toEqual(next));
});

describe('move targets', () => {
  const folders = [entry('a', true, 0, 10), entry('b', true, 0, 30), entry('ab', true, 0, 20), entry('a.txt', false, 5, 40)];

  it.each<[string, string, string[], string[]]>([
    ['folders only, newest first', '/', [], ['b', 'ab', 'a']],
    ['a folder being moved is not offered', '/', ['/a'], ['b', 'ab']],
    // "/ab" only begins with the text "/a": it is not inside /a.
    ['a sibling sharing its name prefix still is', '/', ['/a/'], ['b', 'ab']],
    ['nor anything inside one being moved', '/a/b', ['/a'], []],
  ])('%s', (_, browsed, moving, names) => {
    expect(targetFolders(folders, browsed, moving).map((f) => f.name)).toEqual(names);
  });
});
