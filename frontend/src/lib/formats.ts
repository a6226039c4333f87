const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

const isNumber = (v: unknown): v is number => typeof v === 'number' && !Number.isNaN(v);

/** 1536 → "1.50 KB"; none → "--". */
export function formatSize(bytes: number | null | undefined): string {
  if (!isNumber(bytes) || !Number.isFinite(bytes)) return '--';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(2)} ${SIZE_UNITS[unit]}`;
}

/** 0 or none → "0 B/s"; else the size followed by "/s". */
export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (!isNumber(bytesPerSecond) || bytesPerSecond === 0) return '0 B/s';
  return `${formatSize(bytesPerSecond)}/s`;
}

export type DateInput = Date | number | string | null | undefined;

/** "yyyy-MM-dd HH:mm" in local time; numbers are milliseconds; none or invalid → "--". */
export function formatDateTime(value: DateInput): string {
  if (value === null || value === undefined || value === '') return '--';
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '--';
  // Written out rather than with a date library, which would otherwise join
  // the initial bundle as soon as any view shows a time.
  const two = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** Unix seconds → milliseconds for `formatDateTime`; 0 or none stays none. */
export function fromUnixSeconds(seconds: number | null | undefined): number | null {
  return isNumber(seconds) && seconds > 0 ? seconds * 1000 : null;
}

const MONEY_CAP_CENTS = 1_000_000_000;

/** Cents as "¥12.34" / "-¥0.50"; not a number → "-"; beyond the cap "¥9,999,999+". */
export function formatMoneyCent(cents: unknown, options: { symbol?: string } = {}): string {
  const symbol = options.symbol ?? '¥';
  if (!isNumber(cents)) return '-';
  const rounded = Math.round(cents);
  const sign = rounded < 0 ? '-' : '';
  const abs = Math.abs(rounded);
  if (abs > MONEY_CAP_CENTS) return `${sign}${symbol}9,999,999+`;
  return `${sign}${symbol}${(abs / 100).toFixed(2)}`;
}

/** floor(transferred / total × 100) within 0..100; 0 without a total. */
export function percentOfBytes(transferred: number, total: number): number {
  if (!isNumber(total) || total <= 0 || !isNumber(transferred)) return 0;
  const percent = Math.floor((transferred / total) * 100);
  return Math.min(100, Math.max(0, percent));
}
