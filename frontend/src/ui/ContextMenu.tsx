/**
 * A right-click menu (or the context-menu key) over an area, with the same
 * look and keyboard use as the drop-down menu, sub-menus included; the
 * browser's own context menu stays blocked.
 */
import { ContextMenu as Primitive } from 'radix-ui';
import { ChevronRight } from 'lucide-react';
import type { ReactNode } from 'react';
import s from './ui.module.css';

/** `children` is the area; `menu` its entries. */
export function ContextMenu({ menu, children }: { menu: ReactNode; children: ReactNode }) {
  return (
    <Primitive.Root>
      <Primitive.Trigger asChild>{children}</Primitive.Trigger>
      <Primitive.Portal>
        <Primitive.Content className={s.menu}>{menu}</Primitive.Content>
      </Primitive.Portal>
    </Primitive.Root>
  );
}

export function ContextMenuItem({ onSelect, disabled, children }: { onSelect: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <Primitive.Item className={s.menuItem} onSelect={onSelect} disabled={disabled} data-dimmed={disabled || undefined}>
      <span className={s.menuItemLabel}>{children}</span>
    </Primitive.Item>
  );
}

/** A sub-menu opened from one entry. */
export function ContextSubMenu({ label, disabled, children }: { label: string; disabled?: boolean; children: ReactNode }) {
  return (
    <Primitive.Sub>
      <Primitive.SubTrigger className={s.menuItem} disabled={disabled} data-dimmed={disabled || undefined}>
        <span className={s.menuItemLabel}>{label}</span>
        <ChevronRight size={14} aria-hidden />
      </Primitive.SubTrigger>
      <Primitive.Portal>
        <Primitive.SubContent className={s.menu} sideOffset={4}>
          {children}
        </Primitive.SubContent>
      </Primitive.Portal>
    </Primitive.Sub>
  );
}

export const ContextMenuSeparator = () => <Primitive.Separator className={s.menuSeparator} />;
