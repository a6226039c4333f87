// The transfers view's folder tasks against the real client and the
// stand-in's region file server: a folder download paused while one of its
// files is held mid-body, its children looked at, then resumed to the end.
import assert from 'node:assert/strict';
import { statSync, existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, missingServices, newContext, startWorld } from './harness.mjs';
import { FilesPage, signedIn, toast, TransfersPage } from './pages.mjs';

const CHECKPOINT = '/models/resnet50-finetune/checkpoint-500.bin';
const CHECKPOINT_BYTES = 24 * 1024 * 1024;

describe('folder tasks in the transfers view', { skip: missingServices('fs.FsService', 'transfer.TransferService') }, () => {
  const env = {};
  before(async () => {
    Object.assign(env, await startWorld());
    env.context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
    const { page } = await signedIn(env.context, env.client);
    env.page = page;
  });
  after(async () => {
    await env.standin?.control('release-downloads');
    await env.context?.close();
    await env.stop?.();
  });

  test('a folder download pauses with its held file, shows its children, and resumes to completion', async () => {
    const { page, standin } = env;
    const files = new FilesPage(page);
    // The large file stops after 1 MiB, so the folder is still running when it is paused.
    assert.equal(await standin.control(`stall-download ${CHECKPOINT} 1048576`), 'ok');
    await files.row('models').waitFor();
    await files.rowAction('models', '下载');
    await toast(page, '已加入下载队列（1项）').waitFor();

    await page.getByRole('link', { name: /传输任务/ }).click();
    const transfers = new TransfersPage(page);
    await transfers.tab('下载').click();
    const folder = transfers.task('models');
    await folder.getByRole('button', { name: '暂停' }).waitFor({ timeout: 20_000 });
    await folder.getByText(/%/).waitFor();
    await folder.getByRole('button', { name: '暂停' }).click();
    await folder.getByText('已暂停').waitFor({ timeout: 20_000 });
    await folder.getByRole('button', { name: '开始' }).waitFor();
    assert.equal(await standin.control('release-downloads'), 'ok');

    // The children: the small file done, the held one paused with the folder.
    await folder.getByRole('button', { name: '查看 models 的子任务' }).click();
    await page.getByRole('button', { name: '返回' }).waitFor();
    await transfers.task('config.json').getByText('已完成').waitFor({ timeout: 20_000 });
    await transfers.task('checkpoint-500.bin').getByText('已暂停').waitFor();
    await page.getByRole('button', { name: '返回' }).click();

    await folder.getByRole('button', { name: '开始' }).click();
    await folder.getByText('已完成').waitFor({ timeout: 60_000 });
    await folder.getByRole('button', { name: '打开' }).waitFor();
    const local = path.join(env.home.home, 'Downloads', 'models', 'resnet50-finetune', 'checkpoint-500.bin');
    await eventually(() => existsSync(local) && statSync(local).size === CHECKPOINT_BYTES, 'the whole checkpoint on disk', 20_000);
  });
});
