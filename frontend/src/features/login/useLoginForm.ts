import { useRef, useState, type ChangeEvent, type FormEvent } from 'react';

export interface LoginForm {
  identifier: string;
  password: string;
}

type FieldName = keyof LoginForm;

const FIELDS: readonly FieldName[] = ['identifier', 'password'];
const REQUIRED: Record<FieldName, string> = { identifier: '请输入账号', password: '请输入密码' };

/** The message under a field, or none: both fields are required and nothing else is checked. */
export function loginFieldError(name: FieldName, value: string): string | undefined {
  return value === '' ? REQUIRED[name] : undefined;
}

/**
 * The login form's state, kept here rather than in the form library so the
 * first page carries none of it: the fields are checked when the form is
 * submitted and, once a submission was tried, again on every change; a
 * refused submission moves the focus to the first field in error; `submitting`
 * holds while `submit` runs.
 */
export function useLoginForm(initial: LoginForm, submit: (form: LoginForm) => Promise<void>) {
  const [values, setValues] = useState(initial);
  const [errors, setErrors] = useState<Partial<Record<FieldName, string>>>({});
  const [submitted, setSubmitted] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const inputs = useRef<Partial<Record<FieldName, HTMLInputElement | null>>>({});

  /** The props that bind one input to its field. */
  const field = (name: FieldName) => ({
    name,
    value: values[name],
    ref: (input: HTMLInputElement | null) => {
      inputs.current[name] = input;
    },
    onChange: (event: ChangeEvent<HTMLInputElement>) => {
      const value = event.target.value;
      setValues((v) => ({ ...v, [name]: value }));
      if (submitted) setErrors((e) => ({ ...e, [name]: loginFieldError(name, value) }));
    },
  });

  const onSubmit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (submitting) return;
    setSubmitted(true);
    const found = Object.fromEntries(FIELDS.map((name) => [name, loginFieldError(name, values[name])]));
    setErrors(found);
    const first = FIELDS.find((name) => found[name] !== undefined);
    if (first) {
      inputs.current[first]?.focus();
      return;
    }
    setSubmitting(true);
    try {
      await submit(values);
    } finally {
      setSubmitting(false);
    }
  };

  return { values, errors, submitting, field, onSubmit };
}
