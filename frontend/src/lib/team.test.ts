import { describe, expect, it } from 'vitest';
import type { TeamSelector, TeamSubvolume } from '../bindings/types';
import { isTeamExpired, isTeamOffered, subvolumeLevel, teamRole, visibleSubvolumes, type TeamRole } from './team';

const team = (t: Partial<TeamSelector>): TeamSelector => ({ groupId: 1, name: 't', ...t });
const sub = (s: Partial<TeamSubvolume>): TeamSubvolume => ({
  id: 1,
  name: 's',
  directory: 'd',
  quotaGb: 0,
  usageMb: 0,
  domain: 0,
  isDefault: false,
  permission: 0,
  ...s,
});

describe('team roles and status', () => {
  it.each([
    ['owner flag wins over role', { isOwner: true, memberRole: 1 }, 'owner'],
    ['role 1 is admin', { memberRole: 1 }, 'admin'],
    ['role 2 is member', { memberRole: 2 }, 'member'],
    ['nothing known is member', {}, 'member'],
  ])('%s', (_name, t, role) => {
    expect(teamRole(team(t))).toBe(role);
  });

  it.each([
    ['status 3 hidden from a member', { teamStatus: 3 }, true, false],
    ['status 3 offered to the owner', { teamStatus: 3, isOwner: true }, true, true],
    ['status 4 offered to an admin', { teamStatus: 4, memberRole: 1 }, true, true],
    ['status 7 counts as 1 and is offered', { teamStatus: 7 }, false, true],
    ['status 2 offered', { teamStatus: 2 }, false, true],
    ['no status counts as 1', {}, false, true],
  ])('%s', (_name, t, expired, offered) => {
    expect(isTeamExpired(team(t))).toBe(expired);
    expect(isTeamOffered(team(t))).toBe(offered);
  });
});

describe('sub-drive access levels', () => {
  it.each<[string, Partial<TeamSubvolume>, TeamRole, number]>([
    ['owner writes everywhere', { permission: 0 }, 'owner', 2],
    ['default drive, permission 0, member reads', { isDefault: true, permission: 0 }, 'member', 1],
    ['default drive, permission 0, admin writes', { isDefault: true, permission: 0 }, 'admin', 2],
    ['default drive, permission 2, member writes', { isDefault: true, permission: 2 }, 'member', 2],
    ['other drive, permission 5, member none', { permission: 5 }, 'member', 0],
    ['other drive, permission 1, admin reads', { permission: 1 }, 'admin', 1],
    ['other drive, permission 2, member writes', { permission: 2 }, 'member', 2],
  ])('%s', (_name, s, role, level) => {
    expect(subvolumeLevel(sub(s), role)).toBe(level);
  });
});

describe('visible sub-drives', () => {
  const subs = [
    sub({ id: -5, isDefault: true, domain: 0, permission: 0 }),
    sub({ id: 1, domain: 2, permission: 1 }),
    sub({ id: 2, domain: 3, permission: 2 }),
    sub({ id: 3, domain: 2, permission: 0 }),
    sub({ id: 4, domain: 0, permission: 0 }),
  ];
  const ids = (list: TeamSubvolume[]) => list.map((s) => s.id);

  it.each<[string, TeamRole, number | null, boolean, number[]]>([
    ['member of an expired team sees none', 'member', 2, true, []],
    ['owner of an expired team sees the region and region 0', 'owner', 2, true, [-5, 1, 3, 4]],
    ['admin sees every drive of the region', 'admin', 3, false, [-5, 2, 4]],
    ['member sees the default and accessible drives', 'member', 2, false, [-5, 1]],
    ['no region keeps every region', 'member', null, false, [-5, 1, 2]],
  ])('%s', (_name, role, region, expired, expected) => {
    expect(ids(visibleSubvolumes(subs, role, region, expired))).toEqual(expected);
  });
});
