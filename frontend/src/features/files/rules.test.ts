import { describe, expect, it } from 'vitest';
import type { TeamSubvolume } from '../../bindings/types';
import { folderNameProblem, fileNameProblem, renameProblem } from './names';
import { fromRemote, joinPath, toRemote, isInside } from './paths';
import { formatModTime, INITIAL_SORT, iconKind, nextSort, sortItems, timeMs } from './listing';
import { blockedWriteText, emptyHint, quotaOf, rightsOf, type SpaceFacts } from './rights';

const sub = (over: Partial<TeamSubvolume>): TeamSubvolume => ({
  id: 1, name: 'd', directory: '', quotaGb: 0, usageMb: 0, domain: 0, isDefault: false, permission: 2, ...over,
});
const DEFAULT = sub({ id: 1, isDefault: true });
const DATA = sub({ id: 2, directory: 'data' });
const ESCAPE = sub({ id: 3, directory: '../x' });

describe('team sub-drive path mapping', () => {
  it.each([
    { name: 'default sub-drive keeps the path', view: '/a/b.txt', sub: DEFAULT, remote: '/a/b.txt' },
    { name: 'sub-drive data prefixes its folder', view: '/a/b.txt', sub: DATA, remote: '/.quorrel_teamdrive/data/a/b.txt' },
    { name: 'sub-drive root is a folder', view: '/', sub: DATA, remote: '/.quorrel_teamdrive/data/' },
    { name: 'folder form is kept', view: '/a/', sub: DATA, remote: '/.quorrel_teamdrive/data/a/' },
    { name: 'directory ../x maps to the team root', view: '/a/b.txt', sub: ESCAPE, remote: '/a/b.txt' },
    { name: 'outside team spaces', view: '/q/', sub: null, remote: '/q/' },
  ])('$name', ({ view, sub: s, remote }) => {
    expect(toRemote(view, s)).toBe(remote);
  });

  it.each([
    { name: 'inside a sub-drive', remote: '/.quorrel_teamdrive/data/x/y', sub: 2, path: '/x/y', denied: false },
    { name: 'a sub-drive root', remote: '/.quorrel_teamdrive/data/', sub: 2, path: '/', denied: false },
    { name: 'an unknown sub-drive', remote: '/.quorrel_teamdrive/secret/x', sub: 1, path: '/', denied: true },
    { name: 'the team root', remote: '/x/y', sub: 1, path: '/x/y', denied: false },
    { name: 'a name that only starts like the folder', remote: '/.quorrel_teamdrive/database/x', sub: 1, path: '/', denied: true },
  ])('back from $name', ({ remote, sub: id, path, denied }) => {
    const loc = fromRemote(remote, [DEFAULT, DATA, ESCAPE]);
    expect({ sub: loc.sub?.id, path: loc.path, denied: loc.denied }).toEqual({ sub: id, path, denied });
  });

  it('joins and nests view paths', () => {
    expect(joinPath('/', 'a')).toBe('/a');
    expect(joinPath('/a/', '/b')).toBe('/a/b');
    expect(isInside('/a/b/', '/a/')).toBe(true);
    expect(isInside('/ab/', '/a/')).toBe(false);
  });
});

describe('name rules', () => {
  const CHARS = '\\ / : * ? " < > |';
  it.each([
    { name: 'empty', input: '  ', folder: '请输入文件夹名称', file: '请输入文件名', rename: '请输入新名称' },
    { name: 'dot dot', input: '..', folder: '文件夹名称不合法', file: '文件名不合法', rename: '文件夹名称不合法' },
    { name: 'climbing out', input: '../x', folder: `文件夹名称不能包含以下字符：${CHARS}`, file: `文件名不能包含以下字符：${CHARS}`, rename: `文件夹名称不能包含以下字符：${CHARS}` },
    { name: 'a colon', input: 'a:b', folder: `文件夹名称不能包含以下字符：${CHARS}`, file: `文件名不能包含以下字符：${CHARS}`, rename: `文件夹名称不能包含以下字符：${CHARS}` },
    { name: 'a control character', input: 'a\u0007b', folder: '文件夹名称不能包含控制字符', file: '文件名不能包含控制字符', rename: '文件夹名称不能包含控制字符' },
    { name: 'a trailing dot', input: 'a.', folder: '文件夹名称不能以空格或点结尾', file: '文件名不能以空格或点结尾', rename: '文件夹名称不能以空格或点结尾' },
    { name: 'too long', input: 'x'.repeat(256), folder: '文件夹名称过长', file: '文件名过长', rename: '文件夹名称过长' },
    { name: 'a device name', input: 'nul.txt', folder: '文件夹名称不合法', file: null, rename: '文件夹名称不合法' },
    { name: 'COM9', input: 'COM9', folder: '文件夹名称不合法', file: null, rename: '文件夹名称不合法' },
    { name: 'con1 is fine', input: 'con1', folder: null, file: null, rename: null },
    { name: 'a plain name', input: ' 报告 2024.pdf ', folder: null, file: null, rename: null },
    { name: '255 characters', input: 'y'.repeat(255), folder: null, file: null, rename: null },
  ])('$name', ({ input, folder, file, rename }) => {
    expect({ folder: folderNameProblem(input), file: fileNameProblem(input), rename: renameProblem(input) }).toEqual({ folder, file, rename });
  });
});

describe('rights and blocked texts', () => {
  const team = (over: Partial<SpaceFacts>): SpaceFacts => ({ scopeType: 'team', role: 'member', expired: false, subdrives: 'loaded', level: 2, ...over });
  it.each([
    { name: 'member at level 1 reads only', f: team({ level: 1 }), rights: { access: true, list: true, write: false, remove: false }, blocked: '当前子网盘为只读权限' },
    { name: 'member at level 0 lists nothing', f: team({ level: 0 }), rights: { access: true, list: false, write: false, remove: false }, blocked: '当前空间无写入权限' },
    { name: 'admin of an expired team deletes', f: team({ role: 'admin', expired: true }), rights: { access: true, list: true, write: false, remove: true }, blocked: '当前空间无写入权限' },
    { name: 'member of an expired team', f: team({ expired: true }), rights: { access: false, list: false, write: false, remove: false }, blocked: '当前空间无写入权限' },
    { name: 'sub-drives unreadable: root read-only', f: team({ subdrives: 'failed', level: 0 }), rights: { access: true, list: true, write: false, remove: false }, blocked: '当前空间无写入权限' },
    { name: 'sub-drives still loading', f: team({ subdrives: 'idle' }), rights: { access: true, list: false, write: false, remove: false }, blocked: '当前空间无写入权限' },
    { name: 'course without write', f: { scopeType: 'course', courseCanWrite: false }, rights: { access: true, list: true, write: false, remove: false }, blocked: '当前空间无写入权限' },
    { name: 'personal space', f: { scopeType: 'personal' }, rights: { access: true, list: true, write: true, remove: true }, blocked: '当前空间无写入权限' },
  ])('$name', ({ f, rights, blocked }) => {
    expect(rightsOf(f)).toEqual(rights);
    expect(blockedWriteText(f)).toBe(blocked);
  });

  it.each([
    { name: 'expired member', f: team({ expired: true }), title: '团队已到期，当前账号无法访问网盘' },
    { name: 'level 0', f: team({ level: 0 }), title: '当前账号未获此子网盘的文件访问权限' },
    { name: 'writable', f: team({}), title: '暂无文件' },
  ])('empty hint: $name', ({ f, title }) => {
    expect(emptyHint(f, rightsOf(f), false).title).toBe(title);
  });

  it.each([
    { name: 'no volume', v: null, text: '--', over: false },
    { name: 'within quota', v: { usageMB: 512, quotaGB: 10 }, text: '0.50 GB / 10.00 GB', over: false },
    { name: 'initial quota when none bought', v: { usageMB: 2048, quotaGB: 0, initialQuotaGB: 1 }, text: '2.00 GB / 1.00 GB', over: false },
    { name: 'over quota', v: { usageMB: 11264, quotaGB: 10 }, text: '11.00 GB / 10.00 GB', over: true },
  ])('quota: $name', ({ v, text, over }) => {
    expect(quotaOf(v)).toEqual({ text, over });
  });
});

describe('listing order', () => {
  const item = (name: string, size: number, seconds: number, nanos = 0) => ({
    name, size, createTime: { seconds: 0 }, modTime: { seconds, nanos }, ownerId: 0, isDir: false,
  });
  const items = [item('b10', 5, 100, 999_999_999), item('b9', 50, 101), item('a', 5, 100, 1_000_000)];
  it.each([
    { name: 'newest first at the start', sort: INITIAL_SORT, names: ['b9', 'b10', 'a'] },
    { name: 'names ascending, numbers by value', sort: { key: 'name' as const, desc: false }, names: ['a', 'b9', 'b10'] },
    { name: 'size descending keeps ties in listing order', sort: { key: 'size' as const, desc: true }, names: ['b9', 'b10', 'a'] },
  ])('$name', ({ sort, names }) => {
    expect(sortItems(items, sort).map((i) => i.name)).toEqual(names);
  });
  it('a header click flips the same column and starts another ascending', () => {
    expect(nextSort({ key: 'name', desc: false }, 'name')).toEqual({ key: 'name', desc: true });
    expect(nextSort({ key: 'name', desc: true }, 'size')).toEqual({ key: 'size', desc: false });
  });
  it.each([
    { name: 'report.DOCX', isDir: false, kind: 'doc' },
    { name: 'archive.tar.gz', isDir: false, kind: 'archive' },
    { name: 'env.snap', isDir: false, kind: 'snap' },
    { name: 'photos.png', isDir: true, kind: 'folder' },
    { name: 'Makefile', isDir: false, kind: 'file' },
  ])('icon of $name', ({ name, isDir, kind }) => {
    expect(iconKind({ name, isDir })).toBe(kind);
  });
});

describe('modification time', () => {
  it.each([
    { name: 'a time', ms: new Date(2024, 0, 5, 9, 7).getTime(), text: '2024-01-05 09:07' },
    { name: 'none', ms: 0, text: '--' },
  ])('$name', ({ ms, text }) => {
    expect(formatModTime(ms)).toBe(text);
  });
  it('seconds and nanoseconds make milliseconds, rounded down', () => {
    expect(timeMs({ seconds: 1_700_000_000, nanos: 123_999_999 })).toBe(1_700_000_000_123);
  });
});
