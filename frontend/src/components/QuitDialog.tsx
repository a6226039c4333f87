import { Dialog } from 'radix-ui';
import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { create } from 'zustand';
import { QuitService } from '../bindings';
import { failureMessage } from '../lib/failure';
import { onEvent } from '../runtime/events';
import { quitApplication } from '../runtime/shell';

interface QuitDialogState {
  open: boolean;
  setOpen(open: boolean): void;
}

export const useQuitDialog = create<QuitDialogState>()((set) => ({
  open: false,
  setOpen: (open) => set({ open }),
}));

/** Opens the dialog when the back end refuses a close because transfers run. */
export function listenForQuitConfirmation(): () => void {
  return onEvent('app:quit-confirm-required', (payload) => {
    const reason = typeof payload === 'object' && payload !== null ? (payload as { reason?: unknown }).reason : undefined;
    if (reason === 'transfers') useQuitDialog.getState().setOpen(true);
  });
}

export function QuitDialog() {
  const open = useQuitDialog((s) => s.open);
  const setOpen = useQuitDialog((s) => s.setOpen);
  const [quitting, setQuitting] = useState(false);

  useEffect(() => listenForQuitConfirmation(), []);

  const keepTransferring = () => {
    if (quitting) return;
    setOpen(false);
    QuitService.DismissQuitConfirmation().catch((err) => {
      toast.error(failureMessage(err, '关闭确认框失败，请稍后重试'));
    });
  };

  const confirmQuit = async () => {
    setQuitting(true);
    try {
      await QuitService.AllowQuitWithTransfers();
      setOpen(false);
      quitApplication();
    } catch (err) {
      toast.error(failureMessage(err, '退出失败，请稍后重试'));
    } finally {
      setQuitting(false);
    }
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? setOpen(true) : keepTransferring())}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog dialog-small"
          data-testid="quit-dialog"
          onEscapeKeyDown={(e) => quitting && e.preventDefault()}
          onPointerDownOutside={(e) => quitting && e.preventDefault()}
          onInteractOutside={(e) => quitting && e.preventDefault()}
        >
          <Dialog.Title className="dialog-title">确认退出应用</Dialog.Title>
          <Dialog.Description className="dialog-text">当前有传输中的任务，退出应用后任务将停止，是否继续退出？</Dialog.Description>
          <div className="dialog-actions">
            <button type="button" className="button" disabled={quitting} onClick={keepTransferring}>
              继续传输
            </button>
            <button type="button" className="button button-danger" disabled={quitting} onClick={confirmQuit}>
              {quitting ? '正在退出...' : '确认退出'}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
