import { Dialog as Primitive } from 'radix-ui';
import type { ReactNode } from 'react';
import s from './ui.module.css';

export interface DialogProps {
  open: boolean;
  /** The user closed the dialog (Escape, outside click); not called while busy. */
  onClose: () => void;
  title: string;
  description: ReactNode;
  /** While an action runs the dialog cannot be closed. */
  busy?: boolean;
  /** The action buttons, in order. */
  children: ReactNode;
  size?: 'small' | 'medium';
}

/** The shared dialog: a title, a text and action buttons; locked while its action runs. */
export function Dialog({ open, onClose, title, description, busy = false, children, size = 'small' }: DialogProps) {
  const hold = (event: Event) => {
    if (busy) event.preventDefault();
  };
  return (
    <Primitive.Root open={open} onOpenChange={(next) => !next && !busy && onClose()}>
      <Primitive.Portal>
        <Primitive.Overlay className={s.dialogOverlay} />
        <Primitive.Content
          className={size === 'small' ? `${s.dialog} ${s.dialogSmall}` : s.dialog}
          aria-busy={busy || undefined}
          onEscapeKeyDown={hold}
          onPointerDownOutside={hold}
          onInteractOutside={hold}
        >
          <Primitive.Title className={s.dialogTitle}>{title}</Primitive.Title>
          <Primitive.Description className={s.dialogText}>{description}</Primitive.Description>
          <div className={s.dialogActions}>{children}</div>
        </Primitive.Content>
      </Primitive.Portal>
    </Primitive.Root>
  );
}
