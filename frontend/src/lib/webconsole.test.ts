import { describe, expect, it } from 'vitest';
import { teamBoxPath } from './teamBox';
import { consolePageUrl, normalizeConsolePath, scrubConsoleUrls } from './webconsole';

const base = 'https://console.example.com';

describe('web console URLs', () => {
  it.each([
    ['empty path', '', '/'],
    ['missing slash', 'user', '/user'],
    ['blanks', '  /user/recharge ', '/user/recharge'],
  ])('path: %s', (_name, path, expected) => {
    expect(normalizeConsolePath(path)).toBe(expected);
  });

  it('carries from, the base64 token and the region', () => {
    const url = new URL(consolePageUrl(`${base}/`, 'user', { from: 'desktop', token: 'tok+/é', domain: 3 }));
    expect(url.origin + url.pathname).toBe(`${base}/user`);
    expect(url.searchParams.get('from')).toBe('desktop');
    expect(atob(url.searchParams.get('key')!)).toBe(String.fromCharCode(...new TextEncoder().encode('tok+/é')));
    expect(url.searchParams.get('domain')).toBe('3');
  });

  it('an absent token and region give empty values', () => {
    const url = new URL(consolePageUrl(base, '/user', { from: 'd', token: '', domain: null }));
    expect([url.searchParams.get('key'), url.searchParams.get('domain')]).toEqual(['', '']);
  });

  it('an anchor stays after the query, so the page still reads the token', () => {
    const url = new URL(consolePageUrl(base, '/supports/reference/faqs/#billing', { from: 'd', token: 't', domain: 0 }));
    expect([url.pathname, url.hash, url.searchParams.get('from'), url.searchParams.get('domain')]).toEqual([
      '/supports/reference/faqs/',
      '#billing',
      'd',
      '0',
    ]);
  });

  it.each(['/appendix/terms-of-usage', '/register', 'find-password'])('%s opens without query', (path) => {
    expect(consolePageUrl(base, path, { from: 'd', token: 'secret', domain: 1 })).toBe(`${base}${normalizeConsolePath(path)}`);
  });

  it('encodes team numbers with at least 8 characters', () => {
    const path = teamBoxPath(42, 'abcdefghijklmnopqrstuvwxyz012345');
    expect(path).toMatch(/^\/teams\/[A-Za-z0-9]{8,}\/box$/);
    expect(teamBoxPath(43, 'abcdefghijklmnopqrstuvwxyz012345')).not.toBe(path);
  });
});

describe('keeping console URLs out of the log', () => {
  it.each([
    ['console URL inside a message', `open failed: ${base}/user?from=d&key=c2VjcmV0&domain=2 (x)`, `open failed: ${base}/user?[REDACTED] (x)`],
    ['other URL with a key value', 'GET https://other/p?a=1&key=abc&b=2', 'GET https://other/p?a=1&key=[REDACTED]&b=2'],
    ['token query value', 'x?token=abc', 'x?token=[REDACTED]'],
    ['text without URLs', 'nothing here', 'nothing here'],
  ])('%s', (_name, text, expected) => {
    expect(scrubConsoleUrls(text, base)).toBe(expected);
  });

  it('the token never survives, whatever the URL', () => {
    const url = consolePageUrl(base, '/user', { from: 'd', token: 'very-secret-token', domain: 1 });
    const key = new URL(url).searchParams.get('key')!;
    expect(scrubConsoleUrls(`failed ${url}`, base)).not.toContain(key);
  });
});
