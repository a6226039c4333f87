import { describe, expect, it } from 'vitest';
import type { TransferTask } from '../../bindings/types';
import { actionLabel, actionsFor, badgeText, locateInDrive, matchesFilter, stateText, tabOf } from './rules';

const task = (over: Partial<TransferTask>): TransferTask =>
  ({
    id: 1, parentId: 0, hasParent: false, kind: 'upload', name: 'c.txt', remotePath: '', localPath: '', domain: 2, line: 'line-a',
    scopeType: 'personal', groupId: 0, status: 'queued', totalBytes: 0, transferredBytes: 0, speedBps: 0, retryCount: 0,
    maxRetries: 3, errorMsg: '', isDir: false, ...over,
  }) as TransferTask;

describe('state text', () => {
  it.each([
    { name: 'top-level import folder preparing', t: task({ status: 'preparing', isDir: true }), kind: 'import' as const, text: '解析中', tooltip: '正在解析导入目录' },
    { name: 'top-level upload folder preparing', t: task({ status: 'preparing', isDir: true }), kind: 'upload' as const, text: '扫描中', tooltip: '正在展开文件夹任务' },
    { name: 'child folder preparing', t: task({ status: 'preparing', isDir: true, hasParent: true, parentId: 4 }), kind: 'upload' as const, text: '准备中', tooltip: '正在展开文件夹任务' },
    { name: 'running', t: task({ status: 'running', transferredBytes: 256, totalBytes: 1024, speedBps: 2048 }), kind: 'download' as const, text: '25% · 2.00 KB/s', tooltip: undefined },
    { name: 'failed shows its message', t: task({ status: 'failed', errorMsg: '磁盘已满' }), kind: 'download' as const, text: '失败', tooltip: '磁盘已满' },
    { name: 'canceled', t: task({ status: 'canceled' }), kind: 'download' as const, text: '已取消', tooltip: undefined },
    { name: 'an unknown status', t: task({ status: 'mystery' }), kind: 'download' as const, text: '未知', tooltip: undefined },
  ])('$name', ({ t, kind, text, tooltip }) => {
    const st = stateText(t, kind);
    expect({ text: st.text, tooltip: st.tooltip }).toEqual({ text, tooltip });
  });
});

describe('actions by status', () => {
  it.each([
    { status: 'running', download: ['暂停', '取消'], upload: ['暂停', '取消'] },
    { status: 'paused', download: ['开始', '取消'], upload: ['开始', '取消'] },
    { status: 'failed', download: ['重试', '取消'], upload: ['重试', '取消'] },
    { status: 'completed', download: ['打开', '清除记录'], upload: ['在网盘中查看', '清除记录'] },
    { status: 'queued', download: ['取消'], upload: ['取消'] },
    { status: 'preparing', download: ['取消'], upload: ['取消'] },
    { status: 'canceled', download: [], upload: [] },
  ])('$status', ({ status, download, upload }) => {
    expect(actionsFor(status).map((a) => actionLabel(a, 'download'))).toEqual(download);
    expect(actionsFor(status).map((a) => actionLabel(a, 'upload'))).toEqual(upload);
  });
});

describe('filters and badges', () => {
  it.each([
    { filter: 'active' as const, yes: ['running', 'preparing'], no: ['queued', 'paused'] },
    { filter: 'preparing' as const, yes: ['preparing'], no: ['running'] },
    { filter: 'failed' as const, yes: ['failed'], no: ['completed'] },
    { filter: 'all' as const, yes: ['canceled', 'x'], no: [] },
  ])('filter $filter', ({ filter, yes, no }) => {
    expect(yes.map((status) => matchesFilter({ status }, filter))).toEqual(yes.map(() => true));
    expect(no.map((status) => matchesFilter({ status }, filter))).toEqual(no.map(() => false));
  });
  it.each([
    { name: 'none unfinished', statuses: ['completed', 'failed', 'canceled'], badge: null },
    { name: 'three unfinished', statuses: ['running', 'queued', 'paused', 'completed'], badge: '3' },
    { name: '120 unfinished', statuses: Array.from({ length: 120 }, () => 'queued'), badge: '99+' },
  ])('badge: $name', ({ statuses, badge }) => {
    expect(badgeText(statuses.map((status) => ({ status })))).toBe(badge);
  });
  it('tabs from the URL', () => {
    expect([tabOf('upload'), tabOf('import'), tabOf('x'), tabOf(null)]).toEqual(['upload', 'import', 'download', 'download']);
  });
});

describe('在网盘中查看 location', () => {
  it.each([
    { name: 'a file in team 42', t: task({ remotePath: '/a/b/c.txt', scopeType: 'team', groupId: 42 }), want: { choice: { scopeType: 'team', teamId: 42, domain: 2, line: 'line-a' }, folder: '/a/b', select: 'c.txt' } },
    { name: 'a folder with a trailing slash', t: task({ remotePath: '/a/dir/', name: 'dir' }), want: { choice: { scopeType: 'personal', teamId: 0, domain: 2, line: 'line-a' }, folder: '/a', select: 'dir' } },
    { name: 'at the root', t: task({ remotePath: '/x.bin', name: 'x.bin' }), want: { choice: { scopeType: 'personal', teamId: 0, domain: 2, line: 'line-a' }, folder: '/', select: 'x.bin' } },
    { name: 'the root itself', t: task({ remotePath: '/', name: 'up' }), want: { choice: { scopeType: 'personal', teamId: 0, domain: 2, line: 'line-a' }, folder: '/', select: 'up' } },
    { name: 'region -1', t: task({ remotePath: '/a', domain: -1 }), want: null },
    { name: 'a blank line', t: task({ remotePath: '/a', line: ' ' }), want: null },
  ])('$name', ({ t, want }) => {
    expect(locateInDrive(t)).toEqual(want);
  });
});
