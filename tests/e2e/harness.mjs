// Shared pieces of the Playwright suites: the stand-in service, the client in
// browser mode, and Chromium (Debian's, never a downloaded one) that may talk
// to loopback only.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, afterEach, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

export const QUORREL_BIN = process.env.QUORREL_BIN ?? '';
export const STANDIN_BIN = process.env.QUORREL_STANDIN ?? '';
export const ARTIFACTS = process.env.QUORREL_E2E_ARTIFACTS ?? path.join(tmpdir(), 'quorrel-e2e-artifacts');
const CHROMIUM = process.env.QUORREL_CHROMIUM ?? '/usr/bin/chromium';

export const DEMO = { mobile: '13800000000', email: 'demo@quorrel.test', password: 'demo-password', userId: 10001 };

const START_TIMEOUT_MS = 20_000;

/** The services the client binds, from its registry listing. */
export function boundServices() {
  if (!QUORREL_BIN) return new Set();
  const listing = JSON.parse(execFileSync(QUORREL_BIN, ['--list-methods'], { encoding: 'utf8', timeout: 30_000 }));
  return new Set(listing.methods.map((m) => m.service));
}

/** A reason to skip a suite when the client does not bind every service it needs yet, else false. */
export function missingServices(...needed) {
  const bound = boundServices();
  const missing = needed.filter((s) => !bound.has(s));
  if (missing.length === 0) return false;
  const reason = `the client does not bind ${missing.join(', ')} yet`;
  // In CI a suite that cannot run is a failure, never a silent pass.
  if (process.env.CI === 'true') throw new Error(`required in CI: ${reason}`);
  return reason;
}

/** Resolves with the first stdout line that starts with `prefix` (the rest of it), or fails on exit or time-out. */
function waitForLine(proc, prefix, what) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} did not start within ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
    const onExit = (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code} before it was ready`));
    };
    proc.once('exit', onExit);
    lines.on('line', (line) => {
      if (!line.startsWith(prefix)) return;
      clearTimeout(timer);
      proc.off('exit', onExit);
      resolve(line.slice(prefix.length).trim());
    });
  });
}

function exited(proc, timeoutMs) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), timeoutMs);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

async function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill('SIGTERM');
  if ((await exited(proc, 5000)) === null && proc.exitCode === null) {
    proc.kill('SIGKILL');
    await exited(proc, 5000);
  }
}

/** The stand-in service seeded with the demo account; `control` sends it one command. */
export async function startStandin() {
  if (!STANDIN_BIN) throw new Error('QUORREL_STANDIN is not set');
  const proc = spawn(STANDIN_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const baseUrl = await waitForLine(proc, 'standin-base-url:', 'the stand-in');
  const replies = readline.createInterface({ input: proc.stdout });
  const pending = [];
  replies.on('line', (line) => pending.shift()?.(line));
  return {
    baseUrl,
    control(command) {
      return new Promise((resolve) => {
        pending.push(resolve);
        proc.stdin.write(`${command}\n`);
      });
    },
    async stop() {
      proc.stdin.end();
      if ((await exited(proc, 5000)) === null) await stopProcess(proc);
    },
  };
}

/** A fresh home for one client: its own configuration and runtime folders. */
export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), 'quorrel-e2e-'));
  const dirs = { root, home: path.join(root, 'home'), config: path.join(root, 'config'), runtime: path.join(root, 'run') };
  for (const d of [dirs.home, dirs.config, dirs.runtime]) mkdirSync(d, { recursive: true, mode: 0o700 });
  return { ...dirs, remove: () => rmSync(root, { recursive: true, force: true }) };
}

function clientEnv(home, standinUrl, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: home.home,
    XDG_CONFIG_HOME: home.config,
    XDG_RUNTIME_DIR: home.runtime,
    LANG: 'C.UTF-8',
    ZENTORA_BROWSER_MODE: '1',
    QUORREL_BASE_URL: standinUrl,
    ZENTORA_UPDATE_URL: extra.ZENTORA_UPDATE_URL ?? 'http://127.0.0.1:9/zentora/v3/update.json',
    ZENTORA_SENTRY_ENABLED: '0',
    ZENTORA_MCP_DISABLED: '1',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
}

/** The client in browser mode; `url` is its start address (with the launch secret). */
export async function startClient(home, standinUrl, extra = {}, args = []) {
  if (!QUORREL_BIN) throw new Error('QUORREL_BIN is not set');
  return startClientAt(QUORREL_BIN, home, standinUrl, extra, args);
}

/** The client executable at `bin` (an installed copy, say) in browser mode. */
export async function startClientAt(bin, home, standinUrl, extra = {}, args = []) {
  const proc = spawn(bin, args, { env: clientEnv(home, standinUrl, extra), stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await waitForLine(proc, 'zentora-browser-url:', 'the client');
  return {
    url,
    origin: new URL(url).origin,
    proc,
    exited: (timeoutMs = 10_000) => exited(proc, timeoutMs),
    stop: () => stopProcess(proc),
  };
}

/** A second launch of the client with `args`; resolves with its exit status. */
export async function secondLaunch(home, standinUrl, args) {
  const proc = spawn(QUORREL_BIN, args, { env: clientEnv(home, standinUrl), stdio: ['ignore', 'ignore', 'inherit'] });
  const code = await exited(proc, 20_000);
  if (code === null) await stopProcess(proc);
  return code;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/** A browser context that can reach loopback only; everything else is aborted. */
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 720 }, locale: 'zh-CN', ...options });
  await context.route(
    (url) => !['127.0.0.1', 'localhost'].includes(url.hostname),
    (route) => route.abort(),
  );
  return context;
}

/** Opens the client's start address and waits until the page has reported that it listens. */
export async function openClient(context, client) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  await page.goto(client.url);
  return { page, errors };
}

/**
 * Resolves with the first truthy value of `check`, asked again every 50 ms;
 * fails after `timeoutMs`, naming `what` (a text, or a function giving the
 * text then, so the failure can say what was last seen). For conditions
 * outside the page (files, the back end) that Playwright cannot wait on
 * itself.
 */
export async function eventually(check, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

export async function login(page, identifier = DEMO.mobile, password = DEMO.password) {
  await page.getByPlaceholder('请输入账号').fill(identifier);
  await page.getByPlaceholder('请输入密码').fill(password);
  await page.getByRole('button', { name: '登录', exact: true }).click();
}

function fnv1a32(text) {
  let h = 2166136261;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h >>> 0;
}

/** Calls a bound method from inside the page, as the front end does. */
export async function callBound(page, name, args = []) {
  const methodId = fnv1a32(`zentora/services/${name}`);
  return page.evaluate(
    async ({ methodId, args }) => {
      const res = await fetch('/__runtime/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ callId: `e2e-${Math.random()}`, methodId, args }),
      });
      return res.json();
    },
    { methodId, args },
  );
}

/** Delivers an event to the page the way the window shell does. */
export async function emitInPage(page, name, payload) {
  await page.evaluate(({ name, payload }) => window.__zentoraEmit(name, payload), { name, payload });
}

/**
 * A loopback update server: its manifest offers `version` with the package
 * bytes `pkg` under `name` for linux-amd64; counts the package downloads.
 */
export async function startUpdateServer(version, pkg, name = `quorrel-${version}.run`) {
  const state = { downloads: 0 };
  const server = http.createServer((req, res) => {
    const { port } = server.address();
    if (req.url === '/zentora/v3/update.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          version,
          release_date: '2026-12-01',
          release_notes: '修复若干问题',
          mandatory: false,
          platforms: {
            'linux-amd64': {
              url: `http://127.0.0.1:${port}/${name}`,
              size: pkg.length,
              checksum: `sha256:${createHash('sha256').update(pkg).digest('hex')}`,
            },
          },
        }),
      );
      return;
    }
    if (req.url === `/${name}`) {
      state.downloads++;
      res.setHeader('Content-Length', pkg.length);
      res.end(pkg);
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    manifestUrl: `http://127.0.0.1:${server.address().port}/zentora/v3/update.json`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * The set-up most suites repeat: the stand-in, a fresh home (configuration
 * folder included), the client in browser mode started in it with `clientEnv`
 * added to its environment, and Chromium. `stop` ends them in reverse order.
 */
export async function startWorld({ clientEnv = {}, clientArgs = [] } = {}) {
  const world = {};
  world.stop = async () => {
    await world.browser?.close();
    await world.client?.stop();
    await world.standin?.stop();
    world.home?.remove();
  };
  try {
    world.standin = await startStandin();
    world.home = makeHome();
    world.client = await startClient(world.home, world.standin.baseUrl, clientEnv, clientArgs);
    world.browser = await launchBrowser();
  } catch (err) {
    await world.stop();
    throw err;
  }
  return world;
}

/**
 * Points the demo instance `node` of the stand-in at a real loopback sshd
 * (started once); resolves with its port, host key, home folder and test
 * login, or with `{ unavailable }` where this machine cannot run sshd.
 */
export async function instanceSshd(standin, node) {
  const reply = await standin.control(`instance-sshd ${node}`);
  if (!reply.startsWith('ok ')) return { unavailable: reply };
  const [, port, keyType, keyBase64, ...home] = reply.split(' ');
  // The stand-in's sshd lets this user in with this password.
  return { port: Number(port), keyType, keyBase64, home: home.join(' '), user: 'alice', password: 'secret pw' };
}

async function freeLoopbackPort() {
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

/**
 * A real moto_server on a loopback port holding `objects` ({ "bucket/key":
 * Buffer }) with their buckets, or null when moto_server is not installed.
 */
export async function startMotoServer(objects) {
  try {
    execFileSync('which', ['moto_server'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  // Port 0: the server takes a free port itself and names it on its error
  // output once it listens, so no other process can take it in between.
  const proc = spawn('moto_server', ['-H', '127.0.0.1', '-p', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (text) => {
    if (output.length < 65536) output += text;
  });
  const server = { endpoint: '', stop: () => stopProcess(proc) };
  try {
    await eventually(() => {
      if (proc.exitCode !== null) throw new Error(`moto_server exited before it listened: ${output}`);
      const m = output.match(/Running on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) server.endpoint = `http://127.0.0.1:${m[1]}`;
      return m !== null;
    }, 'moto_server to listen', 30_000);
    const { endpoint } = server;
    const put = async (path, body) => {
      const res = await fetch(`${endpoint}/${path}`, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body });
      if (res.status !== 200) throw new Error(`moto_server refused PUT /${path} with ${res.status}`);
    };
    for (const bucket of new Set(Object.keys(objects).map((k) => k.split('/')[0]))) await put(bucket, undefined);
    for (const [key, body] of Object.entries(objects)) await put(key, body);
  } catch (err) {
    await server.stop();
    throw err;
  }
  return server;
}

/**
 * The client in its real window on the X display this process has (run it
 * under tests/shell/run_in_xvfb.sh). WebKitGTK offers the window's page to a
 * remote inspector on `inspectorAddress`, through which a driver reads it.
 */
export async function startWindowClient(home, standinUrl, extra = {}) {
  if (!QUORREL_BIN) throw new Error('QUORREL_BIN is not set');
  if (!process.env.DISPLAY) throw new Error('no X display: run under tests/shell/run_in_xvfb.sh');
  const inspectorAddress = `127.0.0.1:${await freeLoopbackPort()}`;
  const display = {};
  for (const name of ['DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS']) {
    if (process.env[name]) display[name] = process.env[name];
  }
  const env = clientEnv(home, standinUrl, {
    ...display,
    ZENTORA_BROWSER_MODE: '0',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    WEBKIT_INSPECTOR_HTTP_SERVER: inspectorAddress,
    ...extra,
  });
  const proc = spawn(QUORREL_BIN, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  return {
    proc,
    inspectorAddress,
    exited: (timeoutMs = 10_000) => exited(proc, timeoutMs),
    stop: () => stopProcess(proc),
  };
}

/**
 * A fresh stand-in (its own demo account), home and client per test, one
 * browser per suite: call it inside a describe. `prepare(env)` runs once the
 * stand-in is up and before the client starts; when it returns false, no
 * client starts for that test.
 */
export function perTestAccount({ prepare } = {}) {
  const env = {};
  before(async () => {
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
  });
  beforeEach(async () => {
    env.standin = await startStandin();
    if (prepare && (await prepare(env)) === false) return;
    env.home = makeHome();
    env.client = await startClient(env.home, env.standin.baseUrl);
  });
  afterEach(async () => {
    await env.client?.stop();
    env.home?.remove();
    await env.standin?.stop();
    env.client = env.home = undefined;
  });
  return env;
}

/** The JSON body of the stand-in's latest request to a path, or null. */
export async function lastBody(standin, method, path) {
  const line = await standin.control(`last-body ${method} ${path}`);
  return line === 'none' ? null : JSON.parse(line);
}
