// The import dialog against the real client: another cloud space of the
// stand-in (personal region 2 into region 0), an HTTP link served on
// loopback by this suite, an S3 bucket of a real moto_server and a real
// loopback sshd that the stand-in runs, each queued and followed in the
// transfers view's import tab.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, makeHome, missingServices, newContext, screenshot, startClient, startMotoServer, startStandin } from './harness.mjs';
import { answerDialogs, FilesPage, pickS3Object, signedIn, toast, TransfersPage } from './pages.mjs';

const HTTP_FILE = Buffer.alloc(300 * 1024, 'lora adapter weights\n');
const S3_FILE = Buffer.alloc(96 * 1024, 'step,loss\n1,0.93\n');

/**
 * A reason to skip imports that must run to completion while the client
 * cannot read import sources yet (it binds no remote browser); in CI a failure.
 */
function missingImportSources() {
  if (!process.env.QUORREL_BIN) return 'QUORREL_BIN is not set';
  const listing = JSON.parse(execFileSync(process.env.QUORREL_BIN, ['--list-methods'], { encoding: 'utf8', timeout: 30_000 }));
  if (listing.methods.some((m) => m.method === 'BrowseImportSource')) return false;
  const reason = 'the client does not read import sources yet';
  if (process.env.CI === 'true') throw new Error(`required in CI: ${reason}`);
  return reason;
}

/** A loopback HTTP server with one file, answering with its length. */
async function startLinkServer() {
  const server = createServer((req, res) => {
    if (req.url !== '/weights/lora-adapter.safetensors') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': HTTP_FILE.length });
    res.end(HTTP_FILE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((resolve) => server.close(resolve)) };
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/**
 * Scrolls a remote browser's list (virtualised: only the rows in view exist)
 * a page at a time until the entry `name` is rendered, as a user scrolls to
 * find it; it moves on only once the rows of the current position are drawn.
 */
async function revealRemoteEntry(list, name) {
  const element = await list.elementHandle();
  await list.page().waitForFunction(
    ({ element, name }) => {
      const rows = [...element.querySelectorAll('[role="listitem"]')];
      if (rows.some((r) => r.querySelector('span[title]')?.title === name)) return true;
      if (rows.length === 0) return false;
      const rowHeight = rows[0].offsetHeight;
      const starts = rows.map((r) => Number(/translateY\(([\d.]+)px\)/.exec(r.style.transform)?.[1] ?? NaN));
      const top = element.scrollTop;
      const bottom = Math.min(top + element.clientHeight, element.scrollHeight);
      if (!(Math.min(...starts) <= top && Math.max(...starts) + rowHeight >= bottom)) return false;
      element.scrollTop = bottom >= element.scrollHeight - 1 ? 0 : bottom - rowHeight;
      return false;
    },
    { element, name },
    { polling: 50, timeout: 60_000 },
  );
}

describe('imports through the import dialog', { skip: missingServices('fs.FsService', 'transfer.TransferService', 'setting.SettingService') }, () => {
  const env = {};
  before(async () => {
    env.standin = await startStandin();
    env.browser = await launchBrowser();
    env.home = makeHome();
    env.client = await startClient(env.home, env.standin.baseUrl);
    env.context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
    const { page } = await signedIn(env.context, env.client);
    env.page = page;
    env.files = new FilesPage(page);
    env.transfers = new TransfersPage(page);
  });
  after(async () => {
    await env.context?.close();
    await env.browser?.close();
    await env.client?.stop();
    await env.standin?.stop();
    env.home?.remove();
  });

  /** Opens the import dialog for one source kind from the files view's root. */
  async function openImport(entry, title) {
    const { page, files } = env;
    await page.getByRole('link', { name: /我的文件/ }).click();
    const home = files.crumbs.getByRole('button', { name: '全部文件' });
    if ((await home.count()) > 0) await home.click();
    await files.row('datasets').waitFor();
    await page.getByRole('button', { name: '导入', exact: true }).click();
    await page.getByRole('menuitem', { name: entry, exact: true }).click();
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.waitFor();
    return dialog;
  }

  test('another space: the same space is refused; a file of region 2 is queued and listed in the import tab', async () => {
    const { page, transfers } = env;
    const dialog = await openImport('跨区导入', '跨区导入');
    // The source starts in the personal space's first region, the one the target is in.
    const region = dialog.getByRole('combobox', { name: '区域' });
    await eventually(async () => (await region.locator('option:checked').textContent()) === '华东一区', 'the default source region');
    await dialog.getByRole('button', { name: '开始导入' }).click();
    await toast(page, '当前源和目标是同空间同区域网盘，建议直接使用移动功能').waitFor();

    await region.selectOption({ label: '华北二区' });
    const list = dialog.getByRole('list', { name: '源文件列表' });
    await list.getByRole('button', { name: '进入文件夹 datasets' }).click();
    await dialog.getByRole('navigation', { name: '源路径' }).getByText('datasets').waitFor();
    await list.getByRole('checkbox', { name: 'iris.csv' }).check();
    await dialog.getByText('已选 1 项').waitFor();
    await dialog.getByRole('button', { name: '开始导入' }).click();
    const queued = toast(page, '已加入导入队列（1项）');
    await queued.waitFor();
    await dialog.waitFor({ state: 'detached' });
    await queued.getByRole('button', { name: '查看导入列表' }).click();
    await page.waitForURL('**/transport?tab=import');
    assert.equal(await transfers.tab('导入').getAttribute('aria-selected'), 'true');
    await transfers.task('iris.csv').waitFor();
  });

  test('the file of region 2 arrives and "在网盘中查看" shows it', { skip: missingImportSources() }, async () => {
    const { page, files, transfers } = env;
    await transfers.task('iris.csv').getByText('已完成').waitFor({ timeout: 30_000 });
    await transfers.task('iris.csv').getByRole('button', { name: '在网盘中查看' }).click();
    await page.waitForURL('**/files');
    await files.row('iris.csv').and(page.locator('[aria-selected="true"]')).waitFor();
  });

  test('an HTTP link runs to completion with the served size', { skip: missingImportSources() }, async () => {
    const { page, files, transfers } = env;
    const server = await startLinkServer();
    try {
      const dialog = await openImport('HTTP 链接', '从 HTTP 导入');
      await dialog.getByRole('textbox', { name: 'HTTP/HTTPS 链接' }).fill(`${server.url}/weights/lora-adapter.safetensors`);
      await dialog.getByRole('button', { name: '开始导入' }).click();
      await toast(page, '已加入导入队列（1项）').getByRole('button', { name: '查看导入列表' }).click();
      await transfers.task('lora-adapter.safetensors').getByText('已完成').waitFor({ timeout: 30_000 });
      await page.getByRole('link', { name: /我的文件/ }).click();
      await files.refresh.click();
      await files.row('lora-adapter.safetensors').getByText('300.00 KB').waitFor();
    } finally {
      await server.stop();
    }
  });

  test('an S3 object chosen in the remote browser runs to completion', { skip: missingImportSources() }, async (t) => {
    const { page, files, transfers } = env;
    const bucket = await startMotoServer({ 'training-runs/run-42/metrics.csv': S3_FILE });
    if (!bucket) {
      if (process.env.CI === 'true') throw new Error('moto_server is required in CI');
      t.skip('moto_server is not installed');
      return;
    }
    try {
      const dialog = await openImport('S3 对象存储', '从 S3 导入');
      const browser = await pickS3Object(page, dialog, bucket.endpoint, 'training-runs', 'run-42', 'metrics.csv');
      await browser.getByRole('button', { name: '开始导入' }).click();
      await toast(page, '已加入导入队列（1项）').getByRole('button', { name: '查看导入列表' }).click();
      await transfers.task('metrics.csv').getByText('已完成').waitFor({ timeout: 30_000 });
      await page.getByRole('link', { name: /我的文件/ }).click();
      await files.refresh.click();
      await files.row('metrics.csv').getByText('96.00 KB').waitFor();
    } finally {
      await bucket.stop();
    }
  });

  /**
   * The stand-in's loopback sshd: its port and the test user's home, where
   * `files` (relative paths to bytes) are written; null (the test skipped)
   * where this machine cannot run one, which fails in CI.
   */
  async function sshServer(t, files) {
    const reply = await env.standin.control('instance-sshd 9001');
    if (!reply.startsWith('ok ')) {
      if (process.env.CI === 'true') throw new Error(`sshd required in CI: ${reply}`);
      t.skip(reply);
      return null;
    }
    const [, port, , , ...rest] = reply.split(' ');
    const home = rest.join(' ');
    for (const [rel, bytes] of Object.entries(files)) {
      const file = path.join(home, rel);
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, bytes);
    }
    return { port, home };
  }

  /** The SSH form's connection fields (the test sshd's user); the auth fields are the caller's. */
  async function openSshForm(port) {
    const dialog = await openImport('SSH/SFTP', '从 SSH 导入');
    await dialog.getByRole('textbox', { name: '主机' }).fill('127.0.0.1');
    await dialog.getByRole('textbox', { name: '端口' }).fill(port);
    await dialog.getByRole('textbox', { name: '用户名' }).fill('alice');
    return dialog;
  }

  /** From "/" down through `folders` in the SSH remote browser, one at a time, as a user would. */
  async function browseSshDown(folders) {
    const browser = env.page.getByRole('dialog', { name: '选择 SSH 远端文件' });
    const remote = browser.getByRole('list', { name: '远端文件' });
    const crumbs = browser.getByRole('navigation', { name: '远端路径' });
    for (const name of folders) {
      await revealRemoteEntry(remote, name);
      await remote.getByRole('button', { name: `进入文件夹 ${name}`, exact: true }).click();
      await crumbs.getByText(name, { exact: true }).and(env.page.locator('[aria-current="page"]')).waitFor();
    }
    return { browser, remote };
  }

  /** Queues the browser's choice, follows it to the import tab and waits for `names` to complete. */
  async function importAndFollow(browser, names) {
    const { page, transfers } = env;
    await browser.getByRole('button', { name: '开始导入' }).click();
    await toast(page, `已加入导入队列（${names.length}项）`).getByRole('button', { name: '查看导入列表' }).click();
    await page.waitForURL('**/transport?tab=import');
    for (const name of names) await transfers.task(name).getByText('已完成').waitFor({ timeout: 60_000 });
  }

  /** The bytes in the cloud space's root are the server's, file by file. */
  async function assertArrived(files, under) {
    for (const [rel, bytes] of Object.entries(files)) {
      const cloud = `/${path.relative(under, rel)}`;
      assert.equal(await env.standin.control(`file-sha256 personal ${cloud}`), sha256(bytes), cloud);
    }
  }

  test('an SSH file and folder chosen in the remote browser arrive byte for byte', { skip: missingImportSources() }, async (t) => {
    const { page } = env;
    // A training run's outputs on the server: a report, and a folder with a
    // nested one whose checkpoint is large enough to go up in blocks.
    const files = {
      'runs/eval-report.json': Buffer.from('{"top1":0.781,"top5":0.936,"epoch":30}\n'),
      'runs/exp-0917/metrics.csv': Buffer.from(`step,loss\n${Array.from({ length: 500 }, (_, i) => `${i},${(2 / (i + 1)).toFixed(4)}`).join('\n')}\n`),
      'runs/exp-0917/checkpoints/step-500.bin': randomBytes(11 * 1024 * 1024 + 123),
    };
    const server = await sshServer(t, files);
    if (!server) return;

    const dialog = await openSshForm(server.port);
    assert.equal(await dialog.getByRole('combobox', { name: '授权方式' }).inputValue(), 'password');
    await dialog.getByLabel('密码', { exact: true }).fill('secret pw');
    await dialog.getByRole('heading', { name: '从 SSH 导入' }).scrollIntoViewIfNeeded();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      await screenshot(page, `import-ssh-dialog-${scheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await dialog.getByRole('button', { name: '下一步' }).click();

    const { browser, remote } = await browseSshDown([...server.home.split('/').filter(Boolean), 'runs']);
    await remote.getByRole('checkbox', { name: 'eval-report.json' }).check();
    await remote.getByRole('checkbox', { name: 'exp-0917' }).check();
    await browser.getByText('已选 2 项').waitFor();
    await screenshot(page, 'import-ssh-remote-browser');
    await importAndFollow(browser, ['eval-report.json', 'exp-0917']);
    await assertArrived(files, 'runs');
  });

  test('a private key picked in the file dialog signs in; with nothing ticked the open folder is imported', { skip: missingImportSources() }, async (t) => {
    const { page } = env;
    const files = {
      'sweeps/lr-3e-4/summary.txt': Buffer.from('best val loss 1.873 at step 4200\n'),
      'sweeps/lr-3e-4/adapter.bin': randomBytes(700 * 1024 + 7),
    };
    const server = await sshServer(t, files);
    if (!server) return;
    // A key of the user's own, which the server learns; the password is not given.
    const keys = mkdtempSync(path.join(tmpdir(), 'quorrel-e2e-key-'));
    try {
      const key = path.join(keys, 'id_ed25519');
      execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'e2e-import', '-f', key]);
      assert.equal(await env.standin.control(`sshd-authorize ${readFileSync(`${key}.pub`, 'utf8').trim()}`), 'ok');

      const dialog = await openSshForm(server.port);
      await dialog.getByRole('combobox', { name: '授权方式' }).selectOption({ label: '私钥' });
      await answerDialogs(page, [{ paths: [key] }]);
      await dialog.getByRole('button', { name: '选择文件' }).click();
      await eventually(async () => (await dialog.getByRole('textbox', { name: '私钥文件' }).inputValue()) === key, 'the picked key shown');
      await dialog.getByRole('button', { name: '下一步' }).click();

      const { browser } = await browseSshDown([...server.home.split('/').filter(Boolean), 'sweeps', 'lr-3e-4']);
      await browser.getByText('已选 0 项').waitFor();
      await importAndFollow(browser, ['lr-3e-4']);
      await assertArrived(files, 'sweeps');
    } finally {
      rmSync(keys, { recursive: true, force: true });
    }
  });
});
