/** The environments view's confirmations: a migration's cancel or retry, and opening a new region. */
import { toast } from '../../lib/notify';
import { runAction } from '../../lib/action';
import { Button, ConfirmDialog, Dialog } from '../../ui';
import { operateMigration } from './api';
import type { EnvRegion, MigrationRow } from './rules';

export interface MigrationAction {
  row: MigrationRow;
  kind: 'cancel' | 'retry';
}

export function MigrationActionDialog({ action, onClose, onDone }: { action: MigrationAction | null; onClose: () => void; onDone: () => void }) {
  const run = async () => {
    if (!action) return;
    const { row, kind } = action;
    const done = await runAction({ name: `environments.migration.${kind}`, fallback: '迁移任务操作失败' }, () => operateMigration(row.id, kind));
    if (!done.ok) return;
    toast.success('迁移任务操作已提交');
    onDone();
  };

  return (
    <Dialog
      open={action !== null}
      onClose={onClose}
      title={action?.kind === 'retry' ? '重试迁移任务' : '取消迁移任务'}
      description={`确认${action?.kind === 'retry' ? '重新提交' : '取消'}「${action?.row.name ?? ''}」的迁移任务？`}
    >
      <Button onClick={() => onClose()}>返回</Button>
      <Button variant={action?.kind === 'cancel' ? 'danger' : 'primary'} onClick={() => void run()}>
        确认
      </Button>
    </Dialog>
  );
}

export interface OpenRegionDialogProps {
  region: EnvRegion | null;
  regionLabel: (domain: number) => string;
  opening: boolean;
  onClose: () => void;
  onOpen: () => void;
}

export function OpenRegionDialog({ region, regionLabel, opening, onClose, onOpen }: OpenRegionDialogProps) {
  return (
    <ConfirmDialog
      open={region !== null}
      onClose={onClose}
      busy={opening}
      title="使用新区域提示"
      description={`网盘或环境数据只能在同区域实例中访问，是否继续切换到 ${region ? regionLabel(region.domain) : ''}？`}
      confirmText={opening ? '正在开通…' : '确认开通并切换'}
      onConfirm={onOpen}
    />
  );
}
