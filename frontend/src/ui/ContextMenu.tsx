/**
 * The shared context menu: opens at the pointer on a right click (or the
 * context-menu key) over its area, with the drop-down menu's looks and
 * keyboard handling, sub-menus included.
 */
import { ContextMenu as Primitive } from 'radix-ui';
import { ChevronRight } from 'lucide-react';
import type { ReactNode } from 'react';
import s from './ui.module.css';

export function ContextMenu({ area, children }: { area: ReactNode; children: ReactNode }) {
  return (
    <Primitive.Root>
      <Primitive.Trigger asChild>{area}</Primitive.Trigger>
      <Primitive.Portal>
        <Primitive.Content className={s.menu}>{children}</Primitive.Content>
      </Primitive.Portal>
    </Primitive.Root>
  );
}

export function ContextMenuItem({ onSelect, disabled, children }: { onSelect: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <Primitive.Item className={s.menuItem} disabled={disabled} onSelect={onSelect}>
      <span className={s.menuItemLabel}>{children}</span>
    </Primitive.Item>
  );
}

export function ContextSubMenu({ label, children }: { label: string; children: ReactNode }) {
  return (
    <Primitive.Sub>
      <Primitive.SubTrigger className={s.menuItem}>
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
