// The layout sweep: every view and dialog of the real client in browser mode,
// at 1280 × 800 and at the window's 880 × 560 minimum, light and dark. Each
// stop saves a screenshot (QUORREL_E2E_ARTIFACTS/layout-<size>-<theme>-<stop>.png)
// and fails on what a user would see as broken: something past the window's
// edge, content outside its dialog, a cell's text overflowing without an
// ellipsis, overlapping or cut-off controls, a wrapped short button label,
// or an error in the console.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { missingServices, newContext, openClient, screenshot, startWorld } from './harness.mjs';
import { animationsDone, layoutProblems } from './layout_checks.mjs';
import { Frame, FilesPage, InstancesPage, LoginPage, RentalPage, SettingsPage, goToPath, toast } from './pages.mjs';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 880, height: 560 },
];
const THEMES = ['light', 'dark'];

/** Closes whatever dialog or menu is open, the way a user does. */
async function dismiss(page) {
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').or(page.getByRole('menu')).waitFor({ state: 'detached' });
}

/**
 * The stops of the sweep, in the order a user might take them. `go` brings
 * the view or dialog up and waits until it shows its content; `leave` closes
 * a dialog again; `also` checks what only that stop can break.
 */
const STOPS = [
  {
    name: 'login',
    go: async (page) => new LoginPage(page).heading.waitFor(),
  },
  {
    name: 'login-errors',
    // The messages under empty fields take space kept for them: nothing below moves.
    go: async (page) => {
      const login = new LoginPage(page);
      const before = await login.submit.boundingBox();
      await login.submit.click();
      await login.fieldErrors.nth(1).waitFor();
      const after = await login.submit.boundingBox();
      page.loginMoved = Math.round(after.y - before.y);
    },
    also: async (page) => (page.loginMoved === 0 ? [] : [`the login button moved ${page.loginMoved} px when the field errors appeared`]),
    leave: async (page) => {
      await new LoginPage(page).signIn();
      await new Frame(page).heading('我的文件').waitFor();
    },
  },
  {
    // The sign-in notice is still up when a dialog of the window's full height opens.
    name: 'login-notice-dialog',
    go: async (page) => {
      await toast(page, '登录成功').waitFor();
      await new FilesPage(page).row('README.md').waitFor();
      await page.getByRole('button', { name: '导入', exact: true }).click();
      await page.getByRole('menuitem', { name: 'SSH/SFTP' }).click();
      await page.getByRole('dialog').waitFor();
    },
    leave: dismiss,
  },
  { name: 'files', go: async (page) => new FilesPage(page).row('README.md').waitFor() },
  {
    name: 'files-row-menu',
    go: async (page) => page.getByRole('button', { name: 'README.md 的操作' }).click().then(() => page.getByRole('menu').waitFor()),
    leave: dismiss,
  },
  {
    name: 'files-new-folder',
    go: async (page) => {
      await new FilesPage(page).newFolder.click();
      await page.getByRole('dialog', { name: '新建文件夹' }).waitFor();
    },
    leave: dismiss,
  },
  {
    name: 'files-move',
    go: async (page) => {
      await new FilesPage(page).rowAction('README.md', '移动');
      await page.getByRole('dialog', { name: '移动到' }).getByRole('button', { name: 'datasets' }).waitFor();
    },
    leave: dismiss,
  },
  {
    name: 'files-delete',
    go: async (page) => {
      await new FilesPage(page).rowAction('README.md', '删除');
      await page.getByRole('dialog', { name: '确认删除' }).waitFor();
    },
    leave: dismiss,
  },
  ...[
    ['http', 'HTTP 链接'],
    ['ssh', 'SSH/SFTP'],
  ].map(([kind, entry]) => ({
    name: `files-import-${kind}`,
    go: async (page) => {
      await page.getByRole('button', { name: '导入', exact: true }).click();
      await page.getByRole('menuitem', { name: entry }).click();
      await page.getByRole('dialog').waitFor();
    },
    leave: dismiss,
  })),
  {
    name: 'transfers',
    go: async (page, frame) => {
      await frame.sidebar.getByRole('link', { name: '传输任务' }).click();
      await frame.heading('传输任务').waitFor();
      await page.getByRole('tablist', { name: '任务类型' }).waitFor();
    },
  },
  {
    name: 'instances',
    go: async (page, frame) => {
      await frame.sidebar.getByRole('link', { name: '我的实例' }).click();
      await new InstancesPage(page).row('ins-demo01').waitFor();
    },
  },
  {
    name: 'instance-operation',
    go: async (page) => new InstancesPage(page).operation('ins-demo01', '修改备注'),
    leave: dismiss,
  },
  {
    name: 'instance-overview',
    go: async (page) => {
      await goToPath(page, '/instances/9001');
      await page.getByText('实时监控', { exact: true }).waitFor();
      await page.getByText('以下链接非长期有效，偶尔会因网络问题而变更。').waitFor();
    },
  },
  {
    name: 'instance-files',
    go: async (page) => {
      const instances = new InstancesPage(page);
      await instances.tab('文件').click();
      await instances.panel().getByRole('table').or(instances.panel().getByText('实例运行且 SSH 可用时，可以管理实例文件。')).first().waitFor({ timeout: 20_000 });
    },
  },
  {
    name: 'instance-terminal',
    go: async (page) => {
      const instances = new InstancesPage(page);
      await instances.tab('终端').click();
      // Connected, or given up: anything but still connecting.
      await instances.panel().locator('[role="status"]:not([data-state="connecting"])').waitFor({ timeout: 20_000 });
    },
    // The emulator fits its tab: nothing of it below or beside the window, its tools all on screen.
    also: async (page) => {
      const found = await page.evaluate(() => {
        const out = [];
        const vw = document.documentElement.clientWidth;
        const vh = document.documentElement.clientHeight;
        for (const el of document.querySelectorAll('[role="tabpanel"] .xterm-screen, [role="tabpanel"] button')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          if (r.bottom > vh + 1 || r.right > vw + 1) out.push(`terminal: ${el.className || el.textContent} ends at ${Math.round(r.right)}×${Math.round(r.bottom)}`);
        }
        return out;
      });
      return found;
    },
  },
  {
    name: 'instance-monitor',
    go: async (page) => {
      const instances = new InstancesPage(page);
      await instances.tab('监控').click();
      await instances.panel().getByText(/近 1 小时|暂无监控数据|未收集到机器监控数据|监控数据加载失败/).first().waitFor({ timeout: 20_000 });
    },
  },
  {
    name: 'rental',
    go: async (page) => new RentalPage(page).open(),
  },
  {
    name: 'rental-images',
    go: async (page) => {
      const rental = new RentalPage(page);
      await rental.pickImage.click();
      await rental.picker.getByRole('radio').first().waitFor();
    },
    leave: dismiss,
  },
  {
    name: 'environments',
    go: async (page, frame) => {
      await frame.sidebar.getByRole('link', { name: '我的环境' }).click();
      await frame.heading('我的环境').waitFor();
      await page.getByRole('table', { name: '环境列表' }).getByRole('row').nth(1).waitFor();
    },
  },
  {
    name: 'storage-plan',
    go: async (page, frame) => {
      await goToPath(page, '/storage-plan');
      await frame.heading('网盘套餐').waitFor();
      await page.getByRole('radiogroup', { name: '套餐' }).waitFor();
    },
  },
  {
    name: 'billing',
    go: async (page, frame) => {
      await goToPath(page, '/billing');
      await frame.heading('账单明细').waitFor();
      await page.getByRole('table').getByRole('row').nth(1).waitFor();
    },
  },
  {
    name: 'recharge',
    go: async (page, frame) => {
      await goToPath(page, '/recharge');
      await frame.heading('充值').waitFor();
      await page.getByRole('button', { name: '马上充值' }).waitFor();
    },
  },
  {
    name: 'settings',
    go: async (page, frame) => new SettingsPage(page).open(frame),
  },
  {
    // The tool server running: its token row and install tabs below the switches.
    name: 'settings-mcp',
    go: async (page) => {
      const settings = new SettingsPage(page);
      if ((await settings.mcpServer.getAttribute('aria-checked')) !== 'true') await settings.mcpServer.click();
      const renew = page.getByRole('button', { name: '重置访问令牌' });
      await renew.and(page.locator(':enabled')).waitFor();
      await page.getByText('访问令牌', { exact: true }).scrollIntoViewIfNeeded();
      await renew.scrollIntoViewIfNeeded();
    },
  },
  {
    name: 'settings-feedback',
    go: async (page) => {
      await new SettingsPage(page).feedback.click();
      await page.getByRole('dialog', { name: '问题反馈' }).waitFor();
    },
    leave: dismiss,
  },
  {
    name: 'account-menu',
    go: async (page, frame) => {
      await frame.accountMenu.click();
      await frame.menu.waitFor();
    },
    leave: dismiss,
  },
];

describe('layout sweep', { skip: missingServices('instance.InstanceService', 'fs.FsService') }, () => {
  let world;
  before(async () => {
    world = await startWorld();
    // The instance's files and terminal tabs reach a real sshd where this machine has one.
    const sshd = await world.standin.control('instance-sshd 9001');
    if (!sshd.startsWith('ok ') && process.env.CI === 'true') throw new Error(`sshd required in CI: ${sshd}`);
  });
  after(async () => {
    await world?.stop();
  });

  for (const size of SIZES) {
    for (const theme of THEMES) {
      test(`every view at ${size.width}×${size.height}, ${theme}`, async () => {
        const context = await newContext(world.browser, { viewport: size, colorScheme: theme });
        try {
          const { page, errors } = await openClient(context, world.client);
          const frame = new Frame(page);
          const problems = [];
          for (const stop of STOPS) {
            await stop.go(page, frame);
            // The pointer rests on the logo, so no hover state colours the screenshot.
            await page.mouse.move(2, 2);
            await page.evaluate(animationsDone);
            await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme);
            const found = [...(await page.evaluate(layoutProblems)), ...((await stop.also?.(page)) ?? [])];
            problems.push(...found.map((p) => `${stop.name}: ${p}`));
            await screenshot(page, `layout-${size.width}x${size.height}-${theme}-${stop.name}`);
            await stop.leave?.(page, frame);
          }
          await frame.logout();
          assert.deepEqual(problems, [], `layout problems at ${size.width}×${size.height} ${theme}`);
          assert.deepEqual(errors, [], 'console errors');
        } finally {
          await context.close();
        }
      });
    }
  }
});
