/** What the import dialog does: browsing the remote source, the step to the browser, queueing the imports with the checks in front, and saving or deleting a profile. */
import { toast } from '../../../lib/notify';
import { useNavigate } from 'react-router';
import { FsService, SettingService, TransferService } from '../../../bindings';
import type { TeamSubvolume } from '../../../bindings/types';
import { reportFailure, runAction } from '../../../lib/action';
import type { Scope } from '../../../shared/scopedQuery';
import { codedErrorOf, failureText, isQuiet, readFailure } from '../../../lib/failure';
import { frontendLog } from '../../../lib/log';
import { folderForm } from '../paths';
import { netdiskItems, type NetdiskBuilt } from './netdisk';
import { buildItems, connectionProblem, httpItem, normalizeProfile, profileFromForm, remoteSources, sourceOptions, type ImportKind, type Source } from './rules';
import { browseStart, sortRemoteEntries } from './rules';
import type { ImportFormState } from './useImportForm';

/** Shows a failed queueing: HTTP links get a fixed text and a log entry, other kinds the failure's message. */
function reportQueueFailure(kind: ImportKind, httpURL: string, err: unknown): void {
  if (kind !== 'http') {
    reportFailure({ name: 'import.queue', fallback: '加入导入队列失败', showText: true }, err);
    return;
  }
  if (isQuiet(readFailure(err))) return;
  const coded = codedErrorOf(err);
  frontendLog('error', 'HTTP 导入请求失败', { httpURL, errorCode: coded?.code ?? 0, errorMessage: coded?.message ?? failureText(err) });
  toast.error('导入失败，请检查链接地址！');
}

export interface ImportActionsInput {
  kind: ImportKind;
  onClose(): void;
  scope: Scope;
  subdrive: TeamSubvolume | null;
  remoteFolder: string;
  existing: readonly string[];
  mayWrite(): boolean;
  setBusy(b: boolean): void;
  setBrowsing(b: boolean): void;
}

export function useImportActions({ kind, onClose, scope, subdrive, remoteFolder, existing, mayWrite, setBusy, setBrowsing }: ImportActionsInput, state: ImportFormState) {
  const navigate = useNavigate();
  const { form, set, profileId, setProfiles, setProfileId, setRemote, ticked, setTicked, netdisk } = state;

  const browse = async (path: string) => {
    if (kind !== 's3' && kind !== 'ssh') return;
    const missing = kind === 's3' ? !form.s3Endpoint.trim() || !form.s3Bucket.trim() : !form.sshHost.trim() || !form.sshUsername.trim();
    if (missing) {
      toast.error(kind === 's3' ? '请先填写 S3 Endpoint 和 Bucket' : '请先填写 SSH 主机和用户名');
      return;
    }
    const at = folderForm(path);
    const key = kind === 's3' ? { s3Key: at.replace(/^\/+/, '') } : { sshPath: at };
    set(key);
    setRemote((r) => ({ ...r, folder: at, loading: true }));
    const r = await runAction({ name: 'import.browse', fallback: '远端文件列表加载失败', showText: true }, () =>
      FsService.BrowseImportSource(sourceOptions(kind, form, key), at),
    );
    setRemote(r.ok ? { folder: r.value.path ? folderForm(r.value.path) : at, items: sortRemoteEntries(r.value.infos), loading: false } : { folder: at, items: [], loading: false });
  };

  const next = () => {
    if (kind !== 's3' && kind !== 'ssh') return;
    const problem = connectionProblem(kind, form);
    if (problem) {
      toast.error(problem);
      return;
    }
    setTicked(new Map());
    setBrowsing(true);
    void browse(kind === 'ssh' ? browseStart(form.sshPath) : '/');
  };

  const build = (): NetdiskBuilt => {
    const chosen = [...ticked].map(([path, size]): Source => ({ path, size }));
    if (kind === 'http') return httpItem(form, remoteFolder, existing);
    if (kind === 'netdisk') {
      return netdiskItems(form, netdisk.subdrive, chosen, { scopeType: scope.scopeType, teamId: scope.teamId, domain: scope.domain, subdrive, remoteFolder, existing });
    }
    const problem = kind === 's3' && (!form.s3Endpoint.trim() || !form.s3Bucket.trim()) ? '请填写 S3 Endpoint / Bucket' : connectionProblem(kind, form);
    const sources = problem ?? remoteSources(kind, form, chosen);
    if (typeof sources === 'string') return { ok: false, message: sources };
    return buildItems(sources, remoteFolder, existing, (src) => sourceOptions(kind, form, kind === 's3' ? { s3Key: src } : { sshPath: src }));
  };

  const start = async () => {
    if (!mayWrite()) return;
    if (scope.domain === null || !scope.line.trim()) {
      toast.error('未选择区域或线路');
      return;
    }
    const built = build();
    if (!built.ok) {
      if ('warning' in built) toast.warning(built.warning);
      else toast.error(built.message);
      return;
    }
    if (built.items.length === 0) {
      toast.error('未选择导入项');
      return;
    }
    setBusy(true);
    const items = built.items;
    try {
      await TransferService.QueueImports(scope.domain, scope.line, items, scope.scopeType, scope.teamId ?? 0);
    } catch (err) {
      reportQueueFailure(kind, form.httpURL.trim(), err);
      return;
    } finally {
      setBusy(false);
    }
    setTicked(new Map());
    onClose();
    toast.success(`已加入导入队列（${items.length}项）`, { action: { label: '查看导入列表', onClick: () => navigate('/transport?tab=import') } });
  };

  const saveProfile = async () => {
    if (kind !== 's3' && kind !== 'ssh') return;
    const r = await runAction({ name: 'import.save-profile', fallback: '保存导入配置失败', showText: true }, async () => {
      const saved = normalizeProfile(await SettingService.SaveImportSourceProfile(profileFromForm(kind, profileId, form)));
      const list = (await SettingService.ListImportSourceProfiles(kind)).map(normalizeProfile);
      return { saved, list: list.some((p) => p.id === saved.id) ? list : [saved, ...list] };
    });
    if (!r.ok) return;
    setProfiles(r.value.list);
    setProfileId(r.value.saved.id);
    set({ sourceProfileName: r.value.saved.name });
    toast.success('导入配置已保存');
  };
  const deleteProfile = async () => {
    if ((kind !== 's3' && kind !== 'ssh') || !profileId) return;
    const r = await runAction({ name: 'import.delete-profile', fallback: '删除导入配置失败', showText: true }, () =>
      SettingService.DeleteImportSourceProfile(kind, profileId),
    );
    if (!r.ok) return;
    setProfiles(r.value.map(normalizeProfile));
    setProfileId('');
    set({ sourceProfileName: '' });
    toast.success('导入配置已删除');
  };

  return { browse, next, start, saveProfile, deleteProfile };
}

export type ImportActions = ReturnType<typeof useImportActions>;
