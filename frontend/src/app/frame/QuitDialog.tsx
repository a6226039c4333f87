import { lazy, Suspense, useEffect, useState } from 'react';
import { create } from 'zustand';
import { onBackendEvent } from '../../bindings/events';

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
  return onBackendEvent('app:quit-confirm-required', ({ reason }) => {
    if (reason === 'transfers') useQuitDialog.getState().setOpen(true);
  });
}

const QuitPrompt = lazy(() => import('./QuitPrompt'));

/**
 * Listens for the back end's quit confirmation from the start; the dialog's
 * own module loads the first time it opens and then stays mounted.
 */
export function QuitDialog() {
  const open = useQuitDialog((s) => s.open);
  const [wanted, setWanted] = useState(false);
  if (open && !wanted) setWanted(true);
  useEffect(() => listenForQuitConfirmation(), []);
  if (!wanted) return null;
  return (
    <Suspense fallback={null}>
      <QuitPrompt />
    </Suspense>
  );
}
