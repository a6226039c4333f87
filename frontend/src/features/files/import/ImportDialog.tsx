/** The import dialog: an HTTP link, or an S3 or SSH source with saved profiles and a remote browser. */
import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { useNavigate } from 'react-router';
import { FsService, SettingService, TransferService } from '../../../bindings';
import type { FileItem } from '../../../bindings/types';
import { logFailure, runAction } from '../../../app/action';
import type { Scope } from '../../../app/scopedQuery';
import { Button, Checkbox, Dialog, Field } from '../../../ui';
import { folderForm, joinPath } from '../paths';
import { applyProfile, buildItems, connectionProblem, httpItem, initialForm, isPemText, normalizeProfile, profileFromForm, remoteSources, sourceOptions, type Built, type ImportForm, type ImportKind, type Profile, type Source } from './rules';
import s from '../files.module.css';

const TEXTS: Record<Exclude<ImportKind, 'netdisk'>, [string, string]> = {
  http: ['从 HTTP 导入', '粘贴一个可直接访问的文件直链，导入到当前目录。'],
  s3: ['从 S3 导入', '填写或选择对象存储连接，下一步浏览并选择要导入的对象。'],
  ssh: ['从 SSH 导入', '填写或选择 SSH 连接，下一步通过 SFTP 浏览并选择远端文件。'],
};

interface Props {
  kind: Exclude<ImportKind, 'netdisk'> | null;
  onClose(): void;
  scope: Scope;
  /** The current view folder and its remote form. */
  folder: string;
  remoteFolder: string;
  existing: readonly string[];
  mayWrite(): boolean;
}

export function ImportDialog(props: Props) {
  const [busy, setBusy] = useState(false);
  const kind = props.kind;
  return (
    <Dialog open={kind !== null} onClose={props.onClose} title={kind ? TEXTS[kind][0] : ''} description={kind ? TEXTS[kind][1] : ''} busy={busy} size="medium">
      {kind && <ImportBody {...props} kind={kind} busy={busy} setBusy={setBusy} />}
    </Dialog>
  );
}

function ImportBody({ kind, onClose, scope, folder, remoteFolder, existing, mayWrite, busy, setBusy }: Props & { kind: Exclude<ImportKind, 'netdisk'>; busy: boolean; setBusy(b: boolean): void }) {
  const navigate = useNavigate();
  const [form, setForm] = useState<ImportForm>(initialForm());
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [profileId, setProfileId] = useState('');
  const [browsing, setBrowsing] = useState(false);
  const [remote, setRemote] = useState<{ folder: string; items: FileItem[] }>({ folder: '/', items: [] });
  const [ticked, setTicked] = useState<Map<string, number>>(new Map());
  const set = (patch: Partial<ImportForm>) => setForm((f) => ({ ...f, ...patch }));

  useEffect(() => {
    if (kind === 'http') return;
    let live = true;
    SettingService.ListImportSourceProfiles(kind).then(
      (list) => live && setProfiles(list.map(normalizeProfile)),
      (err) => logFailure('import.profiles', err),
    );
    return () => {
      live = false;
    };
  }, [kind]);

  const browse = async (path: string) => {
    if (kind === 'http') return;
    const missing = kind === 's3' ? !form.s3Endpoint.trim() || !form.s3Bucket.trim() : !form.sshHost.trim() || !form.sshUsername.trim();
    if (missing) {
      toast.error(kind === 's3' ? '请先填写 S3 Endpoint 和 Bucket' : '请先填写 SSH 主机和用户名');
      return;
    }
    const at = folderForm(path);
    const key = kind === 's3' ? { s3Key: at.replace(/^\/+/, '') } : { sshPath: at };
    const r = await runAction({ name: 'import.browse', fallback: '远端文件列表加载失败', showText: true }, () =>
      FsService.BrowseImportSource(sourceOptions(kind, form, key), at),
    );
    if (!r.ok) {
      setRemote({ folder: at, items: [] });
      return;
    }
    setRemote({ folder: r.value.path ? folderForm(r.value.path) : at, items: r.value.infos });
    set(key);
  };

  const next = () => {
    if (kind === 'http') return;
    const problem = connectionProblem(kind, form);
    if (problem) {
      toast.error(problem);
      return;
    }
    setTicked(new Map());
    setBrowsing(true);
    void browse('/');
  };

  const start = async () => {
    if (!mayWrite()) return;
    if (scope.domain === null || !scope.line.trim()) {
      toast.error('未选择区域或线路');
      return;
    }
    let built: Built;
    if (kind === 'http') {
      built = httpItem(form, remoteFolder, existing);
    } else {
      const problem = connectionProblem(kind, form);
      const sources = problem ?? remoteSources(kind, form, [...ticked].map(([path, size]): Source => ({ path, size })));
      built =
        typeof sources === 'string'
          ? { ok: false, message: sources }
          : buildItems(sources, remoteFolder, existing, (src) => sourceOptions(kind, form, kind === 's3' ? { s3Key: src } : { sshPath: src }));
    }
    if (!built.ok) {
      toast.error(built.message);
      return;
    }
    if (built.items.length === 0) {
      toast.error('未选择导入项');
      return;
    }
    setBusy(true);
    const items = built.items;
    const r = await runAction(
      kind === 'http'
        ? { name: 'import.queue', fallback: '导入失败，请检查链接地址！' }
        : { name: 'import.queue', fallback: '加入导入队列失败', showText: true },
      () => TransferService.QueueImports(scope.domain ?? 0, scope.line, items, scope.scopeType, scope.teamId ?? 0),
    );
    setBusy(false);
    if (!r.ok) return;
    onClose();
    toast.success(`已加入导入队列（${items.length}项）`, { action: { label: '查看导入列表', onClick: () => navigate('/transport?tab=import') } });
  };

  const saveProfile = async () => {
    if (kind === 'http') return;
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
    if (kind === 'http' || !profileId) return;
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
      setRemote({ folder: '/', items: [] });
    } else set({ sourceProfileName: '' });
  };

  const footer = (
    <p className={s.muted}>{kind === 'http' ? '导入任务将加入传输列表后台执行' : '下一步：浏览远端文件并选择要导入的内容'}</p>
  );

  if (browsing) {
    const toggle = (item: FileItem) => {
      const path = item.isDir ? folderForm(joinPath(remote.folder, item.name)) : joinPath(remote.folder, item.name);
      const nextTicked = new Map(ticked);
      if (!nextTicked.delete(path)) nextTicked.set(path, item.isDir ? 0 : item.size);
      setTicked(nextTicked);
      if (nextTicked.has(path)) set(kind === 's3' ? { s3Key: path.replace(/^\/+/, '') } : { sshPath: path });
    };
    return (
      <div className={s.dialogForm}>
        <p className={s.muted}>{kind === 's3' ? '选择 S3 远端文件' : '选择 SSH 远端文件'}：双击进入文件夹，勾选要导入的文件或文件夹；不勾选则导入当前路径。</p>
        <nav className={s.crumbs} aria-label="远端路径">
          <button type="button" className={s.crumb} onClick={() => void browse('/')}>
            /
          </button>
          <span>{remote.folder}</span>
          <Button onClick={() => void browse(remote.folder)}>刷新</Button>
        </nav>
        <ul className={s.folderList} aria-label="远端文件">
          {remote.items.length === 0 && <li className={s.muted}>该目录暂无可导入的文件</li>}
          {remote.items.map((item) => {
            const path = item.isDir ? folderForm(joinPath(remote.folder, item.name)) : joinPath(remote.folder, item.name);
            return (
              <li key={item.name} className={s.remoteRow}>
                <Checkbox label={item.name} checked={ticked.has(path)} onChange={() => toggle(item)} />
                <span className={s.muted}>{item.isDir ? '文件夹' : `${item.size} B`}</span>
                {item.isDir && (
                  <Button variant="link" onClick={() => void browse(path)}>
                    进入文件夹
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
        <p className={s.muted}>{`已选 ${ticked.size} 项 · 不勾选时按当前路径导入`}</p>
        <div className={s.dialogButtons}>
          <Button onClick={() => setBrowsing(false)} disabled={busy}>
            上一步
          </Button>
          <Button variant="primary" onClick={() => void start()} disabled={busy}>
            开始导入
          </Button>
        </div>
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
      {kind !== 'http' && (
        <fieldset className={s.profileBox}>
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
          <div className={s.dialogButtons}>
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
      {kind === 's3' && (
        <>
          {field('Endpoint', 's3Endpoint', 'https://s3.amazonaws.com 或 http://10.0.0.8:9000')}
          {field('Region（可选）', 's3Region', '例如：us-east-1')}
          {field('Bucket', 's3Bucket', 'bucket-name')}
          {field('Access Key ID', 's3AccessKeyID', '可留空（匿名）')}
          {field('Secret Access Key', 's3SecretAccessKey', '可留空（匿名）', 'password')}
          {field('Session Token（可选）', 's3SessionToken', '临时凭证时填写')}
          <Checkbox label="Path-Style 访问" checked={form.s3PathStyle} onChange={(v) => set({ s3PathStyle: v })} />
          <p className={s.muted}>自建 S3 兼容存储（如 MinIO、Ceph）建议开启。</p>
        </>
      )}
      {kind === 'ssh' && (
        <>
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
        </>
      )}
      {footer}
      <div className={s.dialogButtons}>
        <Button onClick={onClose} disabled={busy}>
          取消
        </Button>
        {kind === 'http' ? (
          <Button variant="primary" onClick={() => void start()} disabled={busy}>
            开始导入
          </Button>
        ) : (
          <Button variant="primary" onClick={next} disabled={busy}>
            下一步
          </Button>
        )}
      </div>
    </div>
  );
}
