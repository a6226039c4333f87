import { cloneElement, useId, type ReactElement } from 'react';
import s from './ui.module.css';

interface FieldControlProps {
  id?: string;
  'aria-invalid'?: boolean;
  'aria-describedby'?: string;
  className?: string;
}

export interface FieldProps {
  label: string;
  /** The validation message shown under the control, tied to it for screen readers. */
  error?: string;
  /** One input, select or textarea. */
  children: ReactElement<FieldControlProps>;
  /** Keeps the error's line free while there is none, so the form below never moves (short messages only). */
  reserveError?: boolean;
}

/** A labelled form control with its error message tied to it. */
export function Field({ label, error, children, reserveError = false }: FieldProps) {
  const id = useId();
  const errorId = `${id}-error`;
  const control = cloneElement(children, {
    id,
    className: [s.input, children.props.className ?? ''].filter(Boolean).join(' '),
    'aria-invalid': error ? true : undefined,
    'aria-describedby': error ? errorId : undefined,
  });
  return (
    <div className={reserveError ? `${s.field} ${s.fieldReserved}` : s.field}>
      <label className={s.fieldLabel} htmlFor={id}>
        {label}
      </label>
      {control}
      {error && (
        <span id={errorId} className={s.fieldError} role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

export interface CheckboxProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

/** A check box named by its visible label. */
export function Checkbox({ label, checked, onChange }: CheckboxProps) {
  return (
    <label className={s.checkbox}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}
