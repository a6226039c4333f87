import { describe, expect, it } from 'vitest';
import type { DomainServicesVolume, ServiceEndpoint, UserProfile } from '../bindings/types';
import { buildScopeEntries, linesOf, normalizeSelection, resolveCurrentScope, type SelectionValue } from './scope';

const region = (domain: number, endpoints: ServiceEndpoint[] = [{ value: `https://r${domain}.example`, weight: 1 }]): DomainServicesVolume => ({
  domain,
  services: { fs: { accessableServices: endpoints } },
});

const summary = (profile: UserProfile) =>
  buildScopeEntries(profile).map((e) => ({
    key: `${e.scopeType}:${e.id}`,
    label: e.label,
    regions: e.regions.map((r) => (r.opened ? r.domain : `${r.domain}*`)),
  }));

describe('scope entries', () => {
  it('personal regions skip region 1 and add registerable regions as not opened', () => {
    const entries = summary({ domainServicesVolume: [region(1), region(3), region(5)], registerableDomains: [1, 2, 5] });
    expect(entries).toEqual([{ key: 'personal:0', label: '个人', regions: ['2*', 3, 5] }]);
  });

  it('registerable numbers must be finite and not negative', () => {
    const entries = summary({ domainServicesVolume: [region(0)], registerableDomains: [-1, Number.NaN, 4, 4] });
    expect(entries[0].regions).toEqual([0, '4*']);
  });

  it('no personal entry without regions', () => {
    expect(summary({ teamSelectors: [{ groupId: 9, name: 'T', domainServicesVolume: [region(2)] }] })).toEqual([
      { key: 'team:9', label: 'T', regions: [2] },
    ]);
  });

  it('offers teams by status and role, never with not-opened regions, and courses with the profile registerable regions', () => {
    const profile: UserProfile = {
      domainServicesVolume: [region(2)],
      registerableDomains: [4],
      teamSelectors: [
        { groupId: 11, name: ' Alpha ', teamStatus: 3, domainServicesVolume: [region(2)] },
        { groupId: 12, name: 'Beta', teamStatus: 3, isOwner: true, domainServicesVolume: [region(3), region(2)] },
        { groupId: 13, name: '', teamStatus: 7, domainServicesVolume: [region(2)] },
        { groupId: 14, name: 'Empty', domainServicesVolume: [region(1)] },
      ],
      courseSelectors: [
        { courseId: 21, name: 'Course', domainServicesVolume: [region(3)] },
        { courseId: 22, name: 'NoRegions', domainServicesVolume: [] },
      ],
    };
    expect(summary(profile)).toEqual([
      { key: 'personal:0', label: '个人', regions: [2, '4*'] },
      { key: 'team:12', label: 'Beta', regions: [2, 3] },
      { key: 'team:13', label: '--', regions: [2] },
      { key: 'course:21', label: 'Course', regions: [3, '4*'] },
      { key: 'course:22', label: 'NoRegions', regions: ['4*'] },
    ]);
  });
});

describe('lines of a region', () => {
  it('orders by weight, keeps equal weights in order, skips blank values, labels blank labels with the value', () => {
    const lines = linesOf({
      domain: 2,
      services: {
        a: { accessableServices: [{ label: 'A', value: ' https://a ', weight: 10 }, { label: 'blank', value: '  ' }] },
        b: { accessableServices: [{ label: 'B', value: 'https://b', weight: 50 }] },
        c: { accessableServices: [{ label: ' ', value: 'https://c', weight: 10 }] },
        d: { accessableServices: null },
      },
    });
    expect(lines).toEqual([
      { value: 'https://b', label: 'B', weight: 50 },
      { value: 'https://a', label: 'A', weight: 10 },
      { value: 'https://c', label: 'https://c', weight: 10 },
    ]);
  });

  it('a missing weight counts as 0', () => {
    expect(linesOf(region(2, [{ value: 'x' }, { value: 'y', weight: 1 }])).map((l) => l.value)).toEqual(['y', 'x']);
  });
});

const noSelection: SelectionValue = { scopeType: 'personal', teamId: null, domain: null, line: '', hasSelection: false };
const stored = (s: Partial<SelectionValue>): SelectionValue => ({ ...noSelection, hasSelection: true, ...s });

describe('current scope, region and line', () => {
  const profile: UserProfile = {
    user: { id: 7, domain: 3 },
    domainServicesVolume: [
      region(2),
      region(3, [
        { label: 'slow', value: 'https://slow', weight: 1 },
        { label: 'fast', value: 'https://fast', weight: 9 },
      ]),
    ],
    registerableDomains: [4],
    teamSelectors: [{ groupId: 12, name: 'T', domainServicesVolume: [region(5), region(6)] }],
    courseSelectors: [{ courseId: 30, name: 'C', domainServicesVolume: [region(7)] }],
  };
  const entries = buildScopeEntries(profile);
  const resolve = (selection: SelectionValue) => {
    const r = resolveCurrentScope(entries, selection, profile.user?.domain);
    return {
      entry: r.entry ? `${r.entry.scopeType}:${r.entry.id}` : null,
      region: r.region?.domain ?? null,
      line: r.line?.value ?? null,
      toSelect: r.toSelect,
    };
  };

  it.each([
    [
      'no selection: the user region on its best line, stored',
      noSelection,
      { entry: 'personal:0', region: 3, line: 'https://fast', toSelect: { scopeType: 'personal', teamId: 0, domain: 3, line: 'https://fast' } },
    ],
    [
      'a stored team selection is kept as it is',
      stored({ scopeType: 'team', teamId: 12, domain: 6, line: 'https://r6.example' }),
      { entry: 'team:12', region: 6, line: 'https://r6.example', toSelect: null },
    ],
    [
      'a stored line the region no longer offers gives the best line',
      stored({ scopeType: 'personal', domain: 3, line: 'https://gone' }),
      { entry: 'personal:0', region: 3, line: 'https://fast', toSelect: { scopeType: 'personal', teamId: 0, domain: 3, line: 'https://fast' } },
    ],
    [
      'a stored region the team lacks gives its first region',
      stored({ scopeType: 'team', teamId: 12, domain: 9, line: 'x' }),
      { entry: 'team:12', region: 5, line: 'https://r5.example', toSelect: { scopeType: 'team', teamId: 12, domain: 5, line: 'https://r5.example' } },
    ],
    [
      'an instance selection is replaced by the first opened personal region',
      stored({ scopeType: 'instance', teamId: 99, domain: 3, line: 'https://fast' }),
      { entry: 'personal:0', region: 2, line: 'https://r2.example', toSelect: { scopeType: 'personal', teamId: 0, domain: 2, line: 'https://r2.example' } },
    ],
    [
      'a team the user left is replaced the same way',
      stored({ scopeType: 'team', teamId: 77, domain: 5, line: '' }),
      { entry: 'personal:0', region: 2, line: 'https://r2.example', toSelect: { scopeType: 'personal', teamId: 0, domain: 2, line: 'https://r2.example' } },
    ],
    [
      'a not-opened region stays shown but is never selected',
      stored({ scopeType: 'personal', domain: 4, line: '' }),
      { entry: 'personal:0', region: 4, line: null, toSelect: null },
    ],
  ])('%s', (_name, selection, expected) => {
    expect(resolve(selection)).toEqual(expected);
  });

  it('without a personal entry the first entry is taken', () => {
    const teamsOnly = buildScopeEntries({ teamSelectors: [{ groupId: 3, name: 'X', domainServicesVolume: [region(2)] }] });
    const r = resolveCurrentScope(teamsOnly, noSelection, null);
    expect(r.entry?.id).toBe(3);
    expect(r.toSelect).toEqual({ scopeType: 'team', teamId: 3, domain: 2, line: 'https://r2.example' });
  });

  it('nothing offered gives nothing', () => {
    expect(resolveCurrentScope([], noSelection, 3)).toEqual({ entry: null, region: null, line: null, toSelect: null });
  });
});

describe('selection normalisation', () => {
  it.each([
    ['unknown type is personal', { scopeType: 'Team', teamId: 7 }, 'personal', null],
    ['trimmed type', { scopeType: ' team ', teamId: 7 }, 'team', 7],
    ['number 0 is none', { scopeType: 'course', teamId: 0 }, 'course', null],
    ['personal drops the number', { scopeType: 'personal', teamId: 5 }, 'personal', null],
    ['instance keeps its number', { scopeType: 'instance', teamId: 42 }, 'instance', 42],
  ])('%s', (_name, raw, type, id) => {
    const s = normalizeSelection(raw);
    expect([s.scopeType, s.teamId]).toEqual([type, id]);
  });
});
