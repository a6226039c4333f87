import { describe, expect, it } from 'vitest';
import type { UserProfile } from '../../bindings/types';
import { targetFits } from './ActionDialog';
import {
  canCancelMigration,
  canDelete,
  canMigrate,
  canRecover,
  canRetryMigration,
  chosenRegion,
  cleanupPathAllowed,
  envLabel,
  envRegions,
  isAlreadyGone,
  nameError,
  readEnvRow,
  readMigrationRow,
  readPage,
  readQuota,
  recoveryAllowed,
  type FileCheck,
} from './rules';

const BAD_CHARS = '环境名称不能包含 / > | & * ? " \' 等字符';

describe('environment name', () => {
  it.each([
    ['32 Chinese characters', '环'.repeat(32), null],
    ['33 characters', 'a'.repeat(33), '环境名称最长 32 个字符'],
    ['32 after trimming', `  ${'b'.repeat(32)}  `, null],
    ['blank', '   ', '环境名称不能为空'],
    ['ampersand', 'a&b', BAD_CHARS],
    ['slash', 'a/b', BAD_CHARS],
    ['greater-than', 'a>b', BAD_CHARS],
    ['bar', 'a|b', BAD_CHARS],
    ['asterisk', 'a*b', BAD_CHARS],
    ['question mark', 'a?b', BAD_CHARS],
    ['double quote', 'a"b', BAD_CHARS],
    ['single quote', "a'b", BAD_CHARS],
    ['less-than is allowed', 'a<b', null],
    ['an emoji counts once', `${'x'.repeat(31)}😀`, null],
  ])('%s', (_name, input, expected) => {
    expect(nameError(input)).toBe(expected);
  });
});

const saved = { status: 3, imageStatus: 0, resumable: false, sizeBytes: 100 };
const present = (size: number): FileCheck => ({ exists: true, size });
const missing: FileCheck = { exists: false, size: 0 };

describe('environment label', () => {
  it.each([
    ['saving', { ...saved, status: 1 }, null, '保存中', ''],
    ['save failed', { ...saved, status: 2 }, null, '保存失败', ''],
    ['saved', saved, null, '已保存', ''],
    ['running', { ...saved, status: 4 }, null, '运行中', ''],
    ['deleting', { ...saved, status: 5 }, null, '删除中', ''],
    ['file damaged', { ...saved, status: 7 }, null, '文件异常', '环境文件有损失，可尝试恢复文件'],
    ['unknown status', { ...saved, status: 9 }, null, '未知状态', ''],
    ['image for members only', { ...saved, imageStatus: 2 }, missing, '不可用', '该环境依赖的课程或分组镜像仅成员可用'],
    ['image gone', { ...saved, imageStatus: 3 }, null, '不可用', '所依赖的课程或分组镜像已不存在'],
    ['file missing, resumable', { ...saved, resumable: true }, missing, '文件已删除', '环境文件已删除，可尝试恢复文件'],
    ['file missing, not resumable', saved, missing, '文件已删除', '环境文件已删除，无法使用'],
    ['running, file missing', { ...saved, status: 4 }, missing, '文件已删除', '环境文件已删除，无法使用'],
    ['resumable, 10 bytes short', { ...saved, resumable: true }, present(90), '文件异常', '环境文件大小与记录不符，可尝试恢复文件'],
    ['not resumable, 10 bytes short', saved, present(90), '已保存', ''],
    ['resumable, right size', { ...saved, resumable: true }, present(100), '已保存', ''],
    ['saving, file missing: not checked', { ...saved, status: 1 }, missing, '保存中', ''],
  ])('%s', (_name, row, file, label, message) => {
    expect(envLabel(row, file)).toEqual({ label, message });
  });
});

const row = (o: Record<string, unknown>, file?: FileCheck) => {
  const r = readEnvRow({ id: 7, flag: { id: 70, subject: '训练环境' }, path: '/snap/7.snap', sizeByte: '1048576', status: 3, ...o });
  return file ? { ...r, ...envLabel(r, file) } : r;
};

describe('environment rights', () => {
  it.each([
    ['saved', row({}), { del: true, migrate: true, recover: false }],
    ['running cannot be deleted', row({ status: 4 }), { del: false, migrate: true, recover: false }],
    ['deleting', row({ status: 5 }), { del: false, migrate: false, recover: false }],
    ['no ID', row({ id: 0 }), { del: false, migrate: false, recover: false }],
    ['resumable cannot migrate', row({ resumable: true }), { del: true, migrate: false, recover: false }],
    ['damaged resumable', row({ status: 7, resumable: true }), { del: true, migrate: false, recover: true }],
    ['damaged not resumable', row({ status: 7 }), { del: true, migrate: false, recover: false }],
    ['file gone, resumable', row({ resumable: true }, missing), { del: true, migrate: false, recover: true }],
    ['file gone, not resumable', row({}, missing), { del: true, migrate: false, recover: false }],
    ['unavailable image', row({ imageStatus: 3, status: 7, resumable: true }), { del: true, migrate: false, recover: false }],
  ])('%s', (_name, r, expected) => {
    expect({ del: canDelete(r), migrate: canMigrate(r), recover: canRecover(r) }).toEqual(expected);
  });

  const now = Date.parse('2026-06-01T00:00:00Z');
  const quota = (o: Record<string, unknown>) =>
    readQuota({ data: { recoveryAllowed: true, deadlineTime: '2026-07-01T00:00:00Z', resumeQuota: 2, maxResumeSizeMB: 1, ...o } });
  const damaged = row({ status: 7, resumable: true });
  it.each([
    ['allowed', quota({}), damaged, true],
    ['recovery switched off', quota({ recoveryAllowed: false }), damaged, false],
    ['deadline passed', quota({ deadlineTime: '2026-05-01T00:00:00Z' }), damaged, false],
    ['no recoveries left', quota({ resumeQuota: 0 }), damaged, false],
    ['larger than the limit', quota({ maxResumeSizeMB: 0.5 }), damaged, false],
    ['size unknown', quota({}), row({ status: 7, resumable: true, sizeByte: null }), false],
    ['resumable, 10 bytes short, restorable', quota({}), row({ resumable: true }, present(1048566)), true],
    ['no quota read', null, damaged, false],
  ])('recovery: %s', (_name, q, r, expected) => {
    expect(recoveryAllowed(r, q, now)).toBe(expected);
  });
});

describe('environment row', () => {
  it.each([
    ['name from the flag', { id: 1, flag: { subject: '甲' }, path: '/p.snap', name: 'n' }, '甲'],
    ['name from the path', { id: 1, flag: { subject: '' }, path: '/p.snap', name: 'n' }, '/p.snap'],
    ['name from the name', { id: 1, name: 'n' }, 'n'],
    ['name from the ID', { id: 12 }, '环境 12'],
  ])('%s', (_name, raw, expected) => {
    expect(readEnvRow(raw).name).toBe(expected);
  });

  it('reads IDs and sizes sent as texts', () => {
    const r = readEnvRow({ id: '42', flag: { id: '9' }, sizeByte: '2048', status: 3 });
    expect([r.id, r.flagId, r.sizeBytes]).toEqual([42, 9, 2048]);
  });
});

describe('migration row', () => {
  it.each([
    [1, '等待中', true, false],
    [2, '迁移中', true, false],
    [3, '取消中', true, false],
    [4, '迁移失败', false, true],
    [5, '迁移取消', false, false],
    [6, '迁移成功', false, false],
    [7, '重试中', true, false],
    [8, '未知状态', false, false],
  ])('status %d: %s', (status, label, cancel, retry) => {
    const m = readMigrationRow({ id: 3, status, snapName: '环境甲' });
    expect([m.label, canCancelMigration(m), canRetryMigration(m)]).toEqual([label, cancel, retry]);
  });

  it.each([
    ['success without a value is complete', { status: 6 }, 100],
    ['running without a value', { status: 2 }, 0],
    ['over 100 is held', { status: 2, progress: 140 }, 100],
    ['a value', { status: 2, progress: 35 }, 35],
  ])('progress: %s', (_name, raw, expected) => {
    expect(readMigrationRow(raw).progress).toBe(expected);
  });
});

describe('list page', () => {
  it.each([
    ['data merged over the top', { data: { snapshots: [{ id: 1 }], total: 41, perPage: 20 } }, { total: 41, pageSize: 20, pages: 3, rows: 1 }],
    ['snake-case page size', { snapshots: [], total: 10, per_page: 5 }, { total: 10, pageSize: 5, pages: 2, rows: 0 }],
    ['total from the count', { snapshots: [{ id: 1 }, { id: 2 }] }, { total: 2, pageSize: 20, pages: 1, rows: 2 }],
    ['numPages wins', { snapshots: [], total: 100, numPages: 7 }, { total: 100, pageSize: 20, pages: 7, rows: 0 }],
    ['never fewer than one page', { snapshots: [], total: 0 }, { total: 0, pageSize: 20, pages: 1, rows: 0 }],
  ])('%s', (_name, reply, expected) => {
    const p = readPage(reply, 'snapshots', readEnvRow)!;
    expect({ total: p.total, pageSize: p.pageSize, pages: p.pages, rows: p.rows.length }).toEqual(expected);
  });

  it('a reply without its list is refused', () => {
    expect(readPage({ syncTasks: [] }, 'snapshots', readEnvRow)).toBeNull();
  });
});

describe('background clean-up guard', () => {
  it.each([
    ['an environment file', '/snapshots/12.snap', true],
    ['an environment file at the top', '/12.snap', true],
    ['surrounding blanks', '  /a/12.snap ', true],
    ['the root', '/', false],
    ['empty', '', false],
    ['a folder', '/snapshots', false],
    ['a folder in folder form', '/snapshots/', false],
    ['another file', '/data/model.bin', false],
    ['snap in the middle', '/a.snap/b', false],
    ['a bare extension', '/.snap', false],
    ['a parent step', '/a/../b.snap', false],
    ['a dot step', '/./b.snap', false],
    ['upper-case extension', '/a/b.SNAP', false],
  ])('%s', (_name, path, expected) => {
    expect(cleanupPathAllowed(path)).toBe(expected);
  });

  it.each([
    ['server code 15 as passed on', 200015, true],
    ['bare 15', 15, true],
    ['another server code', 200016, false],
    ['no code', null, false],
  ])('already gone: %s', (_name, code, expected) => {
    expect(isAlreadyGone(code)).toBe(expected);
  });
});

describe('regions and migration target', () => {
  const profile: UserProfile = {
    user: { domain: 3 },
    domainServicesVolume: [
      { domain: 2, services: { '9': { accessableServices: [{ value: ' ' }, { value: 'https://fs-2' }] } }, volume: { quotaGB: 2, usageMB: 1024 } },
      { domain: 1, services: {} },
      { domain: 0, services: { disk: { accessableServices: [{ value: 'https://x' }] } } },
    ],
    registerableDomains: [1, 2, 5],
  };

  it('lists opened regions with their line and free space, then openable ones, never region 1', () => {
    expect(envRegions(profile)).toEqual([
      { domain: 0, opened: true, line: '', freeBytes: null },
      { domain: 2, opened: true, line: 'https://fs-2', freeBytes: 1024 ** 3 },
      { domain: 5, opened: false, line: '', freeBytes: null },
    ]);
  });

  it.each([
    ['the pick first', 5, 2, 0, 5],
    ['the selection when opened', null, 2, 0, 2],
    ['the own region when the selection is not opened', null, 5, 2, 2],
    ['the first opened', null, null, 9, 0],
  ])('chosen region: %s', (_name, picked, selected, own, expected) => {
    expect(chosenRegion(envRegions(profile), picked, selected, own)?.domain).toBe(expected);
  });

  const GB = 1024 ** 3;
  it.each([
    ['1 GB free for 2 GB', { domain: 2, opened: true, line: '', freeBytes: GB }, 2 * GB, false],
    ['free space unknown', { domain: 2, opened: true, line: '', freeBytes: null }, 1, false],
    ['exactly the size', { domain: 2, opened: true, line: '', freeBytes: GB }, GB, true],
    ['no target', undefined, 1, false],
  ])('target fits: %s', (_name, target, size, expected) => {
    expect(targetFits(target, size)).toBe(expected);
  });
});
