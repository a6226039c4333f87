import { describe, expect, it } from 'vitest';
import { Analytics, ANALYTICS_GLOBAL, type AnalyticsEnvironment, type AnalyticsObject } from './analytics';

class FakeElement {
  id = '';
  src = '';
  defer = false;
  async = false;
  attributes: Record<string, string> = {};
  listeners: Record<string, () => void> = {};
  removed = false;
  constructor(readonly doc: FakeDocument) {}
  setAttribute(k: string, v: string) {
    this.attributes[k] = v;
  }
  addEventListener(name: string, fn: () => void) {
    this.listeners[name] = fn;
  }
  remove() {
    this.removed = true;
    this.doc.elements = this.doc.elements.filter((e) => e !== this);
  }
}
class FakeDocument {
  elements: FakeElement[] = [];
  head = { appendChild: (e: FakeElement) => this.elements.push(e) };
  getElementById(id: string) {
    return this.elements.find((e) => e.id === id) ?? null;
  }
  createElement() {
    return new FakeElement(this);
  }
}

function env() {
  const doc = new FakeDocument();
  const win: Record<string, unknown> = {};
  const timers: Array<() => void> = [];
  const environment = {
    document: doc as unknown as Document,
    window: win as unknown as Window,
    setTimeout: (fn: () => void) => timers.push(fn),
  } satisfies AnalyticsEnvironment;
  const runTimers = (n: number) => {
    for (let i = 0; i < n && timers.length; i++) timers.shift()!();
  };
  return { doc, win, environment, timers, runTimers };
}

const recorder = () => {
  const calls: unknown[][] = [];
  const obj: AnalyticsObject = {
    event: (...a) => calls.push(['event', ...a]),
    identify: (...a) => calls.push(['identify', ...a]),
    clearUserId: () => calls.push(['clearUserId']),
  };
  return { calls, obj };
};

describe('analytics', () => {
  it('with no host configured loads nothing and drops every call', () => {
    const e = env();
    const a = new Analytics({ host: '', siteId: 'site', scriptId: 'qa' }, e.environment);
    a.start();
    a.event('login');
    expect(e.doc.elements).toHaveLength(0);
    const r = recorder();
    e.win[ANALYTICS_GLOBAL] = r.obj;
    a.start();
    expect(r.calls).toEqual([]);
  });

  it('adds the script once with its attributes and runs queued calls in order once the object appears', () => {
    const e = env();
    const a = new Analytics({ host: 'https://stats.example', siteId: '42', scriptId: 'qa' }, e.environment);
    a.start();
    a.start();
    expect(e.doc.elements).toHaveLength(1);
    const script = e.doc.elements[0];
    expect(script.src).toBe('https://stats.example/api/script.js');
    expect([script.id, script.defer, script.async]).toEqual(['qa', true, true]);
    expect(script.attributes).toEqual({
      'data-site-id': '42',
      'data-replay-collect-fonts': 'false',
      'data-replay-slim-dom-options': 'true',
      'data-replay-batch-size': '20',
      'data-replay-batch-interval': '2000',
    });
    a.identify('7', { username: 'n', email: '', mobile: '' });
    a.event('login');
    script.listeners.load();
    e.runTimers(3);
    const r = recorder();
    e.win[ANALYTICS_GLOBAL] = r.obj;
    e.runTimers(1);
    a.clearUserId();
    expect(r.calls).toEqual([
      ['identify', '7', { username: 'n', email: '', mobile: '' }],
      ['event', 'login', { fe_version: 'desktop' }],
      ['clearUserId'],
    ]);
  });

  it('gives up after 20 looks for the object', () => {
    const e = env();
    const a = new Analytics({ host: 'https://stats.example', siteId: '42', scriptId: 'qa' }, e.environment);
    a.start();
    e.doc.elements[0].listeners.load();
    e.runTimers(100);
    expect(e.timers).toHaveLength(0);
  });

  it('a script that fails to load is removed so a later start retries', () => {
    const e = env();
    const a = new Analytics({ host: 'https://stats.example', siteId: '42', scriptId: 'qa' }, e.environment);
    a.start();
    e.doc.elements[0].listeners.error();
    expect(e.doc.elements).toHaveLength(0);
    a.start();
    expect(e.doc.elements).toHaveLength(1);
  });

  it('event properties are extended with fe_version', () => {
    const e = env();
    const r = recorder();
    e.win[ANALYTICS_GLOBAL] = r.obj;
    const a = new Analytics({ host: 'https://stats.example', siteId: '42', scriptId: 'qa' }, e.environment);
    a.start();
    e.doc.elements[0].listeners.load();
    a.event('wallet_recharge_click', { source: 'sidebar' });
    expect(r.calls).toEqual([['event', 'wallet_recharge_click', { source: 'sidebar', fe_version: 'desktop' }]]);
  });
});
