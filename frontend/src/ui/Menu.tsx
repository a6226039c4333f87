/**
 * The shared drop-down menu: a trigger button and items that work from the
 * keyboard (arrows, Enter, Escape), so views offer their own menus where the
 * browser's context menu is blocked.
 */
import { DropdownMenu } from 'radix-ui';
import { Check } from 'lucide-react';
import type { ReactNode } from 'react';
import s from './ui.module.css';

export interface MenuProps {
  /** The trigger's accessible name, when its visible text does not say enough. */
  label?: string;
  trigger: ReactNode;
  triggerClassName?: string;
  align?: 'start' | 'end';
  children: ReactNode;
  /** Controlled opening, for menus that also open from elsewhere (a row's right click). */
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  disabled?: boolean;
}

export function Menu({ label, trigger, triggerClassName, align = 'start', children, open, onOpenChange, disabled }: MenuProps) {
  return (
    <DropdownMenu.Root open={open} onOpenChange={onOpenChange}>
      <DropdownMenu.Trigger className={triggerClassName} aria-label={label} disabled={disabled}>
        {trigger}
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className={s.menu} align={align} sideOffset={6}>
          {children}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export interface MenuItemProps {
  onSelect: () => void;
  /** Shows a tick: the current choice. */
  checked?: boolean;
  danger?: boolean;
  /** Looks unavailable yet can still be chosen, so choosing it can say why it is refused. */
  dimmed?: boolean;
  children: ReactNode;
}

export function MenuItem({ onSelect, checked, danger, dimmed, children }: MenuItemProps) {
  return (
    <DropdownMenu.Item
      className={danger ? `${s.menuItem} ${s.menuItemDanger}` : s.menuItem}
      onSelect={onSelect}
      data-dimmed={dimmed || undefined}
      aria-disabled={dimmed || undefined}
    >
      <span className={s.menuItemLabel}>{children}</span>
      {checked && <Check size={14} aria-label="当前" className={s.menuTick} />}
    </DropdownMenu.Item>
  );
}

export function MenuGroup({ label, children }: { label: string; children: ReactNode }) {
  return (
    <DropdownMenu.Group>
      <DropdownMenu.Label className={s.menuLabel}>{label}</DropdownMenu.Label>
      {children}
    </DropdownMenu.Group>
  );
}

/** A line of text at the top of a menu that is no choice (who is signed in). */
export const MenuLabel = ({ children }: { children: ReactNode }) => <DropdownMenu.Label className={s.menuLabel}>{children}</DropdownMenu.Label>;

export const MenuSeparator = () => <DropdownMenu.Separator className={s.menuSeparator} />;

export const Tag = ({ children }: { children: ReactNode }) => <span className={s.tag}>{children}</span>;
