// The frame's reactions to the back end: theme, deep links, the quit dialog
// and an expired login.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  callBound,
  emitInPage,
  launchBrowser,
  login,
  makeHome,
  newContext,
  openClient,
  screenshot,
  secondLaunch,
  startClient,
  startStandin,
} from './harness.mjs';

describe('the frame', () => {
  let standin;
  let browser;
  let home;
  let client;

  before(async () => {
    standin = await startStandin();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await standin?.stop();
  });
  beforeEach(async () => {
    home = makeHome();
    client = await startClient(home, standin.baseUrl);
  });
  afterEach(async () => {
    await client?.stop();
    home?.remove();
  });

  const signedIn = async (options) => {
    const context = await newContext(browser, options);
    const opened = await openClient(context, client);
    await login(opened.page);
    await opened.page.waitForURL('**/files');
    return { context, ...opened };
  };

  test('the theme follows the system, another page, and the stored preference', async () => {
    const context = await newContext(browser, { colorScheme: 'dark' });
    const { page } = await openClient(context, client);
    const rootClass = () => page.evaluate(() => document.documentElement.className);
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));

    const other = await context.newPage();
    await other.goto(new URL('/login', client.origin).href);
    await other.evaluate(() => localStorage.setItem('theme', 'dark'));
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await other.close();

    assert.equal((await callBound(page, 'setting.SettingService.SetTheme', ['light'])).error, undefined);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));
    assert.match(await rootClass(), /light/);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    await context.close();
  });

  test('a deep link from a second launch navigates the running page', async () => {
    const { context, page } = await signedIn();
    const code = await secondLaunch(home, standin.baseUrl, ['quorrel-desktop://transport?tab=upload']);
    assert.equal(code, 0);
    await page.waitForURL('**/transport?tab=upload');
    assert.equal(await page.locator('.header-title h1').textContent(), '传输任务');
    await context.close();
  });

  test('a deep link sent before the page listens is followed once it does', async () => {
    const code = await secondLaunch(home, standin.baseUrl, ['QUORREL-DESKTOP://instances/12/terminal?x=1']);
    assert.equal(code, 0);
    const { context, page } = await signedIn();
    await page.waitForURL('**/instances/12/terminal?x=1');
    await page.locator('.header-title h1', { hasText: '我的实例' }).waitFor();
    await context.close();
  });

  test('the quit dialog: keep transferring dismisses, confirming quits the client', async () => {
    const { context, page } = await signedIn();
    await emitInPage(page, 'app:quit-confirm-required', { reason: 'other' });
    await page.waitForTimeout(200);
    assert.equal(await page.getByTestId('quit-dialog').count(), 0);

    await emitInPage(page, 'app:quit-confirm-required', { reason: 'transfers' });
    await page.getByTestId('quit-dialog').waitFor();
    await page.getByText('当前有传输中的任务，退出应用后任务将停止，是否继续退出？').waitFor();
    await screenshot(page, 'quit-dialog');
    await page.getByRole('button', { name: '继续传输' }).click();
    await page.getByTestId('quit-dialog').waitFor({ state: 'detached' });

    await emitInPage(page, 'app:quit-confirm-required', { reason: 'transfers' });
    await page.getByRole('button', { name: '确认退出' }).click();
    assert.equal(await client.exited(15_000), 0);
    await context.close();
  });

  test('an expired login logs out once and returns to the login page', async () => {
    const { context, page } = await signedIn();
    assert.equal(await standin.control('expire'), 'ok');
    // The next token-bearing call meets the expiry; the shell logs out and tells the page.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.reload();
    await page.waitForURL('**/login');
    await page.getByText('登录已过期，请重新登录').first().waitFor();
    assert.equal((await callBound(page, 'auth.AuthService.HasSession')).result, false);
    await context.close();
  });
});
