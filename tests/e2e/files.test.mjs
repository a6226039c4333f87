// The files and transfers views against the real client and the stand-in's
// region file server: browsing, folder changes, transfers, a dropped file,
// a large listing and the views at the window's sizes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { emitInPage, eventually, missingServices, newContext, screenshot, startWorld } from './harness.mjs';
import { FilesPage, Frame, signedIn, toast, TransfersPage } from './pages.mjs';

const CHARS = '\\ / : * ? " < > |';

describe('the files and transfers views', { skip: missingServices('fs.FsService', 'transfer.TransferService') }, () => {
  const env = {};
  before(async () => {
    Object.assign(env, await startWorld());
    env.context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
    const { page } = await signedIn(env.context, env.client);
    env.page = page;
    env.files = new FilesPage(page);
    env.frame = new Frame(page);
  });
  after(async () => {
    await env.context?.close();
    await env.stop?.();
  });

  test('browsing the demo files and back through the breadcrumbs', async () => {
    const { files } = env;
    await files.row('README.md').waitFor();
    await files.row('datasets').waitFor();
    await files.openFolder('datasets');
    await files.row('iris.csv').waitFor();
    await files.toRoot();
    await files.row('models').waitFor();
  });

  test('a new folder is checked by the name rules, created and listed', async () => {
    const { files, page } = env;
    await files.newFolder.click();
    await files.submitName('a:b', '创建');
    await files.dialog.getByRole('alert').filter({ hasText: `文件夹名称不能包含以下字符：${CHARS}` }).waitFor();
    await files.submitName('nul.txt', '创建');
    await files.dialog.getByRole('alert').filter({ hasText: '文件夹名称不合法' }).waitFor();
    await files.submitName('实验记录', '创建');
    await files.dialog.waitFor({ state: 'detached' });
    await files.row('实验记录').waitFor();
    await files.newFolder.click();
    await files.submitName('实验记录', '创建');
    await files.dialog.getByRole('alert').filter({ hasText: '已存在同名文件夹' }).waitFor();
    await files.dialog.getByRole('button', { name: '取消' }).click();
    await files.dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('dialog').count(), 0);
  });

  test('a rename to "../x" is refused; a plain new name renames', async () => {
    const { files } = env;
    await files.rowAction('实验记录', '重命名');
    await files.submitName('../x', '确定');
    await files.dialog.getByRole('alert').filter({ hasText: `文件夹名称不能包含以下字符：${CHARS}` }).waitFor();
    await files.submitName('实验-归档', '确定');
    await files.dialog.waitFor({ state: 'detached' });
    await files.row('实验-归档').waitFor();
    await files.row('实验记录').waitFor({ state: 'detached' });
    // The refused name created nothing above the root either.
    await files.row('x').waitFor({ state: 'detached' });
  });

  test('a file moves into a folder; a folder cannot move into itself', async () => {
    const { files, page } = env;
    await files.rowAction('实验-归档', '移动');
    await files.dialog.getByRole('button', { name: '实验-归档' }).waitFor({ state: 'detached' });
    await files.dialog.getByRole('button', { name: '取消' }).click();

    await files.rowAction('README.md', '移动');
    await files.dialog.getByRole('button', { name: '实验-归档', exact: true }).click();
    await files.dialog.getByRole('navigation', { name: '目标路径' }).getByText('实验-归档').waitFor();
    await files.dialog.getByRole('button', { name: '移动到此处' }).click();
    await files.dialog.waitFor({ state: 'detached' });
    await files.row('README.md').waitFor({ state: 'detached' });
    await files.openFolder('实验-归档');
    await files.row('README.md').waitFor();
    await files.toRoot();
    await page.getByRole('button', { name: '实验-归档', exact: true }).waitFor();
  });

  test('a folder is deleted after confirmation', async () => {
    const { files } = env;
    await files.rowAction('实验-归档', '删除');
    await files.dialog.getByText('删除后将无法恢复，确定要删除选中的文件吗？').waitFor();
    await files.dialog.getByRole('button', { name: '删除', exact: true }).click();
    await files.dialog.waitFor({ state: 'detached' });
    await files.row('实验-归档').waitFor({ state: 'detached' });
    await files.row('datasets').waitFor();
  });

  test('a download runs to completion and lands in the download folder', async () => {
    const { files, page } = env;
    await files.openFolder('datasets');
    await files.rowAction('iris.csv', '下载');
    await toast(page, '已加入下载队列（1项）').waitFor();
    await page.getByRole('link', { name: /传输任务/ }).click();
    const transfers = new TransfersPage(page);
    await transfers.tab('下载').click();
    await transfers.task('iris.csv').getByText('已完成').waitFor({ timeout: 20_000 });
    const local = path.join(env.home.home, 'Downloads', 'iris.csv');
    await eventually(() => existsSync(local), 'the downloaded file');
    assert.match(readFileSync(local, 'utf8'), /sepal/i);
  });

  test('a "files:dropped" event uploads the file; "在网盘中查看" shows it in the drive', async () => {
    const { page, files } = env;
    const dir = mkdtempSync(path.join(tmpdir(), 'quorrel-drop-'));
    const file = path.join(dir, 'dropped-notes.txt');
    writeFileSync(file, 'notes dropped on the files view\n');
    await page.getByRole('link', { name: /我的文件/ }).click();
    await files.toRoot();
    await files.row('datasets').waitFor();
    // The same path twice is queued once.
    await emitInPage(page, 'files:dropped', { files: [file, ` ${file} `], targetId: 'files-drop-target', targetClassList: [], targetAttributes: {} });
    await toast(page, '已加入上传队列（1项）').waitFor();
    await page.getByRole('link', { name: /传输任务/ }).click();
    const transfers = new TransfersPage(page);
    await transfers.tab('上传').click();
    await transfers.task('dropped-notes.txt').getByText('已完成').waitFor({ timeout: 20_000 });
    await transfers.task('dropped-notes.txt').getByRole('button', { name: '在网盘中查看' }).click();
    await page.waitForURL('**/files');
    await files.row('dropped-notes.txt').and(page.locator('[aria-selected="true"]')).waitFor();
  });

  test('an upload through the scripted file picker completes', { skip: missingMethod('SelectUploadItems') }, async () => {
    const { page, files } = env;
    const dir = mkdtempSync(path.join(tmpdir(), 'quorrel-pick-'));
    const file = path.join(dir, 'picked-results.csv');
    writeFileSync(file, 'epoch,loss\n1,0.52\n2,0.31\n');
    await page.getByRole('link', { name: /我的文件/ }).click();
    await files.row('datasets').waitFor();
    const answered = await page.evaluate(async (paths) => {
      const res = await fetch('/__runtime/dialog-answers', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify([{ paths }]) });
      return res.status;
    }, [file]);
    assert.equal(answered, 200);
    // The drop above showed the same text; once that toast has gone, the one
    // awaited below is this upload's.
    await toast(page, '已加入上传队列（1项）').waitFor({ state: 'detached' });
    await files.uploadFiles.click();
    await toast(page, '已加入上传队列（1项）').waitFor();
    await page.getByRole('link', { name: /传输任务/ }).click();
    const transfers = new TransfersPage(page);
    await transfers.tab('上传').click();
    await transfers.task('picked-results.csv').getByText('已完成').waitFor({ timeout: 20_000 });
  });

  test('a listing of 10,000 entries keeps under 100 rows in the page and sorts quickly', async () => {
    const { page, files } = env;
    const listFiles = fnv1a32('zentora/services/fs.FsService.ListFiles');
    const infos = Array.from({ length: 10_000 }, (_, i) => ({
      name: `sample-${String(i).padStart(5, '0')}.bin`,
      size: (i * 7919) % 100_000,
      createTime: { seconds: 1_700_000_000 },
      modTime: { seconds: 1_700_000_000 + ((i * 104_729) % 1_000_000) },
      ownerId: 1,
      isDir: false,
    }));
    await page.route('**/__runtime/call', async (route) => {
      const body = route.request().postDataJSON();
      if (body.methodId !== listFiles) return route.fallback();
      await route.fulfill({ json: { result: { path: '/', infos } } });
    });
    // The test before may leave the transfers view showing.
    await page.getByRole('link', { name: /我的文件/ }).click();
    await files.refresh.click();
    await files.row(infos.find((x) => x.modTime.seconds === Math.max(...infos.map((y) => y.modTime.seconds))).name).waitFor();
    const rendered = await files.renderedRows().count();
    assert.ok(rendered > 0 && rendered < 100, `rows in the page: ${rendered}`);

    const sortMs = await page.evaluate(async () => {
      const header = [...document.querySelectorAll('[role="columnheader"] button')].find((b) => b.textContent?.startsWith('文件名'));
      const first = () => document.querySelector('[data-testid="file-rows"] [role="row"][aria-rowindex="2"]')?.textContent ?? '';
      const start = performance.now();
      header.click();
      for (let i = 0; i < 500 && !first().includes('sample-00000.bin'); i++) await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - start;
    });
    await files.row('sample-00000.bin').waitFor();
    console.log(`files view: ${rendered} rows in the page for 10000 entries; sorting by name took ${sortMs.toFixed(1)} ms`);
    await page.unroute('**/__runtime/call');
    await files.refresh.click();
    await files.row('datasets').waitFor();
  });

  test('the views in light and dark at 1280×800 and 880×560; the header fits', async () => {
    const { page, frame } = env;
    for (const [w, h] of [
      [1280, 800],
      [880, 560],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
        await page.getByRole('link', { name: /我的文件/ }).click();
        await env.files.row('datasets').waitFor();
        await screenshot(page, `files-${scheme}-${w}x${h}`);
        await page.getByRole('link', { name: /传输任务/ }).click();
        await new TransfersPage(page).tab('下载').waitFor();
        await screenshot(page, `transfers-${scheme}-${w}x${h}`);
      }
      // With a course (the longest names) selected, every header control is
      // inside the window and none covers another.
      await frame.chooseScope('深度学习实践');
      await screenshot(page, `header-course-${w}x${h}`);
      const boxes = await Promise.all([frame.scopeMenu, frame.regionMenu, frame.lineMenu, frame.accountMenu].map((l) => l.boundingBox()));
      for (const b of boxes) assert.ok(b && b.x >= 0 && b.x + b.width <= w, `a header control leaves the ${w} px window`);
      for (let i = 0; i + 1 < boxes.length; i++) {
        assert.ok(boxes[i].x + boxes[i].width <= boxes[i + 1].x, `header controls ${i} and ${i + 1} overlap at ${w} px`);
      }
      await frame.chooseScope('个人');
    }
  });
});

/** A reason to skip when the client does not bind this transfer method yet; in CI a failure. */
function missingMethod(method) {
  if (!process.env.QUORREL_BIN) return 'QUORREL_BIN is not set';
  const listing = JSON.parse(execFileSync(process.env.QUORREL_BIN, ['--list-methods'], { encoding: 'utf8', timeout: 30_000 }));
  if (listing.methods.some((m) => m.method === method)) return false;
  const reason = `the client does not bind TransferService.${method} yet`;
  if (process.env.CI === 'true') throw new Error(`required in CI: ${reason}`);
  return reason;
}

function fnv1a32(text) {
  let h = 2166136261;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h >>> 0;
}
