// The update flow: the first automatic check finds a newer version, the
// package is downloaded and verified by the back end, and the ready toast
// offers it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { emitInPage, launchBrowser, makeHome, missingServices, newContext, openClient, screenshot, startClient, startStandin } from './harness.mjs';
import { settled, toast } from './pages.mjs';

/** A manifest and package server on loopback; counts the package downloads. */
async function startUpdateServer(version) {
  const pkg = Buffer.from('#!/bin/sh\nexit 0\n');
  const state = { downloads: 0 };
  const server = http.createServer((req, res) => {
    const { port } = server.address();
    if (req.url === '/zentora/v3/update.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          version,
          release_date: '2026-01-01',
          release_notes: 'notes',
          mandatory: false,
          platforms: {
            'linux-amd64': {
              url: `http://127.0.0.1:${port}/quorrel-${version}.run`,
              size: pkg.length,
              checksum: `sha256:${createHash('sha256').update(pkg).digest('hex')}`,
            },
          },
        }),
      );
      return;
    }
    if (req.url === `/quorrel-${version}.run`) {
      state.downloads++;
      res.setHeader('Content-Length', pkg.length);
      res.end(pkg);
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    manifestUrl: `http://127.0.0.1:${server.address().port}/zentora/v3/update.json`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe('the update toast', { skip: missingServices('update.Service', 'setting.SettingService') }, () => {
  let standin;
  let updates;
  let home;
  let client;
  let browser;

  before(async () => {
    standin = await startStandin();
    updates = await startUpdateServer('3.2.0');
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
