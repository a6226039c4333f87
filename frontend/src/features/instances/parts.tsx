import { Copy } from 'lucide-react';
import { toast } from 'sonner';
import { logFailure } from '../../app/action';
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
