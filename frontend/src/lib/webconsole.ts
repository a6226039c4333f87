/**
 * Pages of the service's web console, opened in the system browser. Their
 * URLs carry the login token, so they are built at the moment of opening and
 * never written anywhere else, the log included.
 */

/** Pages opened with the base URL and path alone, without the token. */
const BARE_PAGES = new Set(['/appendix/terms-of-usage', '/register', '/find-password']);

export const CONSOLE_PAGES = {
  user: '/user',
  help: '/supports/use-quorrel-desktop',
  recharge: '/user/recharge',
  envList: '/user/env-list',
  snapshotHelp: '/supports/snapshot',
  termsOfUsage: '/appendix/terms-of-usage',
  termsOfNetdisc: '/appendix/terms-of-netdisc',
  modelLicenses: '/appendix/model-licenses',
  findPassword: '/find-password',
  register: '/register',
  vncGuide: '/supports/doc-vnc-connect-quorrel/',
  contact: '/supports/contact/methods/',
  billingFaq: '/supports/reference/faqs/#billing',
} as const;

export function normalizeConsolePath(path: string): string {
  const p = path.trim();
  if (p === '') return '/';
  return p.startsWith('/') ? p : `/${p}`;
}

function base64Utf8(text: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export interface ConsoleQuery {
  from: string;
  token: string;
  /** The selected region, none when no region is selected. */
  domain: number | null;
}

/**
 * The full URL of a console page; the bare pages leave the query out. An
 * anchor in the path stays at the end, after the query.
 */
export function consolePageUrl(baseUrl: string, path: string, query: ConsoleQuery): string {
  const hashAt = path.indexOf('#');
  const anchor = hashAt >= 0 ? path.slice(hashAt) : '';
  const normalized = normalizeConsolePath(hashAt >= 0 ? path.slice(0, hashAt) : path);
  const base = baseUrl.replace(/\/+$/, '');
  if (BARE_PAGES.has(normalized)) return `${base}${normalized}${anchor}`;
  const params = new URLSearchParams();
  params.set('from', query.from);
  params.set('key', base64Utf8(query.token));
  params.set('domain', query.domain === null ? '' : String(query.domain));
  return `${base}${normalized}?${params.toString()}${anchor}`;
}

/**
 * Removes the query of every console URL inside a text and blanks any
 * token-like query value, so that no such URL reaches a log.
 */
export function scrubConsoleUrls(text: string, baseUrl: string): string {
  let out = text;
  const base = baseUrl.replace(/\/+$/, '');
  if (base !== '') {
    const escaped = base.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    out = out.replace(new RegExp(`(${escaped}[^\\s?"'<>]*)\\?[^\\s"'<>]*`, 'g'), '$1?[REDACTED]');
  }
  return out.replace(/([?&](?:key|token|access_token)=)[^&\s"'<>#]*/gi, '$1[REDACTED]');
}
