/** Team roles, team status and the access levels of team sub-drives. */
import type { TeamSelector, TeamSubvolume } from '../bindings/types';

export type TeamRole = 'owner' | 'admin' | 'member';

export function teamRole(team: TeamSelector): TeamRole {
  if (team.isOwner === true) return 'owner';
  if (team.memberRole === 1) return 'admin';
  return 'member';
}

/** 2, 3 and 4 are kept; any other status counts as 1. */
export function teamStatus(team: TeamSelector): 1 | 2 | 3 | 4 {
  const status = team.teamStatus;
  return status === 2 || status === 3 || status === 4 ? status : 1;
}

export function isTeamExpired(team: TeamSelector): boolean {
  const status = teamStatus(team);
  return status === 3 || status === 4;
}

/** Offered in the scope menus when active, or always to its owner and admins. */
export function isTeamOffered(team: TeamSelector): boolean {
  const status = teamStatus(team);
  return status === 1 || status === 2 || teamRole(team) !== 'member';
}

export type AccessLevel = 0 | 1 | 2;

/** 2 write, 1 read, 0 none. */
export function subvolumeLevel(sub: TeamSubvolume, role: TeamRole): AccessLevel {
  if (role === 'owner') return 2;
  if (sub.isDefault) return role === 'admin' || sub.permission === 2 ? 2 : 1;
  return sub.permission === 1 || sub.permission === 2 ? sub.permission : 0;
}

/**
 * The sub-drives shown for a role in a region (every region when none is
 * given): a member of an expired team sees none; owner and admin see all of
 * the region; a member sees the default drive and those with any access.
 */
export function visibleSubvolumes(
  subs: TeamSubvolume[],
  role: TeamRole,
  region: number | null | undefined,
  expired: boolean,
): TeamSubvolume[] {
  const inRegion = subs.filter((s) => region === null || region === undefined || s.domain <= 0 || s.domain === region);
  if (expired && role === 'member') return [];
  if (role === 'owner' || role === 'admin') return inRegion;
  return inRegion.filter((s) => s.isDefault || subvolumeLevel(s, role) > 0);
}
