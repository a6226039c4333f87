/**
 * The one way a view runs something the user asked for: the failure is read
 * once, shown as a toast with the view's message rule, written to the log,
 * and kept quiet when the user cancelled.
 */
import { toast } from './notify';
import { isQuiet, readFailure, userMessage, type Failure, type MessageRule } from './failure';
import { frontendLog } from './log';

export type ActionResult<T> = { ok: true; value: T } | { ok: false; failure: Failure };

export interface ActionOptions extends MessageRule {
  /** Names the action in the log, e.g. "quit.allow". */
  name: string;
  /** The view's own text for a coded failure it knows (by the error's code), else null. */
  codeText?: (code: number) => string | null | undefined;
}

/** What the user is shown for a failure that is not quiet. */
export function failureMessage(options: ActionOptions, err: unknown): string {
  const failure = readFailure(err);
  const own = failure.kind === 'coded' ? options.codeText?.(failure.code) : null;
  return own || userMessage(err, options);
}

/** Logs a failure that nobody is shown (background reads); quiet failures are not logged. */
export function logFailure(name: string, err: unknown): Failure {
  const failure = readFailure(err);
  if (!isQuiet(failure)) {
    frontendLog('warn', 'frontend_call_failed', {
      action: name,
      kind: failure.kind,
      code: failure.kind === 'coded' ? failure.code : 0,
      error: failure.text,
    });
  }
  return failure;
}

/** Shows and logs a failure the user has to know about; quiet failures stay quiet. */
export function reportFailure(options: ActionOptions, err: unknown): Failure {
  const failure = logFailure(options.name, err);
  if (!isQuiet(failure)) toast.error(failureMessage(options, err));
  return failure;
}

export async function runAction<T>(options: ActionOptions, action: () => Promise<T>): Promise<ActionResult<T>> {
  try {
    return { ok: true, value: await action() };
  } catch (err) {
    return { ok: false, failure: reportFailure(options, err) };
  }
}
