/**
 * The current storage space as the files view sees it: scope, team sub-drives
 * and the chosen one, rights, quota and the remote form of view paths.
 */
import { useEffect, useMemo, useState } from 'react';
import { toast } from '../../lib/notify';
import { AuthService } from '../../bindings';
import type { TeamSubvolume, UserProfile, VolumeInfo } from '../../bindings/types';
import { logFailure } from '../../lib/action';
import { useScope, useScopedQuery, type Scope } from '../../shared/scopedQuery';
import { readLocal, STORAGE_KEYS, writeLocal } from '../../lib/storage';
import { isTeamExpired, subvolumeLevel, teamRole, visibleSubvolumes } from '../../lib/team';
import { useSession } from '../../stores/session';
import { toRemote } from './paths';
import { quotaOf, rightsOf, type Rights, type SpaceFacts, type SubdriveStatus } from './rights';
import { fileKeys } from './keys';

export interface Space {
  scope: Scope;
  ready: boolean;
  facts: SpaceFacts;
  rights: Rights;
  subdrives: TeamSubvolume[];
  subdrive: TeamSubvolume | null;
  chooseSubdrive(id: number): void;
  quota: { text: string; over: boolean } | null;
  /** The remote path of a view path in this space. */
  remote(viewPath: string): string;
  /** Whether listing waits for the team's sub-drives. */
  waiting: boolean;
}

function volumeFor(list: { domain?: number; volume?: VolumeInfo }[] | null | undefined, domain: number | null): VolumeInfo | undefined {
  return list?.find((v) => v.domain === domain)?.volume;
}

function spaceVolume(user: UserProfile | null, scope: Scope, sub: TeamSubvolume | null): VolumeInfo | null {
  if (sub && !sub.isDefault && sub.quotaGb > 0) return { usageMB: sub.usageMb, quotaGB: sub.quotaGb };
  if (scope.scopeType === 'personal') return volumeFor(user?.domainServicesVolume, scope.domain) ?? null;
  const selectors = scope.scopeType === 'team' ? user?.teamSelectors : user?.courseSelectors;
  const id = (x: { groupId?: number; courseId?: number }) => x.groupId ?? x.courseId;
  const sel = selectors?.find((x) => id(x) === scope.teamId);
  return volumeFor(sel?.domainServicesVolume, scope.domain) ?? sel?.volume ?? sel?.domainServicesVolume?.[0]?.volume ?? null;
}

export function useSpace(): Space {
  const scope = useScope();
  const user = useSession((s) => s.user);
  const isTeam = scope.scopeType === 'team' && (scope.teamId ?? 0) > 0;
  const team = isTeam ? user?.teamSelectors?.find((t) => t.groupId === scope.teamId) : undefined;
  const role = team ? teamRole(team) : 'member';
  const expired = team ? isTeamExpired(team) : false;

  const subQuery = useScopedQuery(
    fileKeys.subvolumes(role, expired),
    (s, o) => AuthService.ListTeamSubvolumes.withOptions(o, s.teamId ?? 0),
    isTeam,
  );
  const failed = subQuery.isError;
  useEffect(() => {
    if (failed) {
      logFailure('files.subvolumes', subQuery.error);
      toast.error('获取团队子网盘失败，已暂时打开团队根目录');
    }
  }, [failed, subQuery.error]);

  const subdrives = useMemo(
    () => (isTeam && subQuery.data ? visibleSubvolumes(subQuery.data, role, scope.domain, expired) : []),
    [isTeam, subQuery.data, role, scope.domain, expired],
  );
  const [chosen, setChosen] = useState<Record<number, number>>({});
  const teamId = scope.teamId ?? 0;
  const rememberedId = chosen[teamId] ?? Number(readLocal(STORAGE_KEYS.teamSubvolume(teamId)) ?? 0);
  const subdrive = subdrives.find((s) => s.id === rememberedId) ?? subdrives[0] ?? null;
  const status: SubdriveStatus = !isTeam ? 'idle' : failed ? 'failed' : subQuery.data ? 'loaded' : 'idle';

  const course = scope.scopeType === 'course' ? user?.courseSelectors?.find((c) => c.courseId === scope.teamId) : undefined;
  const facts: SpaceFacts = isTeam
    ? { scopeType: 'team', role, expired, subdrives: status, level: subdrive ? subvolumeLevel(subdrive, role) : 0 }
    : { scopeType: scope.scopeType, courseCanWrite: course?.canWrite === true };
  const rights = rightsOf(facts);
  const mapped = isTeam && status === 'loaded' ? subdrive : null;

  return {
    scope,
    ready: scope.domain !== null && scope.line.trim() !== '',
    facts,
    rights,
    subdrives,
    subdrive: mapped,
    chooseSubdrive(id) {
      writeLocal(STORAGE_KEYS.teamSubvolume(teamId), String(id));
      setChosen((c) => ({ ...c, [teamId]: id }));
    },
    quota: scope.scopeType === 'instance' ? null : quotaOf(spaceVolume(user, scope, mapped)),
    remote: (p) => toRemote(p, mapped),
    waiting: isTeam && status === 'idle',
  };
}
