// The login page, the demo account's login and the frame's menus, against the
// real back end in browser mode and the stand-in service.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  callBound,
  DEMO,
  eventually,
  launchBrowser,
  missingServices,
  makeHome,
  newContext,
  openClient,
  screenshot,
  startClient,
  startStandin,
} from './harness.mjs';
import { LoginPage, regionDialog, signedIn, toast } from './pages.mjs';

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
      await new LoginPage(page).heading.waitFor();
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
    const form = new LoginPage(page);
    await form.submit.click();
    await form.fieldErrors.getByText('请输入账号', { exact: true }).waitFor();
    assert.equal(await form.fieldErrors.count(), 2);
    await form.identifier.fill('x');
    await form.fieldErrors.getByText('请输入账号', { exact: true }).waitFor({ state: 'detached' });
    assert.equal(await form.fieldErrors.count(), 1);
    await form.signIn(DEMO.mobile, 'wrong-password');
    await toast(page, null, 'error').first().waitFor();
    assert.match(page.url(), /\/login$/);
    assert.equal(await form.identifier.inputValue(), DEMO.mobile);
    await context.close();
  });

  test('the remembered name is kept while the box is ticked and removed when unticked', async () => {
    const context = await newContext(browser);
    const { page } = await openClient(context, client);
    const form = new LoginPage(page);
    await form.remember.check();
    await form.identifier.fill('alice');
    assert.equal(await page.evaluate(() => localStorage.getItem('zentora:remembered-identifier')), 'alice');
    await page.reload();
    assert.equal(await form.identifier.inputValue(), 'alice');
    assert.equal(await form.remember.isChecked(), true);
    await form.remember.uncheck();
    assert.equal(await page.evaluate(() => localStorage.getItem('zentora:remembered-identifier')), null);
    await context.close();
  });

  test('the demo account logs in, reaches the files route and gets its scope menus and wallet', async () => {
    const context = await newContext(browser);
    const { page, errors, frame } = await signedIn(context, client);
    await toast(page, '登录成功').waitFor();
    await frame.scopeMenu.waitFor();
    await frame.accountMenu.waitFor();

    const profile = (await callBound(page, 'auth.AuthService.GetUserInfo')).result;
    const selection = async () => (await callBound(page, 'setting.SettingService.GetSelection')).result;
    const stored = await eventually(async () => {
      const s = await selection();
      return s.hasSelection ? s : null;
    }, 'the stored selection');
    assert.equal(stored.hasSelection, true);
    assert.equal(stored.scopeType, 'personal');
    const personalRegions = profile.domainServicesVolume.map((r) => r.domain).filter((d) => d !== 1);
    assert.ok(personalRegions.includes(stored.domain), `selected region ${stored.domain} is one of ${personalRegions}`);
    assert.notEqual(stored.line, '');

    await frame.scopeMenu.click();
    const menu = frame.menu;
    await menu.getByText('团队').waitFor();
    await menu.getByText('课程').waitFor();
    assert.ok((await menu.getByRole('menuitem').count()) >= 3);
    await screenshot(page, 'frame-scope-menu');
    await page.keyboard.press('Escape');

    await frame.regionMenu.click();
    await frame.menu.getByText('未开通').first().waitFor();
    await page.keyboard.press('Escape');

    await frame.balance.waitFor();
    assert.deepEqual(errors, []);

    await frame.logout();
    assert.equal((await callBound(page, 'auth.AuthService.HasSession')).result, false);
    await context.close();
  });

  test('a team chosen in the scope menu is stored as the selection', async () => {
    const context = await newContext(browser);
    const { page, frame } = await signedIn(context, client);
    const profile = (await callBound(page, 'auth.AuthService.GetUserInfo')).result;
    const team = profile.teamSelectors[0];
    await frame.chooseScope(team.name);
    const stored = (await callBound(page, 'setting.SettingService.GetSelection')).result;
    assert.equal(stored.scopeType, 'team');
    assert.equal(stored.teamId, team.groupId);
    await frame.logout();
    await context.close();
  });

  test('opening a region from the region menu selects it on its best line', async () => {
    const context = await newContext(browser);
    const { page, frame } = await signedIn(context, client);
    const before = (await callBound(page, 'auth.AuthService.GetUserInfo')).result;
    const pending = before.registerableDomains.find(
      (d) => d !== 1 && !before.domainServicesVolume.some((r) => r.domain === d),
    );
    // The personal space (an earlier test may have left a team selected).
    await frame.chooseScope('个人');
    await frame.regionMenu.click();
    await frame.menu.getByRole('menuitem').filter({ hasText: '未开通' }).first().click();
    const dialog = regionDialog(page);
    await dialog.waitFor();
    await dialog.getByRole('button', { name: '确认开通' }).click();
    await toast(page, '区域开通成功').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const stored = (await callBound(page, 'setting.SettingService.GetSelection')).result;
    assert.equal(stored.domain, pending);
    assert.equal(stored.scopeType, 'personal');
    assert.notEqual(stored.line, '');
    await frame.logout();
    await context.close();
  });
});
