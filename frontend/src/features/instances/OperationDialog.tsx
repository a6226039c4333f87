import { userMessage } from '../../lib/failure';
import { Button, Checkbox, Dialog, Field } from '../../ui';
import { isDestructive, operationDescription, type OperationAction } from './operations';
import { timeText, type InstanceRecord } from './record';
import { ImageSection, ResumeSection } from './OperationSections';
import { money, useOperationForm } from './useOperationForm';
import { useOperationSubmit } from './useOperationSubmit';
import s from './instances.module.css';

export function OperationDialog({ record, initialAction, onClose }: { record: InstanceRecord; initialAction: OperationAction; onClose: () => void }) {
  const form = useOperationForm(record, initialAction);
  const { action, loading, data, needsName, nameError, name, savingAction, facts, setName, drives, chosenVolume, setVolume, releaseAfterSave, setReleaseAfterSave, machine, price, balance, autoSwitch, setAutoSwitch, blockingText, failure, title, busy, blocked } = form;
  const { submit } = useOperationSubmit(form, record, onClose);

  const body = (
    <>
      <p className={s.sub}>{`${record.displayID} · ${record.region || '--'}`}</p>
      {loading && <p role="status">正在获取操作信息…</p>}
      {data.isError && (
        <div className={s.alert} role="alert">
          {userMessage(data.error, { fallback: '获取操作信息失败', showText: true })}
          <Button onClick={() => void data.refetch()}>重新获取</Button>
        </div>
      )}
      {needsName && (
        <Field label={action === 'remark' ? '实例备注' : '环境名称'} error={nameError}>
          <input value={name} maxLength={32} readOnly={savingAction && facts.saving} onChange={(e) => setName(e.target.value)} />
        </Field>
      )}
      {action === 'save-team' && drives.length > 0 && (
        <Field label="子网盘">
          <select value={chosenVolume} onChange={(e) => setVolume(e.target.value)}>
            {drives.map((d) => (
              <option key={`${d.teamId}-${d.volumeID}`} value={d.volumeID}>{`${d.teamName} · ${d.name}`}</option>
            ))}
          </select>
        </Field>
      )}
      {savingAction && !record.packaged && (
        <>
          <Checkbox label="保存成功后自动释放机器" checked={releaseAfterSave} onChange={setReleaseAfterSave} />
          <p className={s.sub}>若环境保存失败，将自动恢复机器运行，请注意费用消耗。</p>
        </>
      )}
      {action === 'resume' && machine && <ResumeSection form={form} />}
      {action === 'renew-package' && (
        <dl className={s.rows}>
          {[
            ['续费费用', money(price)],
            ['账户余额', money(balance)],
            ['当前有效期', record.packageDeadline ? timeText(record.packageDeadline) : '--'],
          ].map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
      {(action === 'renew-package' || action === 'switch-billing') && (
        <Checkbox label="到期后自动转按时计费" checked={autoSwitch} onChange={setAutoSwitch} />
      )}
      {action === 'switch-billing' && (
        <p>
          {`系统将在${record.packageDeadline ? timeText(record.packageDeadline) : '--'} 套餐到期时`}
          {autoSwitch
            ? `转为按时计费（¥${record.hourlyPrice}/小时）。请保证余额充足，余额不足时实例将被自动释放。`
            : '自动释放本实例，请提前保存环境和数据，释放后无法找回。'}
        </p>
      )}
      {action === 'switch-image' && <ImageSection form={form} />}
      {blockingText && <p className={s.fieldNote}>{blockingText}</p>}
      {failure && (
        <p className={s.alert} role="alert">
          {failure}
        </p>
      )}
    </>
  );

  return (
    <Dialog open onClose={onClose} title={title} description={operationDescription(action)} busy={busy} size="medium" body={body}>
      <Button disabled={busy} onClick={onClose}>
        取消
      </Button>
      <Button variant={isDestructive(action) ? 'danger' : 'primary'} disabled={blocked} onClick={() => void submit()}>
        {busy ? '正在提交…' : '确认'}
      </Button>
    </Dialog>
  );
}
