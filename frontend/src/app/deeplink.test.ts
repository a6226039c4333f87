import { describe, expect, it } from 'vitest';
import { DeepLinkRouter, deepLinkTarget } from './deeplink';

describe('deep link targets', () => {
  it.each([
    ['instance terminal with query', 'quorrel-desktop://instances/12/terminal?x=1', '/instances/12/terminal?x=1'],
    ['leading zero refused', 'quorrel-desktop://instances/012', null],
    ['unknown tab refused', 'quorrel-desktop://instances/12/shell', null],
    ['scheme in capitals', 'QUORREL-DESKTOP://files', '/files'],
    ['three slashes', 'quorrel-desktop:///files', '/files'],
    ['blanks around', '  quorrel-desktop://transport?tab=upload  ', '/transport?tab=upload'],
    ['fragment kept', 'quorrel-desktop://setting#about', '/setting#about'],
    ['instance without tab', 'quorrel-desktop://instances/7', '/instances/7'],
    ['instance list', 'quorrel-desktop://instances', '/instances'],
    ['environments', 'quorrel-desktop://environments?tab=transfers', '/environments?tab=transfers'],
    ['instance zero refused', 'quorrel-desktop://instances/0', null],
    ['rental page is not a deep link', 'quorrel-desktop://instances/rent', null],
    ['other route refused', 'quorrel-desktop://billing', null],
    ['other scheme refused', 'https://files', null],
    ['not a URL', 'files', null],
    ['not text', 42, null],
    ['trailing slash refused', 'quorrel-desktop://files/', null],
  ])('%s', (_name, payload, expected) => {
    expect(deepLinkTarget(payload)).toBe(expected);
  });
});

describe('deep links before the router exists', () => {
  it('queues links in arrival order and navigates to each once attached', () => {
    const router = new DeepLinkRouter();
    router.handle('quorrel-desktop://files');
    router.handle('quorrel-desktop://bogus');
    router.handle('quorrel-desktop://transport?tab=import');
    const seen: string[] = [];
    router.attach((to) => seen.push(to));
    expect(seen).toEqual(['/files', '/transport?tab=import']);
    router.handle('quorrel-desktop://setting');
    expect(seen).toEqual(['/files', '/transport?tab=import', '/setting']);
  });

  it('queues again after the router detaches', () => {
    const router = new DeepLinkRouter();
    const first: string[] = [];
    const detach = router.attach((to) => first.push(to));
    detach();
    router.handle('quorrel-desktop://files');
    expect(first).toEqual([]);
    const second: string[] = [];
    router.attach((to) => second.push(to));
    expect(second).toEqual(['/files']);
  });
});
