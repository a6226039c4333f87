/**
 * The import dialog: another cloud space, an HTTP link, or an S3 or SSH
 * source with saved profiles and a remote browser.
 */
import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { useNavigate } from 'react-router';
import { FsService, SettingService, TransferService } from '../../../bindings';
import type { FileItem, TeamSubvolume } from '../../../bindings/types';
import { logFailure, reportFailure, runAction } from '../../../lib/action';
import type { Scope } from '../../../shared/scopedQuery';
import { codedErrorOf, failureText, isQuiet, readFailure } from '../../../lib/failure';
import { frontendLog } from '../../../lib/log';
import { regionLabel, useRegions } from '../../../stores/regions';
import { Button, Checkbox, Dialog, Field } from '../../../ui';
import { folderForm } from '../paths';
import { netdiskItems, type NetdiskBuilt } from './netdisk';
import { RemoteCrumbs, RemoteList } from './RemoteList';
import {
  applyProfile,
  buildItems,
  connectionProblem,
  httpItem,
  initialForm,
  isPemText,
  normalizeProfile,
  profileFromForm,
  remoteSources,
  sourceOptions,
  type ImportForm,
  type ImportKind,
  type Profile,
  type Source,
} from './rules';
import { browseStart, sortRemoteEntries } from './rules';
import { useNetdiskDefaults, useNetdiskSource, type NetdiskSource } from './useNetdiskSource';
import s from '../files.module.css';
import m from './import.module.css';

const TEXTS: Record<ImportKind, [string, string]> = {
  netdisk: ['跨区导入', '从其他空间 / 区域的网盘选择文件或文件夹导入到当前目录。'],
  http: ['从 HTTP 导入', '粘贴一个可直接访问的文件直链，导入到当前目录。'],
  s3: ['从 S3 导入', '填写或选择对象存储连接，下一步浏览并选择要导入的对象。'],
  ssh: ['从 SSH 导入', '填写或选择 SSH 连接，下一步通过 SFTP 浏览并选择远端文件。'],
};
const BROWSER_TITLES = { s3: '选择 S3 远端文件', ssh: '选择 SSH 远端文件' } as const;
const BROWSER_HINT = '双击进入文件夹，勾选要导入的文件或文件夹；不勾选则导入当前路径。';

interface Props {
  kind: ImportKind | null;
  onClose(): void;
  scope: Scope;
  /** The chosen sub-drive of a team space, once known. */
  subdrive: TeamSubvolume | null;
  /** The current view folder and its remote form. */
  folder: string;
  remoteFolder: string;
  existing: readonly string[];
  mayWrite(): boolean;
}

export function ImportDialog(props: Props) {
  const [busy, setBusy] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const kind = props.kind;
  const [openedKind, setOpenedKind] = useState(kind);
  if (openedKind !== kind) {
    // Every opening starts on the form.
    setOpenedKind(kind);
    setBrowsing(false);
  }
  const remote = browsing && (kind === 's3' || kind === 'ssh');
  const [title, description] = remote ? [BROWSER_TITLES[kind], BROWSER_HINT] : kind ? TEXTS[kind] : ['', ''];
  return (
    <Dialog open={kind !== null} onClose={props.onClose} title={title} description={description} busy={busy} size="medium">
      {kind && <ImportBody {...props} kind={kind} busy={busy} setBusy={setBusy} browsing={remote} setBrowsing={setBrowsing} />}
    </Dialog>
  );
}

interface BodyProps extends Props {
  kind: ImportKind;
  busy: boolean;
  setBusy(b: boolean): void;
  browsing: boolean;
  setBrowsing(b: boolean): void;
}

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

function ImportBody({ kind, onClose, scope, subdrive, folder, remoteFolder, existing, mayWrite, busy, setBusy, browsing, setBrowsing }: BodyProps) {
  const navigate = useNavigate();
  const names = useRegions((st) => st.names);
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

  const buttons = (primary: { label: string; onClick(): void }, back?: () => void) => (
    <div className={`${s.dialogButtons} ${m.actions}`}>
      {back ? (
        <Button onClick={back} disabled={busy}>
          上一步
        </Button>
      ) : (
        <Button onClick={onClose} disabled={busy}>
          取消
        </Button>
      )}
      <Button variant="primary" onClick={primary.onClick} disabled={busy}>
        {primary.label}
      </Button>
    </div>
  );

  if (browsing) {
    return (
      <div className={s.dialogForm}>
        <div className={m.remoteHead}>
          <RemoteCrumbs folder={remote.folder} onOpen={(p) => void browse(p)} label="远端路径" />
          <Button onClick={() => void browse(remote.folder)} disabled={busy}>
            刷新
          </Button>
        </div>
        <form
          className={m.pathForm}
          onSubmit={(e) => {
            e.preventDefault();
            const typed = String(new FormData(e.currentTarget).get('path') ?? '').trim();
            if (typed) void browse(typed.startsWith('/') ? typed : `/${typed}`);
          }}
        >
          <input key={remote.folder} name="path" aria-label="远端路径" className={m.pathInput} defaultValue={remote.folder} placeholder="/data/datasets" />
          <Button type="submit" disabled={busy}>
            前往
          </Button>
        </form>
        <RemoteList
          label="远端文件"
          folder={remote.folder}
          items={remote.items}
          ticked={ticked}
          onToggle={toggle}
          onOpen={(p) => void browse(p)}
          loading={remote.loading}
          loadingText="正在加载文件列表..."
          emptyText="该目录暂无可导入的文件"
        />
        <p className={s.muted}>{`已选 ${ticked.size} 项 · 不勾选时按当前路径导入`}</p>
        {buttons({ label: '开始导入', onClick: () => void start() }, () => setBrowsing(false))}
      </div>
    );
  }

  const field = (label: string, key: keyof ImportForm, placeholder: string, type = 'text') => (
    <Field label={label}>
      <input type={type} value={String(form[key])} placeholder={placeholder} onChange={(e) => set({ [key]: e.target.value } as Partial<ImportForm>)} />
    </Field>
  );

  return (
    <div className={s.dialogForm}>
      <p className={s.muted}>{`导入到 ${folder}`}</p>
      {kind === 'http' && field('HTTP/HTTPS 链接', 'httpURL', 'https://example.com/files/dataset.zip')}
      {kind === 'netdisk' && <NetdiskForm source={netdisk} form={form} ticked={ticked} onToggle={toggle} label={(d) => regionLabel(names, d)} />}
      {kind === 's3' && (
        <div className={m.formGrid}>
          {field('Endpoint', 's3Endpoint', 'https://s3.amazonaws.com 或 http://10.0.0.8:9000')}
          {field('Region（可选）', 's3Region', '例如：us-east-1')}
          {field('Bucket', 's3Bucket', 'bucket-name')}
          {field('Access Key ID', 's3AccessKeyID', '可留空（匿名）')}
          {field('Secret Access Key', 's3SecretAccessKey', '可留空（匿名）', 'password')}
          {field('Session Token（可选）', 's3SessionToken', '临时凭证时填写')}
          <div className={m.wide}>
            <Checkbox label="Path-Style 访问" checked={form.s3PathStyle} onChange={(v) => set({ s3PathStyle: v })} />
            <p className={s.muted}>自建 S3 兼容存储（如 MinIO、Ceph）建议开启。</p>
          </div>
        </div>
      )}
      {kind === 'ssh' && (
        <div className={m.formGrid}>
          {field('主机', 'sshHost', 'ssh.example.com 或 10.0.0.8')}
          {field('端口', 'sshPort', '22')}
          {field('用户名', 'sshUsername', 'root')}
          <Field label="授权方式">
            <select value={form.sshAuthType} onChange={(e) => set({ sshAuthType: e.target.value === 'privateKey' ? 'privateKey' : 'password' })}>
              <option value="password">密码</option>
              <option value="privateKey">私钥</option>
            </select>
          </Field>
          {form.sshAuthType === 'password' ? (
            field('密码', 'sshPassword', '', 'password')
          ) : (
            <>
              <Field label="私钥文件">
                <input readOnly value={isPemText(form.sshPrivateKey) ? '已保存私钥内容（旧配置，建议重新选择文件）' : form.sshPrivateKey} placeholder="请选择 SSH 私钥文件" />
              </Field>
              <Button
                onClick={async () => {
                  const r = await runAction({ name: 'import.pick-key', fallback: 'SSH 私钥文件选择失败', showText: true }, () => FsService.SelectSSHPrivateKeyFile());
                  if (r.ok && r.value) set({ sshPrivateKey: r.value });
                }}
              >
                选择文件
              </Button>
              {field('私钥口令（可选）', 'sshPassphrase', '', 'password')}
              {field('账号密码（可选）', 'sshPassword', '部分服务器要求私钥后继续输入登录密码', 'password')}
            </>
          )}
        </div>
      )}
      {(kind === 's3' || kind === 'ssh') && (
        <fieldset className={m.profileBox}>
          <legend>已保存配置</legend>
          <select aria-label="已保存配置" className={s.select} value={profileId} onChange={(e) => chooseProfile(e.target.value)}>
            <option value="">新配置</option>
            {profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name || '未命名配置'}
              </option>
            ))}
          </select>
          {field('配置名称', 'sourceProfileName', '配置名称，例如：生产对象存储')}
          <div className={m.profileButtons}>
            <Button title="保存当前连接为配置" onClick={() => void saveProfile()}>
              保存
            </Button>
            {profileId && (
              <Button variant="danger" title="删除所选配置" onClick={() => void deleteProfile()}>
                删除
              </Button>
            )}
            <Button onClick={() => chooseProfile('')}>新建配置</Button>
          </div>
          <p className={s.muted}>选择已保存配置会回填连接信息与凭证（凭证已加密存储）。</p>
        </fieldset>
      )}
      <p className={s.muted}>{kind === 'http' || kind === 'netdisk' ? '导入任务将加入传输列表后台执行' : '下一步：浏览远端文件并选择要导入的内容'}</p>
      {kind === 'http' || kind === 'netdisk' ? buttons({ label: '开始导入', onClick: () => void start() }) : buttons({ label: '下一步', onClick: next })}
    </div>
  );
}

interface NetdiskFormProps {
  source: NetdiskSource;
  form: ImportForm;
  ticked: ReadonlyMap<string, number>;
  onToggle(item: FileItem, path: string): void;
  label(domain: number): string;
}

/** A labelled select whose placeholder shows while its value is none of the options. */
function Choice({ label, placeholder, value, options, onChange }: { label: string; placeholder: string; value: string; options: [string, string][]; onChange(value: string): void }) {
  return (
    <Field label={label}>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {!options.some(([v]) => v === value) && <option value={value}>{placeholder}</option>}
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </Field>
  );
}

/** The source space, region, line and sub-drive, then the source browser. */
function NetdiskForm({ source, form, ticked, onToggle, label }: NetdiskFormProps) {
  const region = source.scope?.regions.find((r) => r.domain === source.domain) ?? null;
  return (
    <>
      <div className={m.formRow}>
        <Choice label="空间" placeholder="选择空间" value={source.scope?.key ?? ''} options={source.scopes.map((sc) => [sc.key, sc.label])} onChange={source.chooseScope} />
        <Choice
          label="区域"
          placeholder="选择区域"
          value={String(source.domain ?? '')}
          options={(source.scope?.regions ?? []).map((r) => [String(r.domain), label(r.domain)])}
          onChange={(v) => source.chooseRegion(Number(v))}
        />
        <Choice label="线路" placeholder="选择线路" value={form.netdiskLine} options={(region?.lines ?? []).map((l) => [l.value, l.label])} onChange={source.chooseLine} />
        {source.scope?.scopeType === 'team' && (
          <Choice
            label="子网盘"
            placeholder="选择子网盘"
            value={String(source.subdrive?.id ?? '')}
            options={source.subdrives.map((d) => [String(d.id), d.name])}
            onChange={(v) => source.chooseSubdrive(Number(v))}
          />
        )}
      </div>
      <p className={m.sectionLabel}>源文件 / 文件夹</p>
      <RemoteCrumbs folder={source.folder} onOpen={source.open} label="源路径" />
      <RemoteList
        label="源文件列表"
        folder={source.folder}
        items={source.items}
        ticked={ticked}
        onToggle={onToggle}
        onOpen={source.open}
        loading={source.loading}
        loadingText="正在加载文件列表..."
        emptyText="当前目录没有文件或文件夹"
      />
      <p className={s.muted}>{`已选 ${ticked.size} 项`}</p>
    </>
  );
}
