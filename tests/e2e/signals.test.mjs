// The client asked to stop by a signal (a desktop logout sends SIGTERM, a
// terminal SIGINT, a closed terminal SIGHUP) ends as quitting does: it exits
// with status 0, the tool server's endpoint file and the single-instance
// socket are gone, and a download it was running is kept, paused at the next
// start and resumable to the whole file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { QUORREL_BIN, callBound, eventually, launchBrowser, makeHome, newContext, openClient, startClient, startStandin } from './harness.mjs';
import { signedIn } from './pages.mjs';

const CHECKPOINT = '/models/resnet50-finetune/checkpoint-500.bin';
const CHECKPOINT_BYTES = 24 * 1024 * 1024;
// The tool server on any free port, so that it writes its endpoint file.
const WITH_TOOL_SERVER = { ZENTORA_MCP_DISABLED: '0', ZENTORA_MCP_PORT: '0' };

async function call(page, name, args = []) {
  const reply = await callBound(page, name, args);
  if (reply.error !== undefined) throw new Error(`${name}: ${reply.error}`);
  return reply.result;
}

/** Every Unix socket under `dir`, at any depth. */
function socketsUnder(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    if (statSync(full, { throwIfNoEntry: false })?.isSocket()) found.push(full);
  }
  return found;
}

describe('termination signals', () => {
  const env = {};
  before(async () => {
    env.standin = await startStandin();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.standin?.control('release-downloads');
    await env.browser?.close();
    await env.standin?.stop();
  });

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} runs the orderly shut-down and keeps the running download`, async () => {
      const home = makeHome();
      const endpointFile = path.join(home.config, 'zentora', 'mcp.json');
      let client;
      let context;
      try {
        client = await startClient(home, env.standin.baseUrl, WITH_TOOL_SERVER);
        context = await newContext(env.browser);
        let { page } = await signedIn(context, client);
        await call(page, 'setting.SettingService.SetAutoResumeTransfers', [false]);
        const { domain, line, scopeType, teamId } = await call(page, 'setting.SettingService.GetSelection');

        // The download stops after 1 MiB, so it is running when the signal comes.
        assert.equal(await env.standin.control(`stall-download ${CHECKPOINT} 1048576`), 'ok');
        const [queued] = await call(page, 'transfer.TransferService.QueueDownloads', [
          domain, line, [{ name: 'checkpoint-500.bin', path: CHECKPOINT, isDir: false, size: CHECKPOINT_BYTES }], scopeType, teamId ?? 0,
        ]);
        // Under way: running, with its first bytes in the partial file.
        let seen = 'nothing';
        await eventually(async () => {
          const task = (await call(page, 'transfer.TransferService.ListDownloadTasks')).find((t) => t.id === queued.id);
          const partial = statSync(`${queued.localPath}.part`, { throwIfNoEntry: false })?.size ?? 0;
          seen = `${task?.status} ${task?.transferredBytes} bytes, ${partial} in the partial file, ${task?.errorMsg ?? ''}`;
          return task?.status === 'running' && partial > 0;
        }, () => `the download under way (last seen: ${seen})`, 60_000);
        await eventually(() => existsSync(endpointFile), 'the tool server endpoint file');
        assert.ok(socketsUnder(home.runtime).length > 0, 'the single-instance socket while running');

        await context.close();
        client.proc.kill(signal);
        const code = await client.exited(20_000);
        assert.equal(client.proc.signalCode, null, `ended by ${client.proc.signalCode} instead of its shut-down`);
        assert.equal(code, 0);
        assert.ok(!existsSync(endpointFile), 'mcp.json left behind');
        assert.deepEqual(socketsUnder(home.runtime), [], 'the single-instance socket left behind');
        assert.equal(await env.standin.control('release-downloads'), 'ok');

        // The next start keeps the task, paused, and it resumes to the whole file.
        client = await startClient(home, env.standin.baseUrl, WITH_TOOL_SERVER);
        context = await newContext(env.browser);
        ({ page } = await openClient(context, client));
        await eventually(async () => (await callBound(page, 'auth.AuthService.HasSession')).result === true, 'the stored session');
        const kept = (await call(page, 'transfer.TransferService.ListDownloadTasks')).find((t) => t.id === queued.id);
        assert.equal(kept?.status, 'paused');
        await call(page, 'transfer.TransferService.ResumeDownloadTask', [queued.id]);
        const done = await eventually(async () => {
          const task = (await call(page, 'transfer.TransferService.ListDownloadTasks')).find((t) => t.id === queued.id);
          assert.notEqual(task?.status, 'failed', task?.errorMsg);
          return task?.status === 'completed' ? task : null;
        }, 'the resumed download', 60_000);
        assert.equal(done.transferredBytes, CHECKPOINT_BYTES);
        const local = readFileSync(done.localPath);
        assert.equal(createHash('sha256').update(local).digest('hex'), await env.standin.control(`file-sha256 personal ${CHECKPOINT}`));
      } finally {
        await context?.close().catch(() => {});
        await client?.stop();
        home.remove();
      }
    });
  }
});

// The stdio bridge, asked to stop while it waits for input, ends as it does
// at the end of its input: status 0, not killed by the signal.
describe('termination signals in the stdio bridge', () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} ends the bridge with status 0`, async () => {
      const home = makeHome();
      const bridge = spawn(QUORREL_BIN, ['--mcp-stdio'], {
        env: { PATH: process.env.PATH, HOME: home.home, XDG_CONFIG_HOME: home.config, ZENTORA_MCP_URL: 'http://127.0.0.1:9/mcp' },
        stdio: ['pipe', 'pipe', 'pipe'],
      });
      try {
        let err = '';
        bridge.stderr.on('data', (d) => (err += d));
        const ended = new Promise((resolve) => bridge.once('exit', (code, sig) => resolve({ code, sig })));
        await eventually(() => err.includes('已连接到客户端 MCP 端点'), 'the bridge waiting for input');
        bridge.kill(signal);
        const { code, sig } = await ended;
        assert.equal(sig, null, `ended by ${sig}`);
        assert.equal(code, 0, err);
      } finally {
        if (bridge.exitCode === null && bridge.signalCode === null) bridge.kill('SIGKILL');
        home.remove();
      }
    });
  }
});
