import { describe, expect, it } from 'vitest';
import { contentSecurityPolicy, normalizeAnalyticsHost, readBuildSettings } from './settings';

describe('analytics host setting', () => {
  it.each([
    ['empty stays off', '', ''],
    ['blanks stay off', '   ', ''],
    ['https origin', 'https://stats.example.com', 'https://stats.example.com'],
    ['trailing slash', 'https://stats.example.com/', 'https://stats.example.com'],
    ['loopback over http for tests', 'http://127.0.0.1:4000', 'http://127.0.0.1:4000'],
  ])('%s', (_name, raw, expected) => {
    expect(normalizeAnalyticsHost(raw)).toBe(expected);
  });

  it.each([
    ['plain http elsewhere', 'http://stats.example.com'],
    ['a path', 'https://stats.example.com/x'],
    ['credentials', 'https://u:p@stats.example.com'],
    ['not a URL', 'stats'],
    ['another scheme', 'javascript:alert(1)'],
  ])('refuses %s', (_name, raw) => {
    expect(() => normalizeAnalyticsHost(raw)).toThrow();
  });
});

describe('content-security policy', () => {
  const directive = (csp: string, name: string) => csp.split('; ').find((d) => d.startsWith(`${name} `));

  it('allows scripts and connections from the own origin only when analytics is off', () => {
    const csp = contentSecurityPolicy('');
    expect(directive(csp, 'script-src')).toBe(`script-src 'self'`);
    expect(directive(csp, 'connect-src')).toBe(`connect-src 'self'`);
    expect(directive(csp, 'object-src')).toBe(`object-src 'none'`);
    expect(csp).not.toContain('unsafe-eval');
    expect(directive(csp, 'script-src')).not.toContain('unsafe-inline');
  });

  it('adds exactly the analytics origin when one is set', () => {
    const csp = contentSecurityPolicy('https://stats.example.com');
    expect(directive(csp, 'script-src')).toBe(`script-src 'self' https://stats.example.com`);
    expect(directive(csp, 'connect-src')).toBe(`connect-src 'self' https://stats.example.com`);
  });

  it('the default build has analytics off', () => {
    const settings = readBuildSettings({});
    expect(settings.analyticsHost).toBe('');
    expect(settings.consoleTeamSalt).toHaveLength(32);
  });
});
