// Drives the client's real window (GTK + WebKitGTK under Xvfb) with the
// locators of Playwright, for suites that run the same steps in browser mode
// and in the window. WebKitGTK offers its pages to a remote inspector when
// WEBKIT_INSPECTOR_HTTP_SERVER names an address; through it the driver reads
// the page (Playwright's own selector engine, injected into the page, finds
// what a locator names) and takes screenshots. What a user does reaches the
// window as X input (xdotool): pointer clicks at the element's place on the
// screen, typed text and keys. Waiting is on conditions only.
import { execFile } from 'node:child_process';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { promisify } from 'node:util';

const require = createRequire(import.meta.url);
const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');
const run = promisify(execFile);

const DEFAULT_TIMEOUT_MS = 30_000;
const POLL_MS = 50;

/** Playwright's in-page selector engine, as the installed playwright-core ships it. */
function injectedScriptSource() {
  const bundle = readFileSync(require.resolve('playwright-core/lib/coreBundle'), 'utf8');
  const marker = bundle.indexOf('packages/playwright-core/src/generated/injectedScriptSource.ts');
  const start = bundle.indexOf("= '", marker) + 2;
  if (marker < 0 || start < 2) throw new Error('the installed playwright-core has no injected script where expected');
  let end = start + 1;
  for (; end < bundle.length && bundle[end] !== "'"; end++) if (bundle[end] === '\\') end++;
  return Function(`return ${bundle.slice(start, end + 1)}`)();
}

// Selector text as Playwright's own locators write it.
function escapeRegex(re) {
  if (re.unicode || re.unicodeSets) return String(re);
  return String(re).replace(/(^|[^\\])(\\\\)*(["'`])/g, '$1$2\\$3').replace(/>>/g, '\\>\\>');
}
const textSel = (text, exact) => (typeof text === 'string' ? `${JSON.stringify(text)}${exact ? 's' : 'i'}` : escapeRegex(text));
const attrSel = (value, exact) =>
  typeof value === 'string' ? `"${value.replace(/\\/g, '\\\\').replace(/["]/g, '\\"')}"${exact ? 's' : 'i'}` : escapeRegex(value);

function roleSelector(role, options = {}) {
  const props = [];
  for (const key of ['checked', 'disabled', 'selected', 'expanded', 'level', 'pressed']) {
    if (options[key] !== undefined) props.push([key, String(options[key])]);
  }
  if (options.includeHidden !== undefined) props.push(['include-hidden', String(options.includeHidden)]);
  if (options.name !== undefined) props.push(['name', attrSel(options.name, !!options.exact)]);
  return `internal:role=${role}${props.map(([n, v]) => `[${n}=${v}]`).join('')}`;
}

const KEYS = { Enter: 'Return', Escape: 'Escape', Tab: 'Tab', Backspace: 'BackSpace', ArrowDown: 'Down', ArrowUp: 'Up' };

async function until(check, what, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

/** One connection to the page's inspector: commands to the page target, answered in order of their ids. */
class Inspector {
  static async connect(address) {
    // The listing page names each target's socket; the window has one page.
    const socketPath = await until(async () => {
      const html = await fetch(`http://${address}/`).then((r) => r.text());
      return html.includes('zentora://app/') ? /\/socket\/\d+\/\d+\/WebPage/.exec(html)?.[0] : null;
    }, 'the window to offer its page to the inspector', 90_000);
    const socket = new WebSocket(`ws://${address}${socketPath}`);
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    return new Inspector(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.target = null;
    this.targetChanged = [];
    socket.on('message', (data) => this.onMessage(JSON.parse(String(data))));
    socket.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('the inspector connection closed'));
      this.pending.clear();
    });
  }

  onMessage(msg) {
    if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page') {
      this.target = msg.params.targetInfo.targetId;
      for (const notify of this.targetChanged.splice(0)) notify();
      if (msg.params.targetInfo.isPaused) this.sendRaw('Target.resume', { targetId: this.target });
    } else if (msg.method === 'Target.didCommitProvisionalTarget') {
      this.target = msg.params.newTargetId;
    } else if (msg.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(msg.params.message);
      const waiter = this.pending.get(inner.id);
      if (!waiter) return;
      this.pending.delete(inner.id);
      if (inner.error) waiter.reject(new Error(inner.error.message));
      else waiter.resolve(inner.result);
    }
  }

  sendRaw(method, params) {
    this.socket.send(JSON.stringify({ id: this.nextId++, method, params }));
  }

  async send(method, params = {}) {
    if (!this.target) await new Promise((resolve) => this.targetChanged.push(resolve));
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.sendRaw('Target.sendMessageToTarget', { targetId: this.target, message: JSON.stringify({ id, method, params }) });
    return reply;
  }

  close() {
    this.socket.close();
  }
}

/**
 * The page of the real window, with the part of Playwright's Page that the
 * suites use. `windowId` is the X window; `inspector` its page's inspector.
 */
export class WindowPage {
  constructor(inspector, windowId) {
    this.inspector = inspector;
    this.windowId = windowId;
    this.injected = `(() => { const module = {}; ${injectedScriptSource()}
      return new (module.exports.InjectedScript())(globalThis, ${JSON.stringify({
        isUnderTest: false,
        sdkLanguage: 'javascript',
        frameSeq: 0,
        testIdAttributeName: 'data-testid',
        stableRafCount: 1,
        browserName: 'webkit',
        shouldPrependErrorPrefix: true,
        isUtilityWorld: false,
        customEngines: [],
      })}); })()`;
    this.keyboard = {
      type: (text) => this.xdotool(['type', '--delay', '15', '--', text]),
      press: (key) => this.xdotool(['key', '--clearmodifiers', KEYS[key] ?? key.replace('Control', 'ctrl')]),
    };
  }

  static async open(inspectorAddress) {
    const inspector = await Inspector.connect(inspectorAddress);
    const windowId = await until(async () => {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quorrel$']);
      return stdout.trim().split('\n')[0];
    }, 'the window on the X display', 60_000);
    const page = new WindowPage(inspector, windowId);
    await until(() => page.evaluate(() => document.readyState === 'complete'), 'the page to load', 60_000);
    return page;
  }

  async xdotool(args) {
    await run('xdotool', args, { timeout: 60_000 });
  }

  /** Evaluates an expression in the page (awaiting a promise) and returns its JSON value. */
  async evaluateExpression(expression) {
    const evaluated = await this.inspector.send('Runtime.evaluate', { expression, returnByValue: false, emulateUserGesture: true });
    let { result } = evaluated;
    if (evaluated.wasThrown) throw new Error(result.description ?? 'the page threw');
    if (result.type === 'object' && result.className === 'Promise') {
      const awaited = await this.inspector.send('Runtime.awaitPromise', { promiseObjectId: result.objectId, returnByValue: true });
      if (awaited.wasThrown) throw new Error(awaited.result.description ?? 'the page threw');
      return awaited.result.value;
    }
    if (result.objectId) {
      const byValue = await this.inspector.send('Runtime.callFunctionOn', {
        objectId: result.objectId,
        functionDeclaration: 'function() { return this; }',
        returnByValue: true,
      });
      result = byValue.result;
    }
    return result.value;
  }

  evaluate(fn, arg) {
    return this.evaluateExpression(`(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`);
  }

  /** Runs `fn(injected, elements, arg)` in the page over the elements `selector` finds now. */
  withElements(selector, fn, arg) {
    return this.evaluateExpression(`(() => {
      const injected = (globalThis.__journeyInjected ??= ${this.injected});
      const elements = injected.querySelectorAll(injected.parseSelector(${JSON.stringify(selector)}), document);
      return (${fn})(injected, elements, ${JSON.stringify(arg ?? null)});
    })()`);
  }

  url() {
    return this.evaluateExpression('location.href');
  }

  async waitForURL(pattern, { timeout = DEFAULT_TIMEOUT_MS } = {}) {
    const re =
      pattern instanceof RegExp
        ? pattern
        : new RegExp(`^${pattern.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*\*/g, '\u0000').replace(/\*/g, '[^/]*').replace(/\u0000/g, '.*')}$`);
    await until(async () => re.test(await this.url()), `the address ${pattern}`, timeout);
  }

  async waitForFunction(fn, arg, { timeout = DEFAULT_TIMEOUT_MS } = {}) {
    return until(() => this.evaluate(fn, arg), 'a condition in the page', timeout);
  }

  /** Locators from the page's root; they read the page only when asked. */
  locator(selector) {
    return new WindowLocator(this, '').locator(selector);
  }
  getByRole(role, options) {
    return new WindowLocator(this, '').getByRole(role, options);
  }
  getByText(text, options) {
    return new WindowLocator(this, '').getByText(text, options);
  }
  getByLabel(text, options) {
    return new WindowLocator(this, '').getByLabel(text, options);
  }
  getByPlaceholder(text, options) {
    return new WindowLocator(this, '').getByPlaceholder(text, options);
  }
  getByTestId(id) {
    return new WindowLocator(this, '').getByTestId(id);
  }

  /** A PNG of the page as the window shows it. */
  async screenshot({ path: file }) {
    const size = await this.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));
    const { dataURL } = await this.inspector.send('Page.snapshotRect', { x: 0, y: 0, ...size, coordinateSystem: 'Viewport' });
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from(dataURL.slice(dataURL.indexOf(',') + 1), 'base64'));
  }

  /** Where the page's top left corner lies on the X screen. */
  async origin() {
    const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', this.windowId]);
    const geometry = Object.fromEntries(stdout.trim().split('\n').map((l) => l.split('=')));
    return { x: Number(geometry.X), y: Number(geometry.Y) };
  }

  close() {
    this.inspector.close();
  }
}

export class WindowLocator {
  constructor(page, selector) {
    this.page = page;
    this.selector = selector;
  }

  chain(part) {
    return new WindowLocator(this.page, this.selector ? `${this.selector} >> ${part}` : part);
  }
  locator(selector) {
    return this.chain(selector);
  }
  getByRole(role, options) {
    return this.chain(roleSelector(role, options));
  }
  getByText(text, { exact } = {}) {
    return this.chain(`internal:text=${textSel(text, exact)}`);
  }
  getByLabel(text, { exact } = {}) {
    return this.chain(`internal:label=${textSel(text, exact)}`);
  }
  getByPlaceholder(text, { exact } = {}) {
    return this.chain(`internal:attr=[placeholder=${attrSel(text, exact)}]`);
  }
  getByTestId(id) {
    return this.chain(`internal:testid=[data-testid=${attrSel(id, true)}]`);
  }
  filter({ hasText, hasNotText, has, hasNot } = {}) {
    let out = this.selector;
    if (hasText !== undefined) out += ` >> internal:has-text=${textSel(hasText, false)}`;
    if (hasNotText !== undefined) out += ` >> internal:has-not-text=${textSel(hasNotText, false)}`;
    if (has) out += ` >> internal:has=${JSON.stringify(has.selector)}`;
    if (hasNot) out += ` >> internal:has-not=${JSON.stringify(hasNot.selector)}`;
    return new WindowLocator(this.page, out);
  }
  and(other) {
    return this.chain(`internal:and=${JSON.stringify(other.selector)}`);
  }
  or(other) {
    return this.chain(`internal:or=${JSON.stringify(other.selector)}`);
  }
  first() {
    return this.chain('nth=0');
  }
  last() {
    return this.chain('nth=-1');
  }
  nth(i) {
    return this.chain(`nth=${i}`);
  }

  /** Runs `fn(injected, element, arg)` on the first element found now; null when there is none. */
  onFirst(fn, arg) {
    return this.page.withElements(
      this.selector,
      `(injected, elements, arg) => elements.length ? (${fn})(injected, elements[0], arg) : null`,
      arg,
    );
  }

  count() {
    return this.page.withElements(this.selector, '(injected, elements) => elements.length');
  }

  async waitFor({ state = 'visible', timeout = DEFAULT_TIMEOUT_MS } = {}) {
    const check = {
      attached: '(injected, els) => els.length > 0',
      detached: '(injected, els) => els.length === 0',
      visible: "(injected, els) => els.some((e) => injected.elementState(e, 'visible', true).matches)",
      hidden: "(injected, els) => !els.some((e) => injected.elementState(e, 'visible', true).matches)",
    }[state];
    await until(() => this.page.withElements(this.selector, check), `${this.selector} to be ${state}`, timeout);
  }

  isVisible() {
    return this.page.withElements(this.selector, "(injected, els) => els.some((e) => injected.elementState(e, 'visible', true).matches)");
  }
  async isDisabled() {
    return (await this.onFirst("(injected, e) => injected.elementState(e, 'disabled').matches")) === true;
  }
  getAttribute(name) {
    return this.onFirst('(injected, e, name) => e.getAttribute(name)', name);
  }
  textContent() {
    return this.onFirst('(injected, e) => e.textContent');
  }
  inputValue() {
    return this.onFirst('(injected, e) => e.value');
  }
  async evaluate(fn, arg) {
    await this.waitFor({ state: 'attached' });
    return this.onFirst(`(injected, e, arg) => (${fn})(e, arg)`, arg);
  }
  evaluateAll(fn, arg) {
    return this.page.withElements(this.selector, `(injected, els, arg) => (${fn})(els, arg)`, arg);
  }

  /**
   * Waits until the element is visible, enabled, still for two frames and
   * the topmost thing at its centre, then returns that point in the page.
   */
  async actionPoint(timeout = DEFAULT_TIMEOUT_MS) {
    return until(
      () =>
        this.onFirst(`async (injected, e) => {
          const target = injected.retarget(e, 'button-link') ?? e;
          if (!injected.elementState(target, 'visible', true).matches) return null;
          if (injected.elementState(target, 'disabled').matches) return null;
          target.scrollIntoView({ block: 'center', inline: 'center' });
          const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
          const box = () => { const r = target.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
          const before = box();
          await frame(); await frame();
          if (box() !== before) return null;
          const r = target.getBoundingClientRect();
          const x = Math.round(r.x + r.width / 2), y = Math.round(r.y + r.height / 2);
          const hit = document.elementFromPoint(x, y);
          if (!hit || !(hit === target || target.contains(hit) || (target.control && hit === target.control) || (hit.control === target))) return null;
          return { x, y };
        }`),
      `${this.selector} to take a click`,
      timeout,
    );
  }

  async click({ button = 'left', timeout } = {}) {
    const point = await this.actionPoint(timeout);
    const origin = await this.page.origin();
    await this.page.xdotool([
      'mousemove', String(origin.x + point.x), String(origin.y + point.y),
      'click', button === 'right' ? '3' : '1',
    ]);
  }

  /** Clicks the field, selects what it holds and types `value` in its place. */
  async fill(value) {
    await this.click();
    await this.page.xdotool(['key', '--clearmodifiers', 'ctrl+a', 'BackSpace']);
    if (value) await this.page.keyboard.type(value);
    await until(async () => (await this.inputValue()) === value, `${this.selector} to hold what was typed`, 10_000);
  }

  async press(key) {
    await this.click();
    await this.page.keyboard.press(key);
  }

  async check() {
    const checked = () => this.onFirst("(injected, e) => injected.elementState(e, 'checked').matches");
    if (await checked()) return;
    await this.click();
    await until(checked, `${this.selector} to be checked`, 10_000);
  }

  /** Chooses an option of a select element (its pop-up is the toolkit's own, outside the page). */
  async selectOption(option) {
    await this.waitFor();
    const wanted = typeof option === 'string' ? { valueOrLabel: option } : option;
    const result = await this.onFirst("(injected, e, wanted) => injected.selectOptions(e, [wanted])", wanted);
    if (!Array.isArray(result)) throw new Error(`cannot choose ${JSON.stringify(option)} in ${this.selector}: ${result}`);
  }

  async scrollIntoViewIfNeeded() {
    await this.onFirst("(injected, e) => { e.scrollIntoView({ block: 'center' }); return true; }");
  }
}
