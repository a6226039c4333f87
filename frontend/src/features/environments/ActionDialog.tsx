import { useState } from 'react';
import { Link } from 'react-router';
import { toast } from '../../lib/notify';
import { runAction } from '../../lib/action';
import { formatSize } from '../../lib/formats';
import { ConfirmDialog, Field } from '../../ui';
import { migrateEnvironment, recoverEnvironment, renameEnvironment } from './api';
import { NAME_HINT, NAME_MAX, nameError, type EnvRegion, type EnvRow, type RecoveryQuota } from './rules';
import s from './environments.module.css';

export type EnvActionKind = 'rename' | 'delete' | 'recover' | 'migrate';
export interface EnvAction {
  kind: EnvActionKind;
  row: EnvRow;
}

const TEXTS: Record<EnvActionKind, { title: string; description: string; done: string }> = {
  rename: { title: '重命名环境', description: '为保存的环境设置便于识别的名称。', done: '环境已重命名' },
  delete: { title: '删除环境', description: '将删除环境记录并清理网盘中的环境文件，此操作无法撤销。', done: '环境记录已删除' },
  recover: { title: '恢复环境', description: '将消耗一次恢复配额，尝试恢复损坏或已删除的环境文件。', done: '恢复请求已提交' },
  migrate: {
    title: '跨区迁移环境',
    description: '迁移通过公网进行，请保持目标区域网盘容量充足。同一账号同时仅支持迁移一个环境。',
    done: '迁移任务已创建',
  },
};

/** Whether the target's free space is known and holds the environment. */
export const targetFits = (target: EnvRegion | undefined, size: number | null): boolean =>
  !!target && target.freeBytes !== null && target.freeBytes >= (size ?? 0);

interface Props {
  action: EnvAction;
  onClose: () => void;
  region: EnvRegion | null;
  /** Opened regions other than the current one. */
  targets: EnvRegion[];
  quota: RecoveryQuota | null;
  regionText: (r: EnvRegion) => string;
  onDone: (kind: EnvActionKind) => void;
  /** Deletes the record and its file, and tells the user itself. */
  onDelete: (row: EnvRow) => Promise<void>;
}

/** The dialog of one environment action: rename, delete, recover or migrate. */
export function ActionDialog({ action, onClose, targets, quota, regionText, onDone, onDelete }: Props) {
  // Mounted afresh for each action (keyed by its parent).
  const [name, setName] = useState(action.row.name);
  const [target, setTarget] = useState<number | null>(targets[0]?.domain ?? null);
  const [busy, setBusy] = useState(false);
  const [touched, setTouched] = useState(false);
  const texts = TEXTS[action.kind];
  const { row } = action;
  const error = action.kind === 'rename' && touched ? nameError(name) : null;
  const chosen = targets.find((t) => t.domain === target);
  const fits = targetFits(chosen, row.sizeBytes);

  const confirm = async () => {
    if (action.kind === 'rename') {
      setTouched(true);
      if (nameError(name)) return;
    }
    setBusy(true);
    const options = { name: `environments.${action.kind}`, fallback: `${texts.title}失败`, showText: true };
    const result = await runAction(options, async () => {
      switch (action.kind) {
        case 'rename':
          return renameEnvironment(row.flagId, name.trim());
        case 'recover':
          return recoverEnvironment(row.id);
        case 'migrate':
          return migrateEnvironment(row.id, target!);
        case 'delete':
          return onDelete(row);
      }
    });
    setBusy(false);
    if (!result.ok) return;
    if (action.kind !== 'delete') {
      toast.success(texts.done);
      onDone(action.kind);
    }
  };

  const body =
    action.kind === 'rename' ? (
      <div className={s.dialogBody}>
        <Field label="环境名称" error={error ?? undefined}>
          <input value={name} maxLength={NAME_MAX * 2} onChange={(e) => setName(e.target.value)} onBlur={() => setTouched(true)} />
        </Field>
        <p className={s.hint}>{NAME_HINT}</p>
      </div>
    ) : action.kind === 'delete' ? (
      <p className={s.dialogBody}>
        将删除 <strong>{action.row.name}</strong>
      </p>
    ) : action.kind === 'recover' ? (
      <p className={s.dialogBody}>
        本月剩余次数 <strong>{quota?.resumeQuota ?? 0} 次</strong>
      </p>
    ) : action.kind === 'migrate' ? (
      <div className={s.dialogBody}>
        <Field label="目标区域">
          <select value={target === null ? '' : String(target)} onChange={(e) => setTarget(Number(e.target.value))}>
            <option value="" disabled>
              选择目标区域
            </option>
            {targets.map((t) => (
              <option key={t.domain} value={t.domain}>
                {regionText(t)}
              </option>
            ))}
          </select>
        </Field>
        <p className={s.hint}>
          {chosen
            ? `目标网盘剩余 ${chosen.freeBytes === null ? '--' : formatSize(chosen.freeBytes)}${fits ? '' : '，容量不足或容量信息不可用'}`
            : '请选择已开通的目标区域'}
        </p>
        {chosen && chosen.freeBytes === null && (
          <p className={s.alert} role="alert">
            目标区域容量数据暂不可用，请刷新后重试。
          </p>
        )}
        {chosen && chosen.freeBytes !== null && !fits && (
          <p className={s.alert} role="alert">
            目标区域网盘容量不足，请先<Link to="/storage-plan">扩容</Link>后再迁移。
          </p>
        )}
        <div className={s.notes}>
          <strong>迁移须知</strong>
          <ul>
            <li>通过公网进行环境迁移，迁移时间以页面状态为准。</li>
            <li>迁移期间请保证目标网盘容量充足。</li>
            <li>同一时间每个账号仅支持迁移一个环境。</li>
          </ul>
        </div>
      </div>
    ) : undefined;

  const blocked = (action.kind === 'migrate' && !fits) || (action.kind === 'rename' && nameError(name) !== null && touched);
  return (
    <ConfirmDialog
      open
      onClose={onClose}
      busy={busy}
      size="medium"
      title={texts.title}
      description={texts.description}
      body={body}
      confirmText={busy ? '正在提交…' : '确认'}
      confirmDisabled={blocked}
      danger={action.kind === 'delete'}
      onConfirm={() => void confirm()}
    />
  );
}
