/** The import dialog's buttons: cancel, or back to the form, and the step forward. */
import { Button } from '../../../ui';
import s from '../files.module.css';
import m from './import.module.css';

export function ImportButtons({ primary, back, busy, onClose }: { primary: { label: string; onClick(): void }; back?: () => void; busy: boolean; onClose(): void }) {
  return (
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
}
