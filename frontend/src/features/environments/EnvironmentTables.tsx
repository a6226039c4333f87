/** The two tables of the environments view: saved environments and migrations. */
import { formatDateTime, formatSize } from '../../lib/formats';
import { Button, Table } from '../../ui';
import { canCancelMigration, canDelete, canMigrate, canRetryMigration, recoveryAllowed, type EnvRow, type MigrationRow, type RecoveryQuota } from './rules';
import type { EnvAction } from './ActionDialog';
import s from './environments.module.css';

const FAILED_LABELS = new Set(['保存失败', '文件异常', '文件已删除', '不可用']);
const GOOD_LABELS = new Set(['已保存', '运行中']);

export interface EnvironmentTableProps {
  rows: EnvRow[];
  /** The recovery quota and when it was read (recovery is judged at that moment). */
  quota: RecoveryQuota | null;
  quotaReadAt: number;
  /** Whether another opened region can take a migration. */
  canMigrateAway: boolean;
  onAction: (action: EnvAction) => void;
}

export function EnvironmentTable({ rows, quota, quotaReadAt, canMigrateAway, onAction }: EnvironmentTableProps) {
  return (
    <Table label="环境列表" className={s.table} columns={['环境名称', '编号', '类型', '大小', '状态', '创建时间', '操作']}>
      {rows.map((row) => {
        const migrate = canMigrate(row) && canMigrateAway;
        const recover = recoveryAllowed(row, quota, quotaReadAt);
        return (
          <tr key={row.id}>
            <td className={s.name}>{row.name}</td>
            <td>{row.id}</td>
            <td>{row.resumable ? '通用环境' : '普通环境'}</td>
            <td>{formatSize(row.sizeBytes)}</td>
            <td>
              <span
                className={FAILED_LABELS.has(row.label) ? s.statusBad : GOOD_LABELS.has(row.label) ? s.statusGood : s.status}
                title={row.message || undefined}
              >
                {row.label}
              </span>
            </td>
            <td>{formatDateTime(row.createdMs)}</td>
            <td>
              <div className={s.actions}>
                <Button variant="link" disabled={row.flagId <= 0} onClick={() => onAction({ kind: 'rename', row })}>
                  重命名
                </Button>
                <Button
                  variant="link"
                  disabled={!migrate}
                  title={row.resumable ? '通用环境暂不支持跨区迁移' : undefined}
                  onClick={() => onAction({ kind: 'migrate', row })}
                >
                  跨区迁移
                </Button>
                <Button
                  variant="link"
                  disabled={!recover}
                  title={recover ? undefined : '恢复权限、配额或大小不满足要求'}
                  onClick={() => onAction({ kind: 'recover', row })}
                >
                  恢复环境
                </Button>
                <Button
                  variant="link"
                  disabled={!canDelete(row)}
                  title={row.status === 4 ? '环境正在使用中，无法删除' : undefined}
                  onClick={() => onAction({ kind: 'delete', row })}
                >
                  删除环境
                </Button>
              </div>
            </td>
          </tr>
        );
      })}
    </Table>
  );
}

export interface MigrationTableProps {
  rows: MigrationRow[];
  regionLabel: (domain: number | null) => string;
  onAction: (row: MigrationRow, kind: 'cancel' | 'retry') => void;
}

export function MigrationTable({ rows, regionLabel: label, onAction }: MigrationTableProps) {
  return (
    <Table label="迁移任务" className={s.table} columns={['环境名称', '区域', '大小', '状态 / 进度', '发起时间', '操作']}>
      {rows.map((m) => (
        <tr key={m.id}>
          <td className={s.name}>{m.name}</td>
          <td>
            {label(m.source)} → {label(m.target)}
          </td>
          <td>{formatSize(m.sizeBytes)}</td>
          <td>
            <span>
              {m.label} · {m.progress}%
            </span>
            <progress className={s.progress} max={100} value={m.progress} aria-label={`${m.name} 迁移进度`} />
          </td>
          <td>{formatDateTime(m.requestedMs)}</td>
          <td>
            <div className={s.actions}>
              {canCancelMigration(m) && (
                <Button variant="link" onClick={() => onAction(m, 'cancel')}>
                  取消
                </Button>
              )}
              {canRetryMigration(m) && (
                <Button variant="link" onClick={() => onAction(m, 'retry')}>
                  重试
                </Button>
              )}
            </div>
          </td>
        </tr>
      ))}
    </Table>
  );
}
