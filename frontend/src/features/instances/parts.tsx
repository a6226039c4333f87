import { Copy } from 'lucide-react';
import { toast } from '../../lib/notify';
import { logFailure } from '../../lib/action';
import { remoteCrumbs } from '../../lib/remoteNames';
import { Button } from '../../ui';
import { statusLabel, timeText, type InstanceRecord } from './record';
import s from './instances.module.css';

export async function copyText(value: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(value);
    toast.success('已复制到剪贴板');
  } catch (err) {
    logFailure('copy', err);
    toast.error('复制失败');
  }
}

export function CopyButton({ value, label }: { value: string; label: string }) {
  return (
    <button type="button" className={s.iconButton} aria-label={label} title={label} onClick={() => void copyText(value)}>
      <Copy size={13} aria-hidden />
    </button>
  );
}

/** The status badge: a dot with its label, the times in its tooltip. */
export function StatusBadge({ record }: { record: InstanceRecord }) {
  const { label, tone } = statusLabel(record.status);
  const tip = [
    record.createdAt ? `创建时间 ${timeText(record.createdAt)}` : '',
    record.finishedAt ? `结束时间 ${timeText(record.finishedAt)}` : '',
  ]
    .filter(Boolean)
    .join('\n');
  return (
    <span className={s.status} data-tone={tone || undefined} title={tip || undefined}>
      <span className={s.dot} aria-hidden />
      {label}
    </span>
  );
}

export const memoryGB = (mb: number): string => (mb > 0 ? String(Math.round((mb / 1024) * 100) / 100) : '--');

/** The crumbs of an instance folder, "全部文件" first; every crumb but the last opens its folder. */
export function FolderCrumbs({ folder, label, onOpen }: { folder: string; label: string; onOpen(path: string): void }) {
  const crumbs = remoteCrumbs(folder);
  return (
    <nav aria-label={label} className={s.crumbs}>
      {crumbs.map((c, i) =>
        i === crumbs.length - 1 ? (
          <span key={c.path} aria-current="page">
            {c.name}
          </span>
        ) : (
          <span key={c.path}>
            <Button variant="link" onClick={() => onOpen(c.path)}>
              {c.name}
            </Button>
            <span aria-hidden> / </span>
          </span>
        ),
      )}
    </nav>
  );
}

/** The items an action over several could not carry out, under `title`; nothing when there are none. */
export function FailedItems({ title, names }: { title: string; names: readonly string[] }) {
  if (names.length === 0) return null;
  return (
    <>
      <p>{title}</p>
      <ul>
        {names.map((n) => (
          <li key={n}>{n}</li>
        ))}
      </ul>
    </>
  );
}
