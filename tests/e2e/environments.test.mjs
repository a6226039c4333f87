// The environments view against the real client and the stand-in's demo
// environments: rename, delete, and a cross-region migration started and
// cancelled; screenshots in light and dark.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeHome, newContext, QUORREL_BIN, screenshot, startClient, startStandin } from './harness.mjs';
import { EnvironmentsPage, openSignedIn, settled, toast } from './pages.mjs';

const NEEDED = ['ListEnvironments', 'RenameEnvironment', 'DeleteEnvironment', 'TransferEnvironment', 'ListEnvironmentTransfers', 'OperateEnvironmentTransfer'];

/** A reason to skip while the client does not bind the environment methods yet, else false. */
function missingEnvironmentMethods() {
  if (!QUORREL_BIN) return 'QUORREL_BIN is not set';
  const listing = JSON.parse(execFileSync(QUORREL_BIN, ['--list-methods'], { encoding: 'utf8', timeout: 30_000 }));
  const bound = new Set(listing.methods.map((m) => m.name));
  const missing = NEEDED.filter((m) => !bound.has(`zentora/services/fs.FsService.${m}`));
  if (missing.length === 0) return false;
  const reason = `the client does not bind ${missing.join(', ')} yet`;
  if (process.env.CI === 'true') throw new Error(`required in CI: ${reason}`);
  return reason;
}

describe('the environments view', { skip: missingEnvironmentMethods() }, () => {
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

  test('renames an environment and deletes another', async () => {
    const context = await newContext(browser);
    const { page, frame } = await openSignedIn(context, client);
    const view = new EnvironmentsPage(page);
    await view.open(frame);
    await view.environments.waitFor();
    const enabled = (name) => page.getByRole('button', { name, disabled: false });
    const rows = view.environments.getByRole('row');
    // The one to delete is one that cannot migrate, so the migration case keeps its candidate.
    const doomed = rows.filter({ has: enabled('删除环境') }).filter({ hasNot: enabled('跨区迁移') }).first();
    const doomedName = (await doomed.getByRole('cell').first().textContent()).trim();
    const renamed = rows.filter({ has: enabled('重命名') }).filter({ hasNotText: doomedName }).first();

    await renamed.getByRole('button', { name: '重命名' }).click();
    const rename = view.dialog('重命名环境');
    await rename.getByRole('textbox', { name: '环境名称' }).fill('  端到端改名  ');
    await rename.getByRole('button', { name: '确认' }).click();
    await toast(page, '环境已重命名', 'success').waitFor();
    await view.environment('端到端改名').waitFor();

    await view.environment(doomedName).getByRole('button', { name: '删除环境' }).click();
    await view.dialog('删除环境').getByRole('button', { name: '确认' }).click();
    await toast(page, /^环境记录已删除/, null).first().waitFor();
    await view.environment(doomedName).waitFor({ state: 'detached' });
    await context.close();
  });

  test('starts a cross-region migration and cancels it', async () => {
    const context = await newContext(browser);
    const { page, frame } = await openSignedIn(context, client);
    const view = new EnvironmentsPage(page);
    await view.open(frame);
    await view.environments.waitFor();
    const movable = view.environments.getByRole('row').filter({ has: page.getByRole('button', { name: '跨区迁移', disabled: false }) });
    const name = (await movable.first().getByRole('cell').first().textContent()).trim();
    await movable.first().getByRole('button', { name: '跨区迁移' }).click();
    const migrate = view.dialog('跨区迁移环境');
    await migrate.getByRole('button', { name: '确认', disabled: false }).click();
    await toast(page, '迁移任务已创建', 'success').waitFor();
    await page.waitForURL('**/environments?tab=transfers');
    const task = view.migration(name);
    await task.waitFor();
    await task.getByRole('button', { name: '取消' }).click();
    const confirm = view.dialog('取消迁移任务');
    await confirm.getByText(`确认取消「${name}」的迁移任务？`).waitFor();
    await confirm.getByRole('button', { name: '确认' }).click();
    await toast(page, '迁移任务操作已提交', 'success').waitFor();
    // The task leaves its cancellable states; the view keeps reading it until then.
    await task.getByRole('button', { name: '取消' }).waitFor({ state: 'detached', timeout: 20_000 });
    await context.close();
  });

  test('screenshots of the view in light and dark', async () => {
    for (const theme of ['light', 'dark']) {
      const context = await newContext(browser, { colorScheme: theme });
      const { page, frame } = await openSignedIn(context, client);
      const view = new EnvironmentsPage(page);
      await view.open(frame);
      await view.environments.waitFor();
      await screenshot(page, `environments-${theme}`);
      await view.migrationsTab.click();
      await view.migrations.or(page.getByText('暂无迁移任务')).waitFor();
      await settled(page.locator('body'));
      await screenshot(page, `environments-transfers-${theme}`);
      await context.close();
    }
  });
});
