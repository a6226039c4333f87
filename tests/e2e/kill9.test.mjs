// Kill -9 across the whole client: folder uploads, settings and saved
// profiles are written while the client is killed at random moments, then it
// is started again. Whatever a call acknowledged before the kill must still
// be there afterwards, a task seen completed stays completed with all its
// bytes, every queued upload finally lands whole in the cloud space, and the
// database passes its integrity check.
//
// QUORREL_KILLS sets the number of kills (scripts/kill9 runs 50; CTest 8).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callBound, eventually, launchBrowser, makeHome, newContext, openClient, startClient, startStandin } from './harness.mjs';
import { signedIn } from './pages.mjs';

const KILLS = Number(process.env.QUORREL_KILLS ?? 8);
const FILES_PER_FOLDER = 3;

/** A seeded random source, so a failing run can be repeated with QUORREL_KILL_SEED. */
function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 2 ** 32;
  };
}

async function call(page, name, args = []) {
  const reply = await callBound(page, name, args);
  if (reply.error !== undefined) throw new Error(`${name}: ${reply.error}`);
  return reply.result;
}

describe('kill -9 at random moments', () => {
  const seed = Number(process.env.QUORREL_KILL_SEED ?? Date.now() % 1e9);
  const rnd = random(seed);
  const env = {};
  // What the client acknowledged: it must survive every later kill.
  const stats = { rounds: 0 };
  const acked = { concurrency: new Set(), lastConcurrency: null, profiles: new Set(), tasks: new Map(), completed: new Set() };

  before(async () => {
    env.standin = await startStandin();
    env.browser = await launchBrowser();
    env.home = makeHome();
    env.local = path.join(env.home.root, 'uploads');
    console.log(`kill9: ${KILLS} kills, seed ${seed}`);
  });
  after(async () => {
    await env.context?.close().catch(() => {});
    await env.browser?.close();
    await env.client?.stop();
    await env.standin?.stop();
    env.home?.remove();
  });

  async function start(first) {
    env.client = await startClient(env.home, env.standin.baseUrl);
    env.context = await newContext(env.browser);
    env.page = first ? (await signedIn(env.context, env.client)).page : (await openClient(env.context, env.client)).page;
    await eventually(async () => (await callBound(env.page, 'auth.AuthService.HasSession')).result === true, 'the stored session');
    env.selection = await call(env.page, 'setting.SettingService.GetSelection');
  }

  async function kill() {
    env.client.proc.kill('SIGKILL');
    await env.client.exited(10_000);
    await env.context.close().catch(() => {});
  }

  /** Everything acknowledged before is still there. */
  async function checkAcknowledged(round) {
    const prefs = await call(env.page, 'setting.SettingService.GetPreferences');
    if (acked.lastConcurrency !== null) {
      assert.ok(
        acked.concurrency.has(prefs.transferConcurrency),
        `round ${round}: transfer concurrency ${prefs.transferConcurrency}, acknowledged ${acked.lastConcurrency}`,
      );
    }
    const profiles = new Set((await call(env.page, 'setting.SettingService.ListImportSourceProfiles', ['s3'])).map((p) => p.name));
    for (const name of acked.profiles) assert.ok(profiles.has(name), `round ${round}: profile ${name} was lost`);
    const tasks = new Map((await call(env.page, 'transfer.TransferService.ListUploadTasks')).map((t) => [t.id, t]));
    for (const [id, name] of acked.tasks) assert.ok(tasks.has(id), `round ${round}: task ${id} (${name}) was lost`);
    for (const id of acked.completed) {
      const t = tasks.get(id);
      assert.equal(t?.status, 'completed', `round ${round}: completed task ${id} is now ${t?.status}`);
      assert.equal(t.transferredBytes, t.totalBytes, `round ${round}: completed task ${id} lost bytes`);
    }
    return tasks;
  }

  /** A folder of files of random sizes under the local uploads folder. */
  function makeFolder(round) {
    const dir = path.join(env.local, `round-${round}`);
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < FILES_PER_FOLDER; i++) {
      writeFileSync(path.join(dir, `part-${i}.bin`), randomBytes(256 * 1024 + Math.floor(rnd() * 12 * 1024 * 1024)));
    }
    return dir;
  }

  test('acknowledged writes, completed tasks and uploaded bytes survive every kill', async () => {
    await start(true);
    await call(env.page, 'fs.FsService.CreateFolder', [env.selection.domain, env.selection.line, '/kill9', env.selection.scopeType, env.selection.teamId ?? 0]).catch(() => {});
    for (let round = 1; round <= KILLS; round++) {
      if (round > 1) await start(false);
      const tasks = await checkAcknowledged(round);
      for (const [id, t] of tasks) if (t.status === 'completed') acked.completed.add(id);

      const { domain, line, scopeType, teamId } = env.selection;
      const writes = [
        (async () => {
          const n = 1 + Math.floor(rnd() * 5);
          acked.concurrency.add(n); // in flight: it may or may not have landed
          await call(env.page, 'setting.SettingService.SetTransferConcurrency', [n]);
          acked.concurrency = new Set([n]);
          acked.lastConcurrency = n;
        })(),
        (async () => {
          const name = `bucket-${round}`;
          await call(env.page, 'setting.SettingService.SaveImportSourceProfile', [
            { sourceType: 's3', name, s3Endpoint: 'https://s3.example.com', s3Region: 'us-east-1', s3Bucket: name, s3AccessKeyID: `AKIA${round}`, s3SecretAccessKey: `secret-${round}` },
          ]);
          acked.profiles.add(name);
        })(),
        (async () => {
          const dir = makeFolder(round);
          const queued = await call(env.page, 'transfer.TransferService.QueueUploads', [domain, line, '/kill9', [{ path: dir }], scopeType, teamId ?? 0]);
          for (const t of queued) acked.tasks.set(t.id, t.name);
        })(),
      ].map((p) => p.catch(() => {})); // a kill ends the calls in flight

      // Early moments are the likelier: most writes are still in flight then.
      await new Promise((resolve) => setTimeout(resolve, Math.floor(rnd() ** 2 * 1500)));
      await kill();
      await Promise.all(writes);
      stats.rounds++;
    }
    console.log(`kill9: ${stats.rounds} kills; acknowledged ${acked.tasks.size} folder uploads, ${acked.profiles.size} profiles; ${acked.completed.size} uploads seen completed between kills`);

    // One last start: every upload finishes, nothing acknowledged is gone.
    await start(false);
    await checkAcknowledged('final');
    await eventually(
      async () => {
        const tasks = await call(env.page, 'transfer.TransferService.ListUploadTasks');
        const open = tasks.filter((t) => !['completed', 'failed', 'canceled'].includes(t.status));
        return open.length === 0 ? tasks : null;
      },
      'every upload to end',
      120_000,
    );
    const tasks = await call(env.page, 'transfer.TransferService.ListUploadTasks');
    for (const t of tasks) assert.equal(t.status, 'completed', `${t.name}: ${t.status} ${t.errorMsg}`);
    const { domain, line, scopeType, teamId } = env.selection;
    for (let round = 1; round <= KILLS; round++) {
      const folder = `/kill9/round-${round}`;
      const listed = await callBound(env.page, 'fs.FsService.ListFiles', [domain, line, folder, scopeType, teamId ?? 0]);
      if (listed.error !== undefined) continue; // this round's folder was never queued
      for (const f of listed.result.infos) {
        const local = path.join(env.local, `round-${round}`, f.name);
        const size = Number(execFileSync('stat', ['-c', '%s', local], { encoding: 'utf8' }).trim());
        assert.equal(f.size, size, `${folder}/${f.name}: ${f.size} bytes in the cloud, ${size} locally`);
      }
    }
    await kill();
    const check = execFileSync('sqlite3', [path.join(env.home.config, 'zentora', 'data.db'), 'PRAGMA integrity_check;'], { encoding: 'utf8' });
    assert.equal(check.trim(), 'ok');
  });
});
