// The whole journey of one user, from a fresh configuration folder to the
// logout, as one list of steps. The browser-mode suite and the real-window
// suite run the same steps against a page; what differs between them (how a
// folder is picked, how a screenshot is taken) comes with the journey's
// context.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { callBound, eventually, instanceSshd, lastBody, startMotoServer } from './harness.mjs';
import {
  FilesPage,
  Frame,
  InstancesPage,
  LoginPage,
  pickS3Object,
  RechargePage,
  RentalPage,
  SettingsPage,
  StoragePlanPage,
  TerminalPage,
  toast,
  TransfersPage,
} from './pages.mjs';

const NODE = 9001;
const INSTANCE = 'ins-demo01';
const UPLOAD = { 'a-notes.txt': 'journey notes\n', 'sub/b-metrics.csv': 'step,loss\n1,0.93\n2,0.41\n' };
const S3_OBJECT = Buffer.alloc(64 * 1024, 'epoch,acc\n1,0.71\n');
const SSH_FILE = Buffer.alloc(36 * 1024, 'journey ssh import\n');

/** The files view's folder, emptied of any path below the root. */
async function filesRoot(page, files) {
  await page.getByRole('link', { name: /我的文件/ }).click();
  const home = files.crumbs.getByRole('button', { name: '全部文件' });
  if ((await home.count()) > 0) await home.click();
  await files.row('datasets').waitFor();
}

async function finished(page, tab, name, timeout = 60_000) {
  await page.getByRole('link', { name: /传输任务/ }).click();
  const transfers = new TransfersPage(page);
  await transfers.tab(tab).click();
  await transfers.task(name).getByText('已完成').waitFor({ timeout });
}

/** Starts the import chosen in a remote browser and sees the file land in the files view with its size. */
async function importAndSee(page, files, browser, name, size) {
  await browser.getByRole('button', { name: '开始导入' }).click();
  // The toast of an earlier import may still be leaving.
  await toast(page, '已加入导入队列（1项）').first().waitFor();
  await finished(page, '导入', name);
  await filesRoot(page, files);
  await files.row(name).getByText(size).waitFor();
}

async function openImport(page, files, entry, title) {
  await filesRoot(page, files);
  await page.getByRole('button', { name: '导入', exact: true }).click();
  await page.getByRole('menuitem', { name: entry, exact: true }).click();
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.waitFor();
  return dialog;
}

/**
 * Opens `folder` (absolute) in a remote browser's list, one part at a time;
 * the list puts only the rows near its scroll position in the page, so it is
 * scrolled, a screenful at a time, until the part's row is there.
 */
async function openRemoteFolder(browser, folder) {
  const list = browser.getByRole('list', { name: '远端文件' });
  const crumbs = browser.getByRole('navigation', { name: '远端路径' });
  for (const part of folder.split('/').filter(Boolean)) {
    const label = `进入文件夹 ${part}`;
    await list.getByRole('listitem').first().waitFor();
    const found = await list.evaluate(async (el, label) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      for (let top = 0; ; top += Math.max(1, el.clientHeight)) {
        el.scrollTop = top;
        await frame();
        await frame();
        if ([...el.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === label)) return true;
        if (top >= el.scrollHeight) return false;
      }
    }, label);
    assert.ok(found, `no folder ${part} in the remote list`);
    await list.getByRole('button', { name: label, exact: true }).click();
    // The path shows the folder as soon as its listing is asked for.
    await crumbs.getByText(part, { exact: true }).waitFor();
  }
  await list.getByRole('listitem').first().waitFor();
}

/**
 * The steps; each gets the journey's context `j`: `page`, `world` (stand-in,
 * home, client), `pickFolder(dir)` (answers the next folder dialog) and
 * `state` (what one step leaves for a later one).
 */
export const steps = [
  {
    name: 'login',
    async run(j) {
      const login = new LoginPage(j.page);
      await login.heading.waitFor();
      await j.shot('login-page');
      await login.signIn();
      await new Frame(j.page).heading('我的文件').waitFor();
    },
  },
  {
    name: 'browse-files',
    async run({ page }) {
      const files = new FilesPage(page);
      await files.row('README.md').waitFor();
      await files.openFolder('datasets');
      await files.row('iris.csv').waitFor();
      await files.toRoot();
      await files.row('models').waitFor();
    },
  },
  {
    name: 'create-rename-delete-folder',
    async run(j) {
      const files = new FilesPage(j.page);
      await files.newFolder.click();
      await files.submitName('journey-notes', '创建');
      await files.dialog.waitFor({ state: 'detached' });
      await files.row('journey-notes').waitFor();
      await files.rowAction('journey-notes', '重命名');
      await files.submitName('journey-archive', '确定');
      await files.dialog.waitFor({ state: 'detached' });
      await files.row('journey-archive').waitFor();
      await files.row('journey-notes').waitFor({ state: 'detached' });
      await j.shot('renamed-folder');
      await files.rowAction('journey-archive', '删除');
      await files.dialog.getByRole('button', { name: '删除', exact: true }).click();
      await files.dialog.waitFor({ state: 'detached' });
      await files.row('journey-archive').waitFor({ state: 'detached' });
    },
  },
  {
    name: 'upload-folder',
    async run(j) {
      const { page } = j;
      const files = new FilesPage(page);
      const dir = path.join(j.world.home.root, 'journey-upload');
      for (const [rel, text] of Object.entries(UPLOAD)) {
        mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
        writeFileSync(path.join(dir, rel), text);
      }
      await filesRoot(page, files);
      await j.pickFolder(dir, page.getByRole('button', { name: '上传文件夹', exact: true }));
      await toast(page, '已加入上传队列（1项）').waitFor();
      await finished(page, '上传', 'journey-upload');
      await filesRoot(page, files);
      await files.openFolder('journey-upload');
      await files.row('a-notes.txt').waitFor();
      await files.row('sub').waitFor();
    },
  },
  {
    name: 'download-folder',
    async run(j) {
      const { page } = j;
      const files = new FilesPage(page);
      await filesRoot(page, files);
      await files.rowAction('journey-upload', '下载');
      await toast(page, '已加入下载队列（1项）').waitFor();
      await finished(page, '下载', 'journey-upload');
      const local = path.join(j.world.home.home, 'Downloads', 'journey-upload');
      for (const [rel, text] of Object.entries(UPLOAD)) {
        const file = path.join(local, rel);
        await eventually(() => {
          try {
            return readFileSync(file, 'utf8') === text;
          } catch {
            return false;
          }
        }, `${file} with the uploaded bytes`);
      }
    },
  },
  {
    name: 'import-from-s3',
    async run(j) {
      const { page } = j;
      const files = new FilesPage(page);
      const s3 = await startMotoServer({ 'training-runs/run-42/metrics.csv': S3_OBJECT });
      if (!s3) {
        if (process.env.CI === 'true') throw new Error('moto_server is required in CI');
        return 'moto_server is not installed';
      }
      try {
        const dialog = await openImport(page, files, 'S3 对象存储', '从 S3 导入');
        const browser = await pickS3Object(page, dialog, s3.endpoint, 'training-runs', 'run-42', 'metrics.csv');
        await j.shot('s3-remote-browser');
        await importAndSee(page, files, browser, 'metrics.csv', '64.00 KB');
      } finally {
        await s3.stop();
      }
    },
  },
  {
    name: 'import-over-ssh',
    async run(j) {
      const { page } = j;
      const files = new FilesPage(page);
      const sshd = await instanceSshd(j.world.standin, NODE);
      if (sshd.unavailable) {
        if (process.env.CI === 'true') throw new Error(`sshd is required in CI: ${sshd.unavailable}`);
        return sshd.unavailable;
      }
      j.state.sshd = sshd;
      writeFileSync(path.join(sshd.home, 'journey-ssh.log'), SSH_FILE);
      const dialog = await openImport(page, files, 'SSH/SFTP', '从 SSH 导入');
      await dialog.getByRole('textbox', { name: '主机' }).fill('127.0.0.1');
      await dialog.getByRole('textbox', { name: '端口' }).fill(String(sshd.port));
      await dialog.getByRole('textbox', { name: '用户名' }).fill(sshd.user);
      await dialog.getByLabel('密码', { exact: true }).fill(sshd.password);
      await dialog.getByRole('button', { name: '下一步' }).click();
      const browser = page.getByRole('dialog', { name: '选择 SSH 远端文件' });
      const remote = browser.getByRole('list', { name: '远端文件' });
      await openRemoteFolder(browser, sshd.home);
      await remote.getByRole('checkbox', { name: 'journey-ssh.log' }).check();
      await j.shot('ssh-remote-browser');
      await importAndSee(page, files, browser, 'journey-ssh.log', '36.00 KB');
    },
  },
  {
    name: 'terminal',
    async run(j) {
      if (!j.state.sshd) return 'no sshd for the instance';
      const terminal = new TerminalPage(j.page);
      await terminal.open(new Frame(j.page));
      await terminal.connected();
      // Only the shell computes 6 × 7: the echo of the typed line cannot pass for it.
      await terminal.typeLine('echo $((6*7))-from-journey');
      await terminal.screen.getByText('42-from-journey').waitFor({ timeout: 30_000 });
    },
  },
  {
    name: 'monitor',
    async run({ page }) {
      const instances = new InstancesPage(page);
      await instances.tab('监控').click();
      await page.waitForURL(`**/instances/${NODE}/monitor`);
      const gpu = page.getByRole('region', { name: 'GPU利用率' });
      await gpu.getByText('近 1 小时').waitFor();
      await gpu.getByRole('img', { name: 'GPU利用率 图表' }).locator('canvas').waitFor();
      for (const title of ['显存利用量', 'CPU使用率', '内存使用量', '硬盘使用量']) {
        await page.getByRole('region', { name: title }).getByRole('img').waitFor();
      }
    },
  },
  {
    name: 'rent-instance',
    async run(j) {
      assert.equal(await j.world.standin.control('balance 200000'), 'ok');
      const rental = new RentalPage(j.page);
      await rental.open();
      await rental.pool(/^RTX 4090/).click();
      await rental.chooseImage(/PyTorch 2\.3/);
      await rental.mode('按日计费').click();
      await rental.order.click();
      await rental.payDetails.getByText('¥48.00').first().waitFor();
      await j.shot('rental-pay-details');
      await rental.payDetails.getByRole('button', { name: '我已阅读并知晓，立即付款' }).click();
      await toast(j.page, '恭喜您，租用成功！', 'success').waitFor();
      // A package order names the package; the client checked its price before sending it.
      const order = await lastBody(j.world.standin, 'POST', '/purchase');
      assert.ok(order.item_id > 0, JSON.stringify(order));
    },
  },
  {
    name: 'buy-storage-plan',
    async run(j) {
      const { page } = j;
      const plans = new StoragePlanPage(page);
      await plans.open();
      await plans.region.selectOption({ label: '华北二区' });
      await page.getByText('当前为免费容量（5G）').waitFor();
      await plans.plan(50).click();
      await plans.payForExpansion('余额', '¥25.00');
      assert.deepEqual(await lastBody(j.world.standin, 'POST', '/purchase'), {
        item_id: 1002,
        domain: 2,
        expected_price_cent: 2500,
      });
    },
  },
  {
    name: 'recharge',
    async run(j) {
      const { page } = j;
      const frame = new Frame(page);
      assert.equal(await j.world.standin.control('balance 10000'), 'ok');
      assert.equal(await j.world.standin.control('recharge-paid-after 2'), 'ok');
      await frame.wallet.getByRole('button', { name: '充值' }).click();
      await frame.heading('充值').waitFor();
      const recharge = new RechargePage(page);
      await recharge.order('100');
      await j.shot('recharge-pay-dialog');
      await recharge.payDialog.waitFor({ state: 'detached', timeout: 30_000 });
      await toast(page, '充值已到账', 'success').waitFor();
      await frame.wallet.getByText('¥200.00').waitFor();
    },
  },
  {
    name: 'change-settings',
    async run(j) {
      const { page } = j;
      const settings = new SettingsPage(page);
      await settings.open(new Frame(page));
      await settings.theme.selectOption({ label: '深色' });
      await page.locator('html.dark').waitFor({ state: 'attached' });
      const resume = await settings.autoResume.getAttribute('aria-checked');
      await settings.autoResume.click();
      await eventually(async () => (await settings.autoResume.getAttribute('aria-checked')) !== resume, 'the switch to turn');
      // What the page shows is what the client stored.
      const stored = (await callBound(page, 'setting.SettingService.GetPreferences')).result;
      assert.equal(stored.theme, 'dark');
      assert.equal(stored.autoResumeTransfers, resume !== 'true');
    },
  },
  {
    name: 'mcp-client-lists-tools',
    async run(j) {
      const { page } = j;
      const settings = new SettingsPage(page);
      await eventually(async () => (await settings.mcpServer.getAttribute('aria-checked')) === 'true', 'the tool server running');
      await page.getByRole('tab', { name: '手动安装' }).click();
      await page.getByLabel('接入地址', { exact: true }).waitFor();
      const status = (await callBound(page, 'mcp.Service.GetStatus')).result;
      const { Client } = await import('../node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js');
      const { StreamableHTTPClientTransport } = await import(
        '../node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js'
      );
      const counts = async () => {
        const text = await page.getByText(/^只读 \d+ 项/).textContent();
        const [, read, write] = /^只读 (\d+) 项(?:，可写 (\d+) 项)?$/.exec(text.trim());
        return Number(read) + Number(write ?? 0);
      };
      const listed = async () => {
        const client = new Client({ name: 'journey', version: '1.0.0' });
        await client.connect(new StreamableHTTPClientTransport(new URL(status.url)));
        try {
          return (await client.listTools()).tools.length;
        } finally {
          await client.close();
        }
      };
      // A real client sees the tools the page counts: the read-only ones, and
      // once the user allows writing, a new connection sees the writing ones too.
      const readOnly = await listed();
      assert.ok(readOnly > 0);
      assert.equal(readOnly, await counts());
      await settings.mcpWrite.click();
      await toast(page, '已允许 AI 助手修改数据', 'success').waitFor();
      await page.getByText(/^只读 \d+ 项，可写 \d+ 项$/).waitFor();
      const all = await listed();
      assert.equal(all, await counts());
      assert.ok(all > readOnly, `${all} tools with writing allowed, ${readOnly} without`);
      j.state.tools = all;
    },
  },
  {
    name: 'logout',
    async run({ page }) {
      await new Frame(page).logout();
      await new LoginPage(page).heading.waitFor();
    },
  },
];

/**
 * Registers the steps as the tests of the current suite, in order, each
 * followed by a screenshot (`j.shot`); once a step fails the later ones are
 * skipped. Prints each step's time and the journey's.
 */
export function journeyTests(j, mode) {
  let failed = false;
  const started = Date.now();
  after(() => console.log(`journey (${mode}), set-up included: ${((Date.now() - started) / 1000).toFixed(1)} s`));
  steps.forEach((step, i) => {
    const label = `${String(i + 1).padStart(2, '0')}-${step.name}`;
    test(label, async (t) => {
      if (failed) return t.skip('an earlier step failed');
      const begun = Date.now();
      try {
        const skipped = await step.run(j);
        await j.shot(label);
        if (typeof skipped === 'string') t.skip(skipped);
      } catch (err) {
        failed = true;
        await j.shot(`${label}-failed`).catch(() => {});
        // Where the page stood, for a failure seen only in a log.
        const seen = await j.page
          .evaluate(() => `${location.pathname}${location.search} | ${document.body.innerText.replace(/\s+/g, ' ').slice(0, 1500)}`)
          .catch((e) => `(the page could not be read: ${e.message})`);
        t.diagnostic(`${label} failed; the page showed: ${seen}`);
        throw err;
      }
      t.diagnostic(`${label}: ${Date.now() - begun} ms`);
    });
  });
}
