/** The front end's entries in the application log, and the global error hooks. */
import { LogService } from '../bindings';
import { buildSettings } from '../config';
import { failureText } from './failure';
import { scrubConsoleUrls } from './webconsole';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error' | 'fatal';

function scrubDeep(value: unknown, depth = 0): unknown {
  if (typeof value === 'string') return scrubConsoleUrls(value, buildSettings.consoleBaseUrl);
  if (depth > 8 || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => scrubDeep(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = scrubDeep(v, depth + 1);
  return out;
}

/** Writes one entry; a failing call is only printed to the console. */
export function frontendLog(level: LogLevel, message: string, fields: Record<string, unknown> = {}): void {
  const safeMessage = scrubConsoleUrls(message, buildSettings.consoleBaseUrl);
  const safeFields = scrubDeep(fields) as Record<string, unknown>;
  LogService.Log(level, safeMessage, safeFields).catch((err) => {
    console.error('frontend log failed:', failureText(err));
  });
}

/** An error value as a log field: {name, message, stack}, {message} or {value}. */
export function describeError(value: unknown): Record<string, unknown> {
  if (value instanceof Error) return { name: value.name, message: value.message, stack: value.stack ?? '' };
  if (typeof value === 'string') return { message: value };
  try {
    JSON.stringify(value);
    return { value: value === undefined ? null : value };
  } catch {
    return { value: String(value) };
  }
}

let hooksInstalled = false;

/** Sends uncaught errors and unhandled rejections to the log; installed once. */
export function installGlobalErrorHooks(target: Window = window): void {
  if (hooksInstalled) return;
  hooksInstalled = true;
  target.addEventListener('error', (event: ErrorEvent) => {
    frontendLog('error', 'frontend_uncaught_error', {
      message: event.message ?? '',
      filename: event.filename ?? '',
      lineno: event.lineno ?? 0,
      colno: event.colno ?? 0,
      error: describeError(event.error),
    });
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    frontendLog('error', 'frontend_unhandled_rejection', { reason: describeError(event.reason) });
  });
}
