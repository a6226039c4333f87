// The update flow: the first automatic check finds a newer version, the
// package is downloaded and verified by the back end, and the ready toast
// offers it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { emitInPage, launchBrowser, makeHome, missingServices, newContext, openClient, screenshot, startClient, startStandin, startUpdateServer } from './harness.mjs';
import { settled, toast } from './pages.mjs';

describe('the update toast', { skip: missingServices('update.Service', 'setting.SettingService') }, () => {
  let standin;
  let updates;
  let home;
  let client;
  let browser;

  before(async () => {
    standin = await startStandin();
    updates = await startUpdateServer('3.2.0', Buffer.from('#!/bin/sh\nexit 0\n'));
    home = makeHome();
    client = await startClient(home, standin.baseUrl, { ZENTORA_UPDATE_URL: updates.manifestUrl });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await client?.stop();
    await updates?.stop();
    await standin?.stop();
    home?.remove();
  });

  test('the automatic check at start downloads the new version and offers it until closed', async () => {
    const context = await newContext(browser);
    const { page } = await openClient(context, client);
    const ready = toast(page, '新版本准备就绪');
    await ready.waitFor({ timeout: 30_000 });
    await ready.getByText('v3.2.0 已下载').waitFor();
    await ready.getByRole('button', { name: '立即重启' }).waitFor();
    assert.equal(updates.state.downloads, 1);
    await settled(ready);
    await screenshot(page, 'update-toast');
    // It stays until the user closes it: a toast of the usual duration, shown
    // after it, comes and goes while it stays.
    await emitInPage(page, 'auth:expired', { code: 200176, message: '登录已过期' });
    const passing = toast(page, '登录已过期，请重新登录');
    await passing.waitFor();
    await passing.waitFor({ state: 'detached', timeout: 30_000 });
    assert.equal(await ready.count(), 1);
    await ready.getByRole('button', { name: /close/i }).click();
    await ready.waitFor({ state: 'detached' });
    await context.close();
  });
});
