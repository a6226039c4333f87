import { describe, expect, it } from 'vitest';
import type { TeamSubvolume, UserProfile } from '../../../bindings/types';
import { browserItems, correctNetdisk, defaultNetdisk, netdiskItems, sourceScopes, type ImportTarget } from './netdisk';
import { initialForm, type ImportForm } from './rules';

const lines = (n: number) => ({ disk: { accessableServices: [{ label: `线路${n}`, value: `https://line-${n}`, weight: 1 }, { label: `快线${n}`, value: `https://fast-${n}`, weight: 9 }] } });
const region = (domain: number) => ({ domain, services: lines(domain) });

const PROFILE: UserProfile = {
  domainServicesVolume: [region(3), region(1), region(0)],
  registerableDomains: [5],
  teamSelectors: [
    { groupId: 42, name: '视觉组', isOwner: true, domainServicesVolume: [region(2)] },
    { groupId: 43, name: '无区域', isOwner: true, domainServicesVolume: [] },
    { groupId: 44, name: '过期', memberRole: 0, teamStatus: 3, domainServicesVolume: [region(2)] },
  ],
  courseSelectors: [{ courseId: 7, name: '', domainServicesVolume: [region(2)] }],
};
const LABELS: Record<number, string> = { 0: '华东三区', 2: '华北二区', 3: '西南一区' };
const label = (d: number) => LABELS[d] ?? `${d}区`;

describe('netdisk source spaces', () => {
  it('offer opened regions only, never region 1, and skip teams without regions or not offered', () => {
    expect(sourceScopes(PROFILE).map((s) => [s.label, s.regions.map((r) => r.domain)])).toEqual([
      ['个人', [0, 3]],
      ['团队 · 视觉组', [2]],
      ['课程 · --', [2]],
    ]);
  });

  it.each([
    { name: 'the personal region named as the first ("一区") on its best line', labels: label, want: { netdiskScopeType: 'personal', netdiskTeamID: '', netdiskDomain: '3', netdiskLine: 'https://fast-3' } },
    { name: 'no region named first: the first region', labels: (d: number) => `${d}号`, want: { netdiskScopeType: 'personal', netdiskTeamID: '', netdiskDomain: '0', netdiskLine: 'https://fast-0' } },
  ])('default: $name', ({ labels, want }) => {
    expect(defaultNetdisk(sourceScopes(PROFILE), labels)).toEqual(want);
  });

  it('without a personal space the first offered space is the default', () => {
    const scopes = sourceScopes({ ...PROFILE, domainServicesVolume: [] });
    expect(defaultNetdisk(scopes, label)).toMatchObject({ netdiskScopeType: 'team', netdiskTeamID: '42', netdiskDomain: '2' });
  });

  it.each([
    { name: 'values still offered', f: { netdiskScopeType: 'team', netdiskTeamID: '42', netdiskDomain: '2', netdiskLine: 'https://line-2' }, want: null },
    { name: 'a team that left', f: { netdiskScopeType: 'team', netdiskTeamID: '99', netdiskDomain: '2', netdiskLine: 'https://line-2' }, want: { netdiskScopeType: 'personal', netdiskDomain: '3' } },
    { name: 'a region no longer opened', f: { netdiskScopeType: 'personal', netdiskTeamID: '', netdiskDomain: '5', netdiskLine: 'x' }, want: { netdiskDomain: '0', netdiskLine: 'https://fast-0' } },
    { name: 'a line no longer offered', f: { netdiskScopeType: 'personal', netdiskTeamID: '', netdiskDomain: '0', netdiskLine: 'https://gone' }, want: { netdiskDomain: '0', netdiskLine: 'https://fast-0' } },
  ])('correction: $name', ({ f, want }) => {
    const fixed = correctNetdisk(sourceScopes(PROFILE), f, label);
    if (want === null) expect(fixed).toBeNull();
    else expect(fixed).toMatchObject(want);
  });
});

describe('the netdisk source browser', () => {
  it('lists folders first, then names without regard to case, and hides environment files', () => {
    const e = (name: string, isDir = false) => ({ name, isDir, size: 1, createTime: { seconds: 0 }, modTime: { seconds: 0 }, ownerId: 0 });
    expect(browserItems([e('b.txt'), e('Zeta', true), e('env.SNAP'), e('A.txt'), e('alpha', true), e('snaps.snap', true)]).map((i) => i.name)).toEqual([
      'alpha',
      'snaps.snap',
      'Zeta',
      'A.txt',
      'b.txt',
    ]);
  });
});

describe('netdisk import items', () => {
  const form = (over: Partial<ImportForm>): ImportForm => ({
    ...initialForm({ scopeType: 'personal', teamId: '', domain: '3', line: 'https://line-3' }),
    ...over,
  });
  const target = (over: Partial<ImportTarget> = {}): ImportTarget => ({ scopeType: 'personal', teamId: null, domain: 5, subdrive: null, remoteFolder: '/inbox/', existing: ['taken.bin'], ...over });
  const sub = (id: number, directory: string, isDefault = false): TeamSubvolume => ({ id, name: directory || '默认', directory, isDefault, quotaGb: 0, usageMb: 0, domain: 0, permission: 2 });

  it.each([
    { name: 'a region below 0', f: { netdiskDomain: '-1' }, chosen: ['/a.bin'], t: {}, want: { ok: false, message: '源空间信息无效，请重新选择区域和线路' } },
    { name: 'a blank line', f: { netdiskLine: ' ' }, chosen: ['/a.bin'], t: {}, want: { ok: false, message: '源空间信息无效，请重新选择区域和线路' } },
    { name: 'a team without a number', f: { netdiskScopeType: 'team', netdiskTeamID: '' }, chosen: ['/a.bin'], t: {}, want: { ok: false, message: '源空间信息无效，请重新选择源空间' } },
    { name: 'personal region 3 into personal region 3', f: {}, chosen: ['/a.bin'], t: { domain: 3 }, want: { ok: false, warning: '当前源和目标是同空间同区域网盘，建议直接使用移动功能' } },
    { name: 'nothing chosen', f: {}, chosen: [' '], t: {}, want: { ok: false, message: '请先在源文件列表中选择文件或文件夹' } },
    { name: 'two sources of one name', f: {}, chosen: ['/x/a.bin', '/y/a.bin'], t: {}, want: { ok: false, message: '所选源文件存在同名：a.bin' } },
    { name: 'a name already in the target folder', f: {}, chosen: ['/taken.bin'], t: {}, want: { ok: false, message: '目标目录已存在同名文件或文件夹：taken.bin' } },
    { name: 'a name ending in a dot', f: {}, chosen: ['/dir/bad.'], t: {}, want: { ok: false, message: '文件名不能以空格或点结尾' } },
  ])('refused: $name', ({ f, chosen, t, want }) => {
    expect(netdiskItems(form(f), null, chosen.map((path) => ({ path, size: 1 })), target(t))).toEqual(want);
  });

  it('personal region 3 into personal region 5: a file and a folder, duplicates once', () => {
    const built = netdiskItems(form({}), null, [{ path: '/data/a.bin', size: 7 }, { path: '/data/a.bin', size: 7 }, { path: '/models/', size: 99 }], target());
    expect(built).toMatchObject({
      ok: true,
      items: [
        { name: 'a.bin', targetPath: '/inbox/a.bin', totalBytes: 7, options: { sourceType: 'netdisk', netdiskDomain: 3, netdiskLine: 'https://line-3', netdiskPath: '/data/a.bin', netdiskScopeType: 'personal', netdiskTeamID: 0, httpURL: '', sshPort: 22 } },
        { name: 'models', targetPath: '/inbox/models/', totalBytes: 0, options: { netdiskPath: '/models/' } },
      ],
    });
  });

  it('a team source maps its paths into the chosen sub-drive; another sub-drive of the same team is no same-space case', () => {
    const f = form({ netdiskScopeType: 'team', netdiskTeamID: '42', netdiskDomain: '2', netdiskLine: 'https://line-2' });
    const t = target({ scopeType: 'team', teamId: 42, domain: 2, subdrive: sub(1, '', true) });
    expect(netdiskItems(f, sub(2, 'data'), [{ path: '/a/b.txt', size: 3 }], t)).toMatchObject({ ok: true, items: [{ options: { netdiskPath: '/.quorrel_teamdrive/data/a/b.txt', netdiskTeamID: 42 } }] });
    expect(netdiskItems(f, sub(3, '', true), [{ path: '/a/b.txt', size: 3 }], t)).toEqual({ ok: false, warning: '当前源和目标是同空间同区域网盘，建议直接使用移动功能' });
  });
});
