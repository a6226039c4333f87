// Settings of the build: read from the environment when the bundle is made
// (the CMake build passes its cache variables through), fixed in the bundle.

export interface BuildSettings {
  /** Origin of the web-analytics service; empty turns analytics off entirely. */
  analyticsHost: string;
  analyticsSiteId: string;
  analyticsScriptId: string;
  /** Base URL of the service's web console, opened in the system browser. */
  consoleBaseUrl: string;
  /** Source tag sent as `from` to the web console. */
  consoleFrom: string;
  /** Hashids salt under which the web console encodes team numbers (32 characters). */
  consoleTeamSalt: string;
  /** Hashids salt under which instance machine numbers are shown (16 characters). */
  machineIdSalt: string;
  /** The service's Alipay mini-program, started by the recharge QR codes. */
  alipayMiniProgramId: string;
}

const DEFAULTS: BuildSettings = {
  analyticsHost: '',
  analyticsSiteId: '',
  analyticsScriptId: 'quorrel-analytics',
  consoleBaseUrl: 'https://console.quorrel.com',
  consoleFrom: 'desktop',
  consoleTeamSalt: 'quorrel-console-team-hashids-v01',
  machineIdSalt: 'quorrel-machine1',
  alipayMiniProgramId: '2021004112600001',
};

function isLoopbackHost(hostname: string): boolean {
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]';
}

/**
 * Reduces an analytics host setting to an origin. Only https is accepted, and
 * plain http only for loopback hosts (test receivers). Anything with a path,
 * query or credentials is refused so the content-security policy names
 * exactly one origin.
 */
export function normalizeAnalyticsHost(raw: string): string {
  const text = raw.trim();
  if (text === '') return '';
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`analytics host is not a URL: ${text}`);
  }
  const secure = url.protocol === 'https:';
  const loopback = url.protocol === 'http:' && isLoopbackHost(url.hostname);
  if (!secure && !loopback) throw new Error(`analytics host must use https: ${text}`);
  if (url.username || url.password) throw new Error('analytics host must not carry credentials');
  if ((url.pathname !== '/' && url.pathname !== '') || url.search || url.hash) {
    throw new Error(`analytics host must be an origin without path or query: ${text}`);
  }
  return url.origin;
}

export function normalizeConsoleBaseUrl(raw: string): string {
  const text = raw.trim();
  const url = new URL(text);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopbackHost(url.hostname))) {
    throw new Error(`web console URL must use https: ${text}`);
  }
  return text.replace(/\/+$/, '');
}

export function readBuildSettings(env: Record<string, string | undefined>): BuildSettings {
  const pick = (key: string, fallback: string) => {
    const value = env[key];
    return value === undefined ? fallback : value.trim();
  };
  const salt = pick('QUORREL_CONSOLE_TEAM_SALT', DEFAULTS.consoleTeamSalt);
  if (salt.length !== 32) throw new Error('QUORREL_CONSOLE_TEAM_SALT must be 32 characters');
  const machineSalt = pick('QUORREL_MACHINE_ID_SALT', DEFAULTS.machineIdSalt);
  if (machineSalt.length !== 16) throw new Error('QUORREL_MACHINE_ID_SALT must be 16 characters');
  const scriptId = pick('QUORREL_ANALYTICS_SCRIPT_ID', DEFAULTS.analyticsScriptId);
  if (!/^[A-Za-z][A-Za-z0-9_-]*$/.test(scriptId)) throw new Error('QUORREL_ANALYTICS_SCRIPT_ID is not a valid element ID');
  return {
    analyticsHost: normalizeAnalyticsHost(pick('QUORREL_ANALYTICS_HOST', DEFAULTS.analyticsHost)),
    analyticsSiteId: pick('QUORREL_ANALYTICS_SITE_ID', DEFAULTS.analyticsSiteId),
    analyticsScriptId: scriptId,
    consoleBaseUrl: normalizeConsoleBaseUrl(pick('QUORREL_CONSOLE_URL', DEFAULTS.consoleBaseUrl)),
    consoleFrom: pick('QUORREL_CONSOLE_FROM', DEFAULTS.consoleFrom),
    consoleTeamSalt: salt,
    machineIdSalt: machineSalt,
    alipayMiniProgramId: pick('QUORREL_ALIPAY_MINI_PROGRAM_ID', DEFAULTS.alipayMiniProgramId),
  };
}

/**
 * The page's content-security policy. Scripts and connections come only from
 * the page's own origin, plus the analytics origin when one is configured.
 * Styles allow inline because the toast and dialog libraries set styles at
 * run time; nothing else is loosened.
 */
export function contentSecurityPolicy(analyticsHost: string): string {
  const extra = analyticsHost ? ` ${analyticsHost}` : '';
  return [
    `default-src 'self'`,
    `script-src 'self'${extra}`,
    `connect-src 'self'${extra}`,
    `img-src 'self' data: blob:${extra}`,
    `style-src 'self' 'unsafe-inline'`,
    `font-src 'self' data:`,
    `worker-src 'self' blob:`,
    `object-src 'none'`,
    `frame-src 'none'`,
    `base-uri 'none'`,
    `form-action 'none'`,
  ].join('; ');
}
