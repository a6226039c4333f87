/**
 * The state of a netdisk source: the offered spaces, the team sub-drives of a
 * team source, and the source browser's folder and listing.
 */
import { useEffect, useMemo, useState } from 'react';
import { AuthService, FsService } from '../../../bindings';
import type { FileItem, TeamSubvolume } from '../../../bindings/types';
import { logFailure } from '../../../lib/action';
import { subvolumeLevel, visibleSubvolumes } from '../../../lib/team';
import { regionLabel, useRegions } from '../../../stores/regions';
import { useSession } from '../../../stores/session';
import { folderForm, toRemote } from '../paths';
import { browserItems, chooseRegion, chooseScope, correctNetdisk, currentSource, defaultNetdisk, sourceScopes, type NetdiskFields, type SourceScope } from './netdisk';
import type { ImportForm } from './rules';

export interface NetdiskSource {
  scopes: SourceScope[];
  scope: SourceScope | null;
  domain: number | null;
  /** The team's visible sub-drives (team sources only). */
  subdrives: TeamSubvolume[];
  subdrive: TeamSubvolume | null;
  /** Whether the source may be listed (a team's sub-drives loaded and readable). */
  browsable: boolean;
  folder: string;
  items: FileItem[];
  loading: boolean;
  chooseScope(key: string): void;
  chooseRegion(domain: number): void;
  chooseLine(line: string): void;
  chooseSubdrive(id: number): void;
  open(folder: string): void;
}

/** The netdisk fields the dialog opens with, for the signed-in profile. */
export function useNetdiskDefaults(): NetdiskFields {
  const user = useSession((s) => s.user);
  const names = useRegions((s) => s.names);
  return defaultNetdisk(sourceScopes(user), (d) => regionLabel(names, d));
}

/**
 * `reset` empties the chosen items; every change of space, region, line or
 * sub-drive calls it and returns the browser to "/".
 */
export function useNetdiskSource(active: boolean, form: ImportForm, setForm: (patch: Partial<ImportForm>) => void, reset: () => void): NetdiskSource {
  const user = useSession((s) => s.user);
  const names = useRegions((s) => s.names);
  const scopes = useMemo(() => sourceScopes(user), [user]);
  const [folder, setFolder] = useState('/');
  const [subId, setSubId] = useState<number | null>(null);

  const change = (fields: Partial<ImportForm>) => {
    setForm({ ...fields, netdiskPath: '' });
    setFolder('/');
    reset();
  };
  // Values the profile no longer offers are corrected as a new choice would set them.
  const fix = active ? correctNetdisk(scopes, form, (d) => regionLabel(names, d)) : null;
  if (fix) change(fix);

  const { scope, region } = currentSource(scopes, form);
  const team = scope?.scopeType === 'team' ? scope : null;
  const teamId = team?.id ?? 0;
  const [subs, setSubs] = useState<{ team: number; list: TeamSubvolume[] | null }>({ team: 0, list: null });
  useEffect(() => {
    if (!active || teamId === 0) return;
    let live = true;
    AuthService.ListTeamSubvolumes(teamId).then(
      (list) => live && setSubs({ team: teamId, list }),
      (err) => {
        logFailure('import.subvolumes', err);
        if (live) setSubs({ team: teamId, list: null });
      },
    );
    return () => {
      live = false;
    };
  }, [active, teamId]);

  const role = team?.entry.role ?? 'member';
  const expired = team?.entry.expired === true;
  const loadedSubs = team && subs.team === teamId ? subs.list : null;
  const subdrives = useMemo(
    () => (loadedSubs ? visibleSubvolumes(loadedSubs, role, region?.domain, expired) : []),
    [loadedSubs, role, region?.domain, expired],
  );
  const subdrive = team ? (subdrives.find((d) => d.id === subId) ?? subdrives[0] ?? null) : null;
  const browsable =
    region !== null &&
    form.netdiskLine.trim() !== '' &&
    (!team || (loadedSubs !== null && !(expired && role === 'member') && subdrive !== null && subvolumeLevel(subdrive, role) > 0));

  const remote = toRemote(folderForm(folder), subdrive);
  const key = JSON.stringify([form.netdiskScopeType, teamId || Number(form.netdiskTeamID) || 0, region?.domain, form.netdiskLine, remote]);
  const [listing, setListing] = useState<{ key: string; items: FileItem[] } | null>(null);
  useEffect(() => {
    if (!active || !browsable || !scope || !region) return;
    let live = true;
    const id = scope.scopeType === 'personal' ? 0 : scope.id;
    FsService.ListFiles(region.domain, form.netdiskLine, remote, scope.scopeType, id).then(
      (list) => live && setListing({ key, items: browserItems(list.infos) }),
      (err) => {
        logFailure('import.netdisk-list', err);
        if (live) setListing({ key, items: [] });
      },
    );
    return () => {
      live = false;
    };
    // The key names everything the listing depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, browsable, key]);

  return {
    scopes,
    scope,
    domain: region?.domain ?? null,
    subdrives,
    subdrive,
    browsable,
    folder,
    items: browsable && listing?.key === key ? listing.items : [],
    loading: browsable && listing?.key !== key,
    chooseScope(k) {
      const fields = chooseScope(scopes, k);
      if (fields) change(fields);
    },
    chooseRegion(domain) {
      const fields = scope && chooseRegion(scope, domain);
      if (fields) change(fields);
    },
    chooseLine(line) {
      change({ netdiskLine: line });
    },
    chooseSubdrive(id) {
      setSubId(id);
      change({});
    },
    open(path) {
      setFolder(path);
      setForm({ netdiskPath: path });
    },
  };
}
