// The settings view against the real client: every preference survives a
// restart, logs are exported, feedback with a screenshot reaches the
// error-report stand-in, and the tool server can be switched off and on.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  callBound,
  eventually,
  launchBrowser,
  makeHome,
  missingServices,
  newContext,
  screenshot,
  startClient,
  startStandin,
} from './harness.mjs';
import { answerDialogs, FeedbackDialog, openSignedIn, SettingsPage, settled, signedIn, toast } from './pages.mjs';

// A 1 × 1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

describe('the settings view', { skip: missingServices('setting.SettingService', 'logging.LogService', 'feedback.Service') }, () => {
  let standin;
  let home;
  let client;
  let browser;
  let errorsDsn;
  const env = () => ({ ZENTORA_SENTRY_DSN: errorsDsn, ZENTORA_SENTRY_ENABLED: '0' });

  before(async () => {
    standin = await startStandin();
    errorsDsn = await standin.control('errors-dsn');
    home = makeHome();
    client = await startClient(home, standin.baseUrl, env());
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await client?.stop();
    await standin?.stop();
    home?.remove();
  });

  test('every preference survives a restart of the client', async () => {
    const downloads = path.join(home.home, 'Quorrel 下载');
    mkdirSync(downloads, { recursive: true });
    let context = await newContext(browser);
    let { page, frame } = await signedIn(context, client);
    let settings = new SettingsPage(page);
    await settings.open(frame);

    await settings.theme.selectOption({ label: '深色' });
    await page.locator('html.dark').waitFor({ state: 'attached' });
    await answerDialogs(page, [{ paths: [downloads] }]);
    await settings.pickDownloadDir.click();
    await eventually(async () => (await settings.downloadDir.inputValue()) === downloads, 'the new download folder');
    await settings.concurrency.selectOption({ label: '2 个任务' });
    // Automatic resumption starts on; host-key trust is flipped from whatever it starts as.
    assert.equal(await settings.autoResume.getAttribute('aria-checked'), 'true');
    const trust = (await settings.autoTrust.getAttribute('aria-checked')) === 'true' ? 'false' : 'true';
    await settings.autoResume.click();
    await settings.autoTrust.click();
    await settings.unlockDeveloperMode();
    await settings.developerBanner.waitFor();
    await toast(page, '开发者模式已启用', 'success').first().waitFor();
    await eventually(async () => (await settings.autoResume.getAttribute('aria-checked')) === 'false', 'auto-resume off');
    await eventually(async () => (await settings.autoTrust.getAttribute('aria-checked')) === trust, 'host-key trust flipped');
    await context.close();

    await client.stop();
    client = await startClient(home, standin.baseUrl, env());
    context = await newContext(browser);
    ({ page, frame } = await openSignedIn(context, client));
    settings = new SettingsPage(page);
    await settings.open(frame);
    await page.locator('html.dark').waitFor({ state: 'attached' });
    assert.equal(await settings.theme.inputValue(), 'dark');
    assert.equal(await settings.downloadDir.inputValue(), downloads);
    assert.equal(await settings.concurrency.inputValue(), '2');
    assert.equal(await settings.autoResume.getAttribute('aria-checked'), 'false');
    assert.equal(await settings.autoTrust.getAttribute('aria-checked'), trust);
    await settings.developerBanner.waitFor();

    // Developer mode off again from its banner.
    await page.getByRole('status').filter({ hasText: '开发者模式已启用（更新渠道：测试）' }).getByRole('button', { name: '关闭' }).click();
    await toast(page, '开发者模式已关闭', 'success').waitFor();
    await settings.developerBanner.waitFor({ state: 'detached' });
    await context.close();
  });

  test('logs are exported into the download folder and offered for showing', async () => {
    // A quiet day writes no log of its own; an earlier day's file is exported then.
    const logs = path.join(home.config, 'zentora', 'logs');
    mkdirSync(logs, { recursive: true });
    writeFileSync(path.join(logs, 'app-20261201.log'), '{"level":"error","msg":"earlier"}\n');
    const context = await newContext(browser);
    const { page, frame } = await openSignedIn(context, client);
    const settings = new SettingsPage(page);
    await settings.open(frame);
    const folder = await settings.downloadDir.inputValue();
    await settings.exportLogs.click();
    const done = toast(page, '日志导出成功', 'success');
    await done.waitFor();
    await done.getByRole('button', { name: '查看' }).waitFor();
    const archives = readdirSync(folder || path.join(home.home, 'Downloads')).filter((f) => /^zentora-logs-\d{8}-\d{6}\.zip$/.test(f));
    assert.equal(archives.length, 1, `archives in ${folder}: ${archives.join(', ')}`);
    await context.close();
  });

  test('feedback with a picked screenshot reaches the error-report stand-in', async () => {
    const shot = path.join(home.root, 'screen-1.png');
    writeFileSync(shot, PNG);
    const context = await newContext(browser);
    const { page, frame } = await openSignedIn(context, client);
    const settings = new SettingsPage(page);
    await settings.open(frame);
    await settings.feedback.click();
    const dialog = new FeedbackDialog(page);
    await dialog.dialog.waitFor();
    assert.equal(await dialog.submit.isDisabled(), true);
    await answerDialogs(page, [{ paths: [shot] }]);
    await dialog.screenshots.click();
    await dialog.remove('screen-1.png').waitFor();
    await dialog.description.fill('  上传到一半停住了  ');
    await dialog.includeLogs.uncheck();
    await settled(dialog.dialog);
    await screenshot(page, 'settings-feedback');
    await dialog.submit.click();
    await toast(page, '反馈已提交，感谢反馈', 'success').waitFor({ timeout: 20_000 });
    await dialog.dialog.waitFor({ state: 'detached' });
    const received = await eventually(async () => {
      const events = JSON.parse(await standin.control('feedback'));
      return events.length > 0 ? events : null;
    }, 'the feedback event');
    assert.deepEqual(received, [{ description: '上传到一半停住了', screenshots: ['screen-1.png'] }]);
    await context.close();
  });

  test('a path the user never picked is not read as a screenshot', async () => {
    const context = await newContext(browser);
    const { page } = await openSignedIn(context, client);
    const secret = path.join(home.root, 'never-picked.png');
    writeFileSync(secret, PNG);
    const reply = await callBound(page, 'feedback.Service.LoadScreenshot', [secret]);
    assert.deepEqual(reply, { error: '请通过选择或拖入添加截图' });
    await context.close();
  });

  test('screenshots of the view in light and dark', async () => {
    for (const theme of ['light', 'dark']) {
      const context = await newContext(browser, { colorScheme: theme });
      const { page, frame } = await openSignedIn(context, client);
      const settings = new SettingsPage(page);
      await settings.open(frame);
      await settings.theme.selectOption(theme);
      await page.locator(`html.${theme}`).waitFor({ state: 'attached' });
      await screenshot(page, `settings-${theme}`);
      await page.getByRole('heading', { name: '帮助与诊断' }).scrollIntoViewIfNeeded();
      await screenshot(page, `settings-${theme}-lower`);
      await page.setViewportSize({ width: 880, height: 560 });
      await screenshot(page, `settings-${theme}-880`);
      await context.close();
    }
  });
});

describe('the tool-server panel', { skip: missingServices('mcp.Service') }, () => {
  let standin;
  let home;
  let client;
  let browser;

  before(async () => {
    standin = await startStandin();
    home = makeHome();
    client = await startClient(home, standin.baseUrl, { ZENTORA_MCP_DISABLED: '' });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await client?.stop();
    await standin?.stop();
    home?.remove();
  });

  test('switching the tool server off and on shows its status', async () => {
    const context = await newContext(browser);
    const { page, frame } = await signedIn(context, client);
    const settings = new SettingsPage(page);
    await settings.open(frame);
    await eventually(async () => (await settings.mcpServer.getAttribute('aria-checked')) === 'true', 'the server running');
    await page.getByRole('tab', { name: '手动安装' }).click();
    const shown = await page.getByLabel('接入地址', { exact: true }).textContent();
    // The address is shown with its access token hidden.
    assert.match(shown, /^http:\/\/127\.0\.0\.1:\d+\/\S*token=••••••/);
    const before = (await callBound(page, 'mcp.Service.GetStatus')).result;
    assert.equal(before.running, true);
    const answers = async (url) =>
      fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).then(
        () => true,
        () => false,
      );
    assert.equal(await answers(before.url), true, 'the endpoint answers while running');

    await settings.mcpServer.click();
    await toast(page, 'AI 助手已关闭', 'success').waitFor();
    assert.equal(await settings.mcpServer.getAttribute('aria-checked'), 'false');
    await settings.mcpWrite.waitFor({ state: 'detached' });
    assert.equal(await answers(before.url), false, 'the endpoint is closed once switched off');

    await page.getByRole('button', { name: '开启', exact: true }).click();
    await toast(page, 'AI 助手已开启', 'success').waitFor();
    assert.equal(await settings.mcpServer.getAttribute('aria-checked'), 'true');
    await settings.mcpWrite.waitFor();
    const after = (await callBound(page, 'mcp.Service.GetStatus')).result;
    assert.equal(await answers(after.url), true, 'the endpoint answers again');
    await page.getByRole('heading', { name: 'AI 助手（MCP）' }).scrollIntoViewIfNeeded();
    await screenshot(page, 'settings-mcp');
    await context.close();
  });
});
