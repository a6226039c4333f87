// The login page, the demo account's login and the frame's menus, against the
// real back end in browser mode and the stand-in service.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  callBound,
  DEMO,
  launchBrowser,
  missingServices,
  login,
  makeHome,
  newContext,
  openClient,
  screenshot,
  startClient,
  startStandin,
} from './harness.mjs';

describe('login and the signed-in frame', { skip: missingServices('auth.AuthService', 'setting.SettingService', 'domain.DomainService', 'wallet.WalletService') }, () => {
  let standin;
  let home;
  let client;
  let browser;

  before(async () => {
    standin = await startStandin();
    home = makeHome();
    client = await startClient(home, standin.baseUrl);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await client?.stop();
    await standin?.stop();
    home?.remove();
  });

  test('the login page in light and dark, with its texts and version', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const context = await newContext(browser, { colorScheme });
      const { page, errors } = await openClient(context, client);
      await page.waitForURL('**/login');
      await page.getByText('登录你的工作空间').waitFor();
      assert.equal(await page.evaluate((scheme) => document.documentElement.classList.contains(scheme), colorScheme), true);
      assert.equal(await page.title(), 'Quorrel');
      await page.getByText('Quorrel · 让计算更简单 v3.1.2').waitFor();
      await screenshot(page, `login-${colorScheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('empty fields are refused under the fields, and a wrong password shows the service message', async () => {
    const context = await newContext(browser);
    const { page } = await openClient(context, client);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByText('请输入账号', { exact: true }).last().waitFor();
    assert.equal(await page.locator('.field-error').count(), 2);
    await page.getByPlaceholder('请输入账号').fill('x');
    await page.waitForFunction(() => document.querySelectorAll('.field-error').length === 1);
    await login(page, DEMO.mobile, 'wrong-password');
    await page.locator('[data-sonner-toast][data-type="error"]').waitFor();
    assert.match(page.url(), /\/login$/);
    assert.equal(await page.getByPlaceholder('请输入账号').inputValue(), DEMO.mobile);
    await context.close();
  });

  test('the remembered name is kept while the box is ticked and removed when unticked', async () => {
    const context = await newContext(browser);
    const { page } = await openClient(context, client);
    await page.getByLabel('记住用户名').check();
    await page.getByPlaceholder('请输入账号').fill('alice');
    assert.equal(await page.evaluate(() => localStorage.getItem('zentora:remembered-identifier')), 'alice');
    await page.reload();
    assert.equal(await page.getByPlaceholder('请输入账号').inputValue(), 'alice');
    assert.equal(await page.getByLabel('记住用户名').isChecked(), true);
    await page.getByLabel('记住用户名').uncheck();
    assert.equal(await page.evaluate(() => localStorage.getItem('zentora:remembered-identifier')), null);
    await context.close();
  });

  test('the demo account logs in, reaches the files route and gets its scope menus and wallet', async () => {
    const context = await newContext(browser);
    const { page, errors } = await openClient(context, client);
    await login(page);
    await page.waitForURL('**/files');
    await page.getByText('登录成功').waitFor();
    await page.getByTestId('scope-menu').waitFor();
    await page.getByTestId('account-menu').getByText(/\S/).first().waitFor();

    const profile = (await callBound(page, 'auth.AuthService.GetUserInfo')).result;
    const selection = async () => (await callBound(page, 'setting.SettingService.GetSelection')).result;
    await page.waitForFunction(async () => true);
    for (let i = 0; i < 50 && !(await selection()).hasSelection; i++) await page.waitForTimeout(100);
    const stored = await selection();
    assert.equal(stored.hasSelection, true);
    assert.equal(stored.scopeType, 'personal');
    const personalRegions = profile.domainServicesVolume.map((r) => r.domain).filter((d) => d !== 1);
    assert.ok(personalRegions.includes(stored.domain), `selected region ${stored.domain} is one of ${personalRegions}`);
    assert.notEqual(stored.line, '');

    await page.getByTestId('scope-menu').click();
    const menu = page.getByRole('menu');
    await menu.getByText('团队').waitFor();
    await menu.getByText('课程').waitFor();
    assert.ok((await menu.getByRole('menuitem').count()) >= 3);
    await screenshot(page, 'frame-scope-menu');
    await page.keyboard.press('Escape');

    await page.getByTestId('region-menu').click();
    await page.getByRole('menu').getByText('未开通').first().waitFor();
    await page.keyboard.press('Escape');

    await page.getByTestId('wallet-balance').filter({ hasText: /^¥\d/ }).waitFor();
    assert.deepEqual(errors, []);

    await page.getByTestId('account-menu').click();
    await page.getByRole('menuitem', { name: '退出登录' }).click();
    await page.waitForURL('**/login');
    assert.equal((await callBound(page, 'auth.AuthService.HasSession')).result, false);
    await context.close();
  });

  test('a team chosen in the scope menu is stored as the selection', async () => {
    const context = await newContext(browser);
    const { page } = await openClient(context, client);
    await login(page);
    await page.waitForURL('**/files');
    const profile = (await callBound(page, 'auth.AuthService.GetUserInfo')).result;
    const team = profile.teamSelectors[0];
    await page.getByTestId('scope-menu').click();
    await page.getByRole('menuitem', { name: team.name }).click();
    await page.getByTestId('scope-menu').filter({ hasText: team.name }).waitFor();
    const stored = (await callBound(page, 'setting.SettingService.GetSelection')).result;
    assert.equal(stored.scopeType, 'team');
    assert.equal(stored.teamId, team.groupId);
    await page.getByTestId('account-menu').click();
    await page.getByRole('menuitem', { name: '退出登录' }).click();
    await page.waitForURL('**/login');
    await context.close();
  });

  test('opening a region from the region menu selects it on its best line', async () => {
    const context = await newContext(browser);
    const { page } = await openClient(context, client);
    await login(page);
    await page.waitForURL('**/files');
    const before = (await callBound(page, 'auth.AuthService.GetUserInfo')).result;
    const pending = before.registerableDomains.find(
      (d) => d !== 1 && !before.domainServicesVolume.some((r) => r.domain === d),
    );
    // The personal space (an earlier test may have left a team selected).
    await page.getByTestId('scope-menu').click();
    await page.getByRole('menuitem', { name: '个人' }).click();
    await page.getByTestId('scope-menu').filter({ hasText: '个人' }).waitFor();
    await page.getByTestId('region-menu').click();
    await page.getByRole('menuitem').filter({ hasText: '未开通' }).first().click();
    const dialog = page.getByTestId('region-dialog');
    await dialog.getByText('开通区域').waitFor();
    await dialog.getByRole('button', { name: '确认开通' }).click();
    await page.getByText('区域开通成功').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const stored = (await callBound(page, 'setting.SettingService.GetSelection')).result;
    assert.equal(stored.domain, pending);
    assert.equal(stored.scopeType, 'personal');
    assert.notEqual(stored.line, '');
    await page.getByTestId('account-menu').click();
    await page.getByRole('menuitem', { name: '退出登录' }).click();
    await page.waitForURL('**/login');
    await context.close();
  });
});
