import type { ButtonHTMLAttributes } from 'react';
import s from './ui.module.css';

export type ButtonVariant = 'default' | 'primary' | 'danger' | 'link';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  /** Full width, taller: a form's submit button. */
  block?: boolean;
}

const VARIANTS: Record<ButtonVariant, string> = {
  default: s.button,
  primary: `${s.button} ${s.buttonPrimary}`,
  danger: `${s.button} ${s.buttonDanger}`,
  link: s.link,
};

/** A button named by its visible text; `type` is "button" unless given. */
export function Button({ variant = 'default', block = false, className, type = 'button', ...rest }: ButtonProps) {
  const classes = [VARIANTS[variant], block ? s.buttonBlock : '', className ?? ''].filter(Boolean).join(' ');
  return <button type={type} className={classes} {...rest} />;
}
