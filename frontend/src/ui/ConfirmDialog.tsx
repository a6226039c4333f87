import { Button } from './Button';
import { Dialog, type DialogProps } from './Dialog';

export interface ConfirmDialogProps extends Omit<DialogProps, 'children'> {
  /** The confirming button's text ("确认开通", "正在提交…"). */
  confirmText: string;
  onConfirm: () => void;
  /** Keeps the confirming button off for a reason of the dialog's own (it is always off while busy). */
  confirmDisabled?: boolean;
  /** The action cannot be undone (a deletion): the button says so by its colour. */
  danger?: boolean;
}

/** A dialog that asks for one action: "取消" and the confirming button, both off while the action runs. */
export function ConfirmDialog({ confirmText, onConfirm, confirmDisabled = false, danger = false, ...dialog }: ConfirmDialogProps) {
  const busy = dialog.busy ?? false;
  return (
    <Dialog {...dialog}>
      <Button onClick={dialog.onClose} disabled={busy}>
        取消
      </Button>
      <Button variant={danger ? 'danger' : 'primary'} disabled={busy || confirmDisabled} onClick={onConfirm}>
        {confirmText}
      </Button>
    </Dialog>
  );
}
