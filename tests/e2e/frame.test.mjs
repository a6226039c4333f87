// The frame's reactions to the back end: theme, deep links, the quit dialog
// and an expired login.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  callBound,
  emitInPage,
  eventually,
  launchBrowser,
  makeHome,
  missingServices,
  newContext,
  openClient,
  screenshot,
  secondLaunch,
  startClient,
  startStandin,
} from './harness.mjs';
import { Frame, LoginPage, quitDialog, settled, signedIn, toast } from './pages.mjs';

/** One stand-in and browser per suite, one fresh client (own home) per test. */
function perTestClient() {
  const env = {};
  before(async () => {
    env.standin = await startStandin();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.standin?.stop();
  });
  beforeEach(async () => {
    env.home = makeHome();
    env.client = await startClient(env.home, env.standin.baseUrl);
  });
  afterEach(async () => {
    await env.client?.stop();
    env.home?.remove();
  });
  return env;
}

describe('the frame before signing in', { skip: missingServices('setting.SettingService', 'app.Service') }, () => {
  const env = perTestClient();

  test('the theme follows the system, another page, and the stored preference', async () => {
    const context = await newContext(env.browser, { colorScheme: 'dark' });
    const { page } = await openClient(context, env.client);
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));

    // Another page of the same origin that does not run the app itself.
    const other = await context.newPage();
    await other.goto(new URL('/favicon.svg', env.client.origin).href);
    await other.evaluate(() => localStorage.setItem('theme', 'dark'));
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await other.close();

    assert.equal((await callBound(page, 'setting.SettingService.SetTheme', ['light'])).error, undefined);
    await page.reload();
    // The page starts dark (the other page stored "dark"); the stored preference
    // is written to local storage first and drawn in the next render, so wait for both.
    await page.waitForFunction(
      () => localStorage.getItem('theme') === 'light' && document.documentElement.classList.contains('light'),
    );
    await context.close();
  });

  test('the quit dialog: other reasons are ignored, keep transferring dismisses, confirming quits the client', async () => {
    const context = await newContext(env.browser);
    const { page } = await openClient(context, env.client);
    await new LoginPage(page).heading.waitFor();
    const dialog = quitDialog(page);
    await emitInPage(page, 'app:quit-confirm-required', { reason: 'other' });
    // A later event that the page has visibly handled: only then count the dialogs.
    await emitInPage(page, 'app:deep-link', 'quorrel-desktop://login?after=other');
    await page.waitForURL('**/login?after=other');
    assert.equal(await dialog.count(), 0);

    await emitInPage(page, 'app:quit-confirm-required', { reason: 'transfers' });
    await dialog.waitFor();
    await dialog.getByText('当前有传输中的任务，退出应用后任务将停止，是否继续退出？').waitFor();
    await settled(dialog);
    await screenshot(page, 'quit-dialog');
    await dialog.getByRole('button', { name: '继续传输' }).click();
    await dialog.waitFor({ state: 'detached' });

    await emitInPage(page, 'app:quit-confirm-required', { reason: 'transfers' });
    await dialog.getByRole('button', { name: '确认退出' }).click();
    assert.equal(await env.client.exited(15_000), 0);
    await context.close();
  });

  test('the login page loads none of the views; every file of the built front end is served with its type and caching', async () => {
    const context = await newContext(env.browser);
    const page = await context.newPage();
    const requested = [];
    page.on('request', (req) => requested.push(new URL(req.url()).pathname));
    await page.goto(env.client.url);
    await new LoginPage(page).heading.waitFor();
    // A round trip to the back end after the page has rendered: any chunk the
    // first render imports has been requested by then.
    await callBound(page, 'auth.AuthService.HasSession');
    const scripts = requested.filter((p) => p.endsWith('.js'));
    assert.ok(scripts.length > 0, 'the page loaded its scripts');
    for (const view of ['SignedInFrame', 'FilesView', 'FilesBody', 'InstancesView', 'SettingsView', 'echarts', 'xterm', 'QuitPrompt']) {
      assert.ok(!scripts.some((p) => p.includes(`/${view}-`)), `${view} loaded on the login page: ${scripts.join(' ')}`);
    }

    const dist = path.resolve(import.meta.dirname, '../../frontend/dist');
    const files = readdirSync(dist, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => path.relative(dist, path.join(e.parentPath, e.name)));
    assert.ok(files.some((f) => f.startsWith('assets/SignedInFrame-') && f.endsWith('.js')));
    const types = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.html': 'text/html' };
    const served = await page.evaluate(
      (paths) =>
        Promise.all(
          paths.map(async (p) => {
            const res = await fetch(`/${p}`, { cache: 'no-store' });
            const body = await res.arrayBuffer();
            return [p, res.status, res.headers.get('content-type'), res.headers.get('cache-control'), body.byteLength];
          }),
        ),
      files,
    );
    for (const [file, status, type, caching, length] of served) {
      assert.equal(status, 200, file);
      assert.equal(length, statSync(path.join(dist, file)).size, file);
      const want = types[path.extname(file)];
      if (want) assert.ok(type?.startsWith(want), `${file}: ${type}`);
      // The bundler's names carry a hash of the content: cached for good.
      if (/^assets\/.+-[\w-]{8}\.(js|css|woff2)$/.test(file)) assert.equal(caching, 'public, max-age=31536000, immutable', file);
    }
    await context.close();
  });

  test('uncaught errors and unhandled rejections of the page reach the application log', async () => {
    const context = await newContext(env.browser);
    const { page } = await openClient(context, env.client);
    await new LoginPage(page).heading.waitFor();
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('e2e-uncaught');
      });
      void Promise.reject(new Error('e2e-rejected'));
    });
    const logs = path.join(env.home.config, 'zentora', 'logs');
    const entries = () =>
      existsSync(logs)
        ? readdirSync(logs)
            .flatMap((f) => readFileSync(path.join(logs, f), 'utf8').split('\n'))
            .filter(Boolean)
            .map((l) => JSON.parse(l))
        : [];
    const found = await eventually(() => {
      const logged = entries().filter((e) => e.source === 'frontend' && e.message.startsWith('frontend_'));
      return logged.length >= 2 ? logged : null;
    }, 'both entries in the log');
    const uncaught = found.find((e) => e.message === 'frontend_uncaught_error');
    const rejected = found.find((e) => e.message === 'frontend_unhandled_rejection');
    assert.equal(uncaught?.level, 'error');
    assert.equal(uncaught.fields.error.message, 'e2e-uncaught');
    assert.equal(rejected?.fields.reason.message, 'e2e-rejected');
    await context.close();
  });
});

describe('the signed-in frame', { skip: missingServices('auth.AuthService', 'setting.SettingService') }, () => {
  const env = perTestClient();

  const signIn = async () => {
    const context = await newContext(env.browser);
    // The page's bound calls not yet answered, counted from its first request.
    const pending = new Set();
    context.on('request', (r) => r.url().endsWith('/__runtime/call') && pending.add(r));
    for (const end of ['requestfinished', 'requestfailed']) context.on(end, (r) => pending.delete(r));
    return { context, pending, ...(await signedIn(context, env.client)) };
  };

  test('a deep link from a second launch navigates the running page', async () => {
    const { context, page, frame } = await signIn();
    const code = await secondLaunch(env.home, env.standin.baseUrl, ['quorrel-desktop://transport?tab=upload']);
    assert.equal(code, 0);
    await page.waitForURL('**/transport?tab=upload');
    await frame.heading('传输任务').waitFor();
    await context.close();
  });

  test('a deep link given at start is followed once the page has a router', async () => {
    // Sign in once, then start the client again in the same home with the link.
    const first = await signIn();
    await first.context.close();
    await env.client.stop();
    env.client = await startClient(env.home, env.standin.baseUrl, {}, ['QUORREL-DESKTOP://instances/12/terminal?x=1']);
    const context = await newContext(env.browser);
    const { page } = await openClient(context, env.client);
    await page.waitForURL('**/instances/12/terminal?x=1');
    await new Frame(page).heading('我的实例').waitFor();
    await context.close();
  });

  test('side-bar navigation focuses the new heading and keeps the files and instance views mounted', async () => {
    const { context, page, frame } = await signIn();
    // Mark the mounted views' elements; a remount would lose the mark.
    const mark = (view) =>
      page.evaluate((v) => {
        document.querySelector(`[data-view="${v}"]`).dataset.mark = 'kept';
      }, view);
    const marked = (view) => page.evaluate((v) => document.querySelector(`[data-view="${v}"]`)?.dataset.mark ?? null, view);
    await mark('/files');

    await frame.sidebar.getByRole('link', { name: '我的实例' }).click();
    await frame.heading('我的实例').waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === '我的实例');
    await page.locator('[data-view="/instances"]').getByRole('button', { name: '租用实例' }).waitFor();
    await mark('/instances');

    await frame.sidebar.getByRole('link', { name: '传输任务' }).click();
    await frame.heading('传输任务').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1' && document.activeElement.textContent === '传输任务');

    await frame.sidebar.getByRole('link', { name: '我的文件' }).click();
    await frame.heading('我的文件').waitFor();
    assert.equal(await marked('/files'), 'kept');
    assert.equal(await marked('/instances'), 'kept');
    assert.equal(await page.locator('[data-view="/instances"]').isHidden(), true);
    await context.close();
  });

  // What meets the expired login: the profile read of a reloaded page once
  // every token has expired, or one call of the instance service to the main
  // API or to the monitor API that the service answers with 176 while the
  // page's own calls still go through.
  const instanceCall = (api, method, path, name, args) => async (page) => {
    assert.equal(await env.standin.control(`expire-once ${api} ${method} ${path}`), 'ok');
    const reply = await callBound(page, `instance.InstanceService.${name}`, args);
    assert.equal(JSON.parse(reply.error).code, 200176);
  };
  const expiryTriggers = [
    {
      name: 'a page reload',
      meet: async (page, pending) => {
        // Only the reloaded page may meet the expiry: a start-up call of the
        // signed-in page answered after it would show the message on the page
        // the reload then replaces. From here until the reload asks for its
        // document the old page's calls are refused, and those already sent are
        // waited for.
        let reloading = false;
        page.on('request', (r) => r.isNavigationRequest() && (reloading = true));
        await page.route('**/__runtime/call', (route) => (reloading ? route.continue() : route.abort()));
        await eventually(() => pending.size === 0, () => `the signed-in page's calls to be answered (${pending.size} left)`);
        assert.equal(await env.standin.control('expire'), 'ok');
        await page.reload();
      },
    },
    {
      name: 'an instance list call',
      meet: instanceCall('main', 'GET', '/nodes', 'ListInstances', [{ page: 1, perPage: 20, keywords: '', statuses: '' }]),
    },
    {
      name: 'an instance operation',
      meet: instanceCall('main', 'GET', '/node', 'ExecuteOperation', [9006, { action: 'clone' }]),
    },
    { name: 'an instance monitor call', meet: instanceCall('monitor', 'GET', '/mon/node', 'GetMonitor', ['ins-demo01']) },
  ];

  for (const trigger of expiryTriggers) {
    test(`an expired login met by ${trigger.name} logs out and returns to the login page with one message`, async () => {
      const { context, page, pending } = await signIn();
      // The call meets the expiry; the shell logs out and tells the page.
      await trigger.meet(page, pending);
      await page.waitForURL('**/login');
      const expired = toast(page, '登录已过期，请重新登录', 'error');
      await expired.first().waitFor();
      // A later event that the page has visibly handled; only then count the toasts.
      await emitInPage(page, 'app:quit-confirm-required', { reason: 'transfers' });
      await quitDialog(page).waitFor();
      assert.equal(await expired.count(), 1);
      assert.equal((await callBound(page, 'auth.AuthService.HasSession')).result, false);
      await context.close();
    });
  }
});
