// Installing and updating the client as a Linux user gets it: the .run
// package installs under a private home (default or custom XDG folders),
// writes a desktop entry that validates, registers the quorrel-desktop://
// handler that xdg-open and gio follow without a desktop environment, and
// uninstalls back to the home it found; the installed client, offered a
// newer package, downloads and verifies it, hands it to the updater and
// quits, and the new version starts in its place.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, makeHome, newContext, openClient, screenshot, startClientAt, startStandin, startUpdateServer } from './harness.mjs';
import { settled, toast } from './pages.mjs';

const PACKAGE_A = process.env.QUORREL_RUN_PACKAGE ?? '';
const PACKAGE_B = process.env.QUORREL_NEXT_RUN_PACKAGE ?? '';
const VERSION_A = process.env.QUORREL_VERSION ?? '';
const VERSION_B = process.env.QUORREL_NEXT_VERSION ?? '';

/** The environment of a user whose home is `home` (XDG folders at their defaults under it, but configuration). */
function userEnv(home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home.home, XDG_CONFIG_HOME: home.config, LANG: 'C.UTF-8', ...extra };
}

function run(file, args, env) {
  return execFileSync(file, args, { env, encoding: 'utf8', timeout: 60_000, stdio: ['ignore', 'pipe', 'pipe'] });
}

/** Runs a program and gives its exit status and everything it printed. */
function runAll(file, args, env) {
  const r = spawnSync(file, args, { env, encoding: 'utf8', timeout: 60_000 });
  return { status: r.status, output: `${r.stdout}${r.stderr}` };
}

function linkHandler(env) {
  return run('xdg-mime', ['query', 'default', 'x-scheme-handler/quorrel-desktop'], env).trim();
}

/**
 * Every entry under `roots`, one line each with its kind, path and (for
 * files) a hash of its contents, sorted; the subtrees in `skip` left out.
 */
function listing(roots, skip = []) {
  const lines = [];
  const walk = (p) => {
    if (skip.includes(p)) return;
    const st = lstatSync(p);
    if (st.isDirectory()) {
      lines.push(`d ${p}`);
      for (const name of readdirSync(p)) walk(path.join(p, name));
    } else if (st.isSymbolicLink()) {
      lines.push(`l ${p} -> ${readlinkSync(p)}`);
    } else {
      lines.push(`f ${p} ${createHash('sha256').update(readFileSync(p)).digest('hex')}`);
    }
  };
  for (const root of roots) walk(root);
  return lines.sort();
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

// Homes the package installs into. `dataHome` is XDG_DATA_HOME relative to
// the home (null: not set); `prepare` puts the user's own files in place
// first; `openers` are the programs that must hand a link to the running
// client without a desktop environment. xdg-utils 1.1.3 splits its data
// folders at blanks, so in a home whose path holds one neither xdg-open nor
// xdg-mime can find any entry (`xdgUtils` false): there the handler is read
// from mimeapps.list and gio opens the link.
const HOMES = [
  {
    name: 'an empty home with the default XDG folders',
    dataHome: null,
    prepare: () => {},
    openers: ['xdg-open', 'gio'],
    xdgUtils: true,
  },
  {
    name: 'a custom XDG_DATA_HOME and the user\'s own handlers, cache and files already there',
    dataHome: 'my-data',
    prepare: (home, env) => {
      const apps = path.join(home.home, 'my-data', 'applications');
      mkdirSync(apps, { recursive: true });
      writeFileSync(
        path.join(apps, 'other.desktop'),
        '[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/other;\n',
      );
      run('update-desktop-database', [apps], env);
      writeFileSync(path.join(home.config, 'mimeapps.list'), '[Default Applications]\ntext/html=other.desktop\n');
      mkdirSync(path.join(home.home, '.local', 'bin'), { recursive: true });
      writeFileSync(path.join(home.home, '.local', 'bin', 'quorrel'), 'the user\'s own file\n');
    },
    openers: ['xdg-open', 'gio'],
    xdgUtils: true,
  },
  {
    // A desktop entry must quote such a path, which xdg-utils 1.1.3 cannot start without a desktop environment.
    name: 'a home whose path holds a blank',
    dataHome: null,
    homeName: 'my home',
    prepare: () => {},
    openers: ['gio'],
    xdgUtils: false,
  },
];

describe('install and update', () => {
  before(() => {
    for (const [name, value] of Object.entries({ PACKAGE_A, PACKAGE_B, VERSION_A, VERSION_B })) {
      assert.ok(value, `${name} is not set (run through CTest)`);
    }
  });

  describe('installs, opens links and uninstalls back to the home it found', () => {
    let standin;
    let browser;
    before(async () => {
      standin = await startStandin();
      browser = await launchBrowser();
    });
    after(async () => {
      await browser?.close();
      await standin?.stop();
    });

    for (const c of HOMES) {
      test(c.name, async () => {
        const home = makeHome();
        let client;
        try {
          if (c.homeName) {
            home.home = path.join(home.root, c.homeName);
            mkdirSync(home.home, { mode: 0o700 });
          }
          const cache = path.join(home.root, 'cache');
          const dataHome = c.dataHome ? path.join(home.home, c.dataHome) : path.join(home.home, '.local', 'share');
          const xdg = { XDG_RUNTIME_DIR: home.runtime, XDG_CACHE_HOME: cache };
          if (c.dataHome) xdg.XDG_DATA_HOME = dataHome;
          const env = userEnv(home, xdg);
          c.prepare(home, env);
          // The client's own configuration folder is its data, which uninstalling keeps.
          const roots = [home.home, home.config];
          const skip = [path.join(home.config, 'zentora')];
          const before = listing(roots, skip);

          const installed = runAll(PACKAGE_A, ['/S'], env);
          assert.equal(installed.status, 0, installed.output);
          assert.equal(installed.output, '', 'the silent switch keeps the package and its installer quiet');
          const bin = path.join(home.home, '.local', 'bin', 'quorrel');
          assert.match(run(bin, ['--version'], env), new RegExp(`^Quorrel ${VERSION_A.replaceAll('.', '\\.')} `));
          const entryPath = path.join(dataHome, 'applications', 'quorrel.desktop');
          const validated = runAll('desktop-file-validate', [entryPath], env);
          assert.deepEqual(validated, { status: 0, output: '' });
          const entry = readFileSync(entryPath, 'utf8');
          const exec = /[ ]/.test(bin) ? `"${bin}"` : bin;
          assert.equal(entry.match(/^Exec=.*$/m)?.[0], `Exec=${exec} %u`);
          assert.match(entry, /^MimeType=x-scheme-handler\/quorrel-desktop;$/m);
          assert.ok(existsSync(path.join(dataHome, 'icons', 'hicolor', 'scalable', 'apps', 'quorrel.svg')));
          assert.ok(existsSync(path.join(dataHome, 'doc', 'quorrel', 'LICENSE')));
          const handler = () =>
            c.xdgUtils
              ? linkHandler(env)
              : (readFileSync(path.join(home.config, 'mimeapps.list'), 'utf8').match(
                  /^x-scheme-handler\/quorrel-desktop=(.*)$/m,
                )?.[1] ?? '');
          assert.equal(handler(), 'quorrel.desktop');

          // A second install over the first (as an update does) keeps one handler line.
          assert.equal(runAll(PACKAGE_A, ['/S'], env).status, 0);
          const mimeapps = readFileSync(path.join(home.config, 'mimeapps.list'), 'utf8');
          assert.equal(mimeapps.match(/quorrel-desktop=/g)?.length, 1, mimeapps);

          // Links reach the running client through the registered entry, with nothing but the XDG variables set.
          client = await startClientAt(bin, home, standin.baseUrl, xdg);
          const context = await newContext(browser);
          const { page } = await openClient(context, client);
          for (const opener of c.openers) {
            const link = `quorrel-desktop://login?after=${opener}`;
            const vars = Object.entries({
              ...xdg,
              HOME: home.home,
              XDG_CONFIG_HOME: home.config,
              PATH: '/usr/bin:/bin',
            });
            // xdg-open's generic mode asks only that a display be named.
            if (opener === 'xdg-open') vars.push(['DISPLAY', ':99']);
            const command = opener === 'gio' ? ['gio', 'open', link] : ['xdg-open', link];
            const opened = runAll('env', ['-i', ...vars.map(([k, v]) => `${k}=${v}`), ...command], {});
            assert.equal(opened.status, 0, `${opener}: ${opened.output}`);
            await page.waitForURL(`**/login?after=${opener}`);
          }
          await context.close();
          await client.stop();
          client = null;

          const removed = runAll(path.join(dataHome, 'quorrel', 'quorrel-setup'), ['--uninstall', '/S'], env);
          assert.deepEqual(removed, { status: 0, output: '' });
          if (c.xdgUtils) assert.equal(linkHandler(env), '');
          assert.deepEqual(listing(roots, skip), before);
        } finally {
          await client?.stop();
          home.remove();
        }
      });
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
      assert.equal(linkHandler(userEnv(home)), 'quorrel.desktop');
      await context.close();
    });
  });
});
