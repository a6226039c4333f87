import { useState } from 'react';
import { QuitService } from '../../bindings';
import { quitApplication } from '../../runtime/shell';
import { Button, Dialog } from '../../ui';
import { reportFailure, runAction } from '../../lib/action';
import { useQuitDialog } from './QuitDialog';

/** The quit confirmation itself, loaded the first time the back end asks for it. */
export default function QuitPrompt() {
  const open = useQuitDialog((s) => s.open);
  const setOpen = useQuitDialog((s) => s.setOpen);
  const [quitting, setQuitting] = useState(false);

  const keepTransferring = () => {
    if (quitting) return;
    setOpen(false);
    QuitService.DismissQuitConfirmation().catch((err: unknown) =>
      reportFailure({ name: 'quit.dismiss', fallback: '关闭确认框失败，请稍后重试' }, err),
    );
  };

  const confirmQuit = async () => {
    setQuitting(true);
    const done = await runAction({ name: 'quit.allow', fallback: '退出失败，请稍后重试' }, () =>
      QuitService.AllowQuitWithTransfers(),
    );
    setQuitting(false);
    if (!done.ok) return;
    setOpen(false);
    quitApplication();
  };

  return (
    <Dialog
      open={open}
      onClose={keepTransferring}
      busy={quitting}
      title="确认退出应用"
      description="当前有传输中的任务，退出应用后任务将停止，是否继续退出？"
    >
      <Button disabled={quitting} onClick={keepTransferring}>
        继续传输
      </Button>
      <Button variant="danger" disabled={quitting} onClick={() => void confirmQuit()}>
        {quitting ? '正在退出...' : '确认退出'}
      </Button>
    </Dialog>
  );
}
