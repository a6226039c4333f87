/** The import dialog's choices: the form, the saved profiles and the chosen one, the remote listing, the ticked entries, and the other-space source. */
import { useEffect, useState } from 'react';
import { SettingService } from '../../../bindings';
import type { FileItem } from '../../../bindings/types';
import { logFailure } from '../../../lib/action';
import { applyProfile, initialForm, normalizeProfile, type ImportForm, type ImportKind, type Profile } from './rules';
import { useNetdiskDefaults, useNetdiskSource } from './useNetdiskSource';

export function useImportForm(kind: ImportKind) {
  const defaults = useNetdiskDefaults();
  const [form, setForm] = useState<ImportForm>(() => initialForm({ scopeType: defaults.netdiskScopeType, teamId: defaults.netdiskTeamID, domain: defaults.netdiskDomain, line: defaults.netdiskLine }));
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [profileId, setProfileId] = useState('');
  const [remote, setRemote] = useState<{ folder: string; items: FileItem[]; loading: boolean }>({ folder: '/', items: [], loading: false });
  const [ticked, setTicked] = useState<Map<string, number>>(new Map());
  const set = (patch: Partial<ImportForm>) => setForm((f) => ({ ...f, ...patch }));
  const netdisk = useNetdiskSource(kind === 'netdisk', form, set, () => setTicked(new Map()));

  useEffect(() => {
    if (kind !== 's3' && kind !== 'ssh') return;
    let live = true;
    SettingService.ListImportSourceProfiles(kind).then(
      (list) => live && setProfiles(list.map(normalizeProfile)),
      (err) => logFailure('import.profiles', err),
    );
    return () => {
      live = false;
    };
  }, [kind]);

  const toggle = (item: FileItem, path: string) => {
    const next = new Map(ticked);
    if (!next.delete(path)) next.set(path, item.isDir ? 0 : Math.max(0, item.size));
    setTicked(next);
    if (next.has(path) && kind === 's3') set({ s3Key: path.replace(/^\/+/, '') });
    if (next.has(path) && kind === 'ssh') set({ sshPath: path });
  };
  const chooseProfile = (id: string) => {
    const p = profiles.find((x) => x.id === id);
    setProfileId(p ? id : '');
    if (p) {
      setForm((f) => applyProfile(f, p));
      setTicked(new Map());
      setRemote({ folder: '/', items: [], loading: false });
    } else set({ sourceProfileName: '' });
  };
  // A chosen profile that the list no longer has is dropped.
  if (profileId && !profiles.some((p) => p.id === profileId)) setProfileId('');

  return { form, setForm, set, profiles, setProfiles, profileId, setProfileId, remote, setRemote, ticked, setTicked, netdisk, toggle, chooseProfile };
}

export type ImportFormState = ReturnType<typeof useImportForm>;
