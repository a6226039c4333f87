/** The import dialog's form: the HTTP link, the other-space source, or an S3 or SSH connection with its saved profiles. */
import { FsService } from '../../../bindings';
import { runAction } from '../../../lib/action';
import { regionLabel, useRegions } from '../../../stores/regions';
import { Button, Checkbox, Field } from '../../../ui';
import { ImportButtons } from './ImportButtons';
import { NetdiskForm } from './NetdiskForm';
import { isPemText, type ImportForm, type ImportKind } from './rules';
import type { ImportActions } from './useImportActions';
import type { ImportFormState } from './useImportForm';
import s from '../files.module.css';
import m from './import.module.css';

interface SourceFormProps {
  kind: ImportKind;
  folder: string;
  state: ImportFormState;
  actions: ImportActions;
  busy: boolean;
  onClose(): void;
}

export function SourceForm({ kind, folder, state, actions, busy, onClose }: SourceFormProps) {
  const names = useRegions((st) => st.names);
  const { form, set, profiles, profileId, ticked, netdisk, toggle, chooseProfile } = state;
  const { next, start, saveProfile, deleteProfile } = actions;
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
      {kind === 'http' || kind === 'netdisk' ? (
        <ImportButtons primary={{ label: '开始导入', onClick: () => void start() }} busy={busy} onClose={onClose} />
      ) : (
        <ImportButtons primary={{ label: '下一步', onClick: next }} busy={busy} onClose={onClose} />
      )}
    </div>
  );
}
