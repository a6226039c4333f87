// Installing and updating the client as a Linux user gets it: the .run
// package installs under a private home and registers the quorrel-desktop://
// handler; the installed client, offered a newer package, downloads and
// verifies it, hands it to the updater and quits, and the new version starts
// in its place.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, makeHome, newContext, openClient, screenshot, startClientAt, startStandin, startUpdateServer } from './harness.mjs';
import { settled, toast } from './pages.mjs';

const PACKAGE_A = process.env.QUORREL_RUN_PACKAGE ?? '';
const PACKAGE_B = process.env.QUORREL_NEXT_RUN_PACKAGE ?? '';
const VERSION_A = process.env.QUORREL_VERSION ?? '';
const VERSION_B = process.env.QUORREL_NEXT_VERSION ?? '';

/** The environment of a user whose home is `home` (XDG folders at their defaults under it, but configuration). */
function userEnv(home) {
  return { PATH: process.env.PATH, HOME: home.home, XDG_CONFIG_HOME: home.config, LANG: 'C.UTF-8' };
}

function run(file, args, env) {
  return execFileSync(file, args, { env, encoding: 'utf8', timeout: 60_000, stdio: ['ignore', 'pipe', 'pipe'] });
}

function linkHandler(home) {
  return run('xdg-mime', ['query', 'default', 'x-scheme-handler/quorrel-desktop'], userEnv(home)).trim();
}

/** Process IDs whose executable is `bin`. */
function processesOf(bin) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === bin) found.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

describe('install and update', () => {
  before(() => {
    for (const [name, value] of Object.entries({ PACKAGE_A, PACKAGE_B, VERSION_A, VERSION_B })) {
      assert.ok(value, `${name} is not set (run through CTest)`);
    }
  });

  test('the package installs for one user, registers the link handler, and uninstalls cleanly', () => {
    const home = makeHome();
    try {
      const env = userEnv(home);
      const out = run(PACKAGE_A, ['/S'], env);
      assert.doesNotMatch(out, /installed in/, 'the silent switch keeps the installer quiet');
      const prefix = path.join(home.home, '.local');
      const bin = path.join(prefix, 'bin', 'quorrel');
      assert.match(run(bin, ['--version'], env), new RegExp(`^Quorrel ${VERSION_A.replaceAll('.', '\\.')} `));
      const entry = readFileSync(path.join(prefix, 'share', 'applications', 'quorrel.desktop'), 'utf8');
      assert.match(entry, new RegExp(`^Exec="${bin}" %u$`, 'm'));
      assert.match(entry, /^MimeType=x-scheme-handler\/quorrel-desktop;$/m);
      assert.ok(existsSync(path.join(prefix, 'share', 'icons', 'hicolor', 'scalable', 'apps', 'quorrel.svg')));
      assert.ok(existsSync(path.join(prefix, 'share', 'doc', 'quorrel', 'LICENSE')));
      assert.equal(linkHandler(home), 'quorrel.desktop');

      // A second install over the first (as an update does) keeps one handler line.
      run(PACKAGE_A, ['/S'], env);
      const mimeapps = readFileSync(path.join(home.config, 'mimeapps.list'), 'utf8');
      assert.equal(mimeapps.match(/quorrel-desktop=/g)?.length, 1, mimeapps);

      run(path.join(prefix, 'share', 'quorrel', 'quorrel-setup'), ['--uninstall'], env);
      for (const f of ['bin/quorrel', 'share/applications/quorrel.desktop', 'share/doc/quorrel/LICENSE', 'share/quorrel']) {
        assert.ok(!existsSync(path.join(prefix, f)), `${f} is left after uninstalling`);
      }
      assert.equal(linkHandler(home), '');
    } finally {
      home.remove();
    }
  });

  describe('a running client offered a newer package', () => {
    let home;
    let standin;
    let updates;
    let browser;
    let client;
    let bin;
    let tmp;

    before(async () => {
      home = makeHome();
      tmp = path.join(home.root, 'tmp');
      mkdirSync(tmp, { mode: 0o700 });
      run(PACKAGE_A, ['/S'], userEnv(home));
      bin = path.join(home.home, '.local', 'bin', 'quorrel');
      standin = await startStandin();
      updates = await startUpdateServer(VERSION_B, readFileSync(PACKAGE_B), path.basename(PACKAGE_B));
      browser = await launchBrowser();
    });
    after(async () => {
      for (const pid of bin ? processesOf(bin) : []) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await browser?.close();
      await client?.stop();
      await updates?.stop();
      await standin?.stop();
      home?.remove();
    });

    test('downloads, verifies, installs and starts the new version', async () => {
      client = await startClientAt(bin, home, standin.baseUrl, { ZENTORA_UPDATE_URL: updates.manifestUrl, TMPDIR: tmp });
      const oldPid = client.proc.pid;
      const context = await newContext(browser);
      const { page } = await openClient(context, client);
      const ready = toast(page, '新版本准备就绪');
      await ready.waitFor({ timeout: 60_000 });
      await ready.getByText(`v${VERSION_B} 已下载`).waitFor();
      assert.equal(updates.state.downloads, 1);
      await settled(ready);
      await screenshot(page, 'install-update-ready');
      await ready.getByRole('button', { name: '立即重启' }).click();

      // The old client quits at once; the updater waits for it, installs and starts the new one.
      assert.equal(await client.exited(30_000), 0);
      const started = await eventually(
        () => {
          const pids = processesOf(bin).filter((pid) => pid !== oldPid);
          return pids.length ? pids : null;
        },
        'the new version to start',
        90_000,
      );
      assert.equal(started.length, 1);
      assert.match(run(bin, ['--version'], userEnv(home)), new RegExp(`^Quorrel ${VERSION_B.replaceAll('.', '\\.')} `));

      const log = readFileSync(path.join(tmp, 'zentora-updater.log'), 'utf8');
      for (const line of ['updater started', 'installer exit code: 0', 'launching target', 'updater finished']) {
        assert.ok(log.includes(line), `updater log lacks "${line}":\n${log}`);
      }
      assert.ok(!log.includes('forcing stop'), log);
      assert.equal(linkHandler(home), 'quorrel.desktop');
      await context.close();
    });
  });
});
