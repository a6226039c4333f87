import { ChevronDown } from 'lucide-react';
import { useState } from 'react';
import { Button, Menu, MenuItem, MenuSeparator } from '../../ui';
import { OperationDialog } from './OperationDialog';
import { operationFacts, type OperationAction } from './operations';
import type { InstanceRecord } from './record';
import s from './instances.module.css';

/** The operations offered on one instance: its buttons, the "实例操作" menu and the dialog. */
export function OperationsBar({ record, inList = false }: { record: InstanceRecord; inList?: boolean }) {
  const [action, setAction] = useState<OperationAction | null>(null);
  const facts = operationFacts(record);
  if (inList && facts.released && !record.canResume && !facts.canClone && !facts.canCancelMigration) return null;
  const saving = facts.saving;
  const open = (a: OperationAction) => () => setAction(a);
  const running = record.status === 2;

  return (
    <span className={s.operations}>
      {facts.canCancelMigration ? (
        <Button onClick={open('cancel-migration')}>取消迁移</Button>
      ) : (
        record.canResume && <Button onClick={open('resume')}>恢复实例</Button>
      )}
      {facts.canClone && <Button onClick={open('clone')}>再次租用</Button>}
      <Menu
        label={`实例操作 ${record.displayID}`}
        triggerClassName={s.menuTrigger}
        align="end"
        trigger={
          <>
            实例操作 <ChevronDown size={14} aria-hidden />
          </>
        }
      >
        {record.canRemark && <MenuItem onSelect={open('remark')}>修改备注</MenuItem>}
        {facts.canResetPassword && <MenuItem onSelect={open('reset-password')}>重置密码</MenuItem>}
        {!facts.canCancelMigration && (
          <>
            {facts.canSavePersonal && <MenuItem onSelect={open('save-personal')}>{saving ? '保存信息修改' : '保存到个人环境'}</MenuItem>}
            {facts.canSaveTeam && <MenuItem onSelect={open('save-team')}>{saving ? '团队保存信息修改' : '保存到团队环境'}</MenuItem>}
            {record.canPause && <MenuItem onSelect={open('pause')}>暂停实例</MenuItem>}
            {facts.canCancelSave && <MenuItem onSelect={open('cancel-save')}>取消保存</MenuItem>}
            {record.packaged && running && <MenuItem onSelect={open('renew-package')}>立即续费</MenuItem>}
            {record.packaged && (
              <MenuItem onSelect={open('switch-billing')}>{facts.releasesAtExpiry ? '到期后自动释放' : '到期后按时计费'}</MenuItem>
            )}
            {facts.canReset && (
              <>
                <MenuSeparator />
                <MenuItem onSelect={open('reset-system')}>重置系统</MenuItem>
                <MenuItem onSelect={open('switch-image')}>切换镜像</MenuItem>
              </>
            )}
          </>
        )}
        {record.canRelease && (
          <>
            <MenuSeparator />
            <MenuItem danger onSelect={open('release')}>
              释放实例
            </MenuItem>
          </>
        )}
      </Menu>
      {action && <OperationDialog record={record} initialAction={action} onClose={() => setAction(null)} />}
    </span>
  );
}
