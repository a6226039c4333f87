// Time to the login page in browser mode: from starting the client to the
// login page's heading in Chromium (Debian's, headless, already running), on
// a fresh profile (cold) and on a reload of the same page (warm, from the
// browser's cache where the client allows it).
//
//   node bench/startup_browser.mjs <quorrel> [runs]
// Prints one line per run and the medians.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [bin, runsArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: startup_browser.mjs <quorrel> [runs]');
  process.exit(2);
}
const runs = Number(runsArg ?? 5);
const HEADING = '登录你的工作空间';

function startClient(home) {
  const proc = spawn(bin, [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      LANG: 'C.UTF-8',
      ZENTORA_BROWSER_MODE: '1',
      QUORREL_BASE_URL: 'http://127.0.0.1:9',
      ZENTORA_UPDATE_URL: 'http://127.0.0.1:9/zentora/v3/update.json',
      ZENTORA_SENTRY_ENABLED: '0',
      ZENTORA_MCP_DISABLED: '1',
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no start URL within 20 s')), 20_000);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      if (!line.startsWith('zentora-browser-url:')) return;
      clearTimeout(timer);
      resolve(line.slice('zentora-browser-url:'.length).trim());
    });
    proc.once('exit', (code) => reject(new Error(`client exited with ${code}`)));
  });
  return { proc, url };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await chromium.launch({
  executablePath: process.env.QUORREL_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
});
// SIGTERM, then SIGKILL when it has not exited 10 s later; resolves at its exit.
async function stopClient(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(timer);
}

const cold = [];
const warm = [];
try {
  for (let i = 1; i <= runs; i++) {
    const home = mkdtempSync(path.join(tmpdir(), 'quorrel-startup-'));
    mkdirSync(path.join(home, 'config'));
    mkdirSync(path.join(home, 'run'), { mode: 0o700 });
    const started = performance.now();
    const client = startClient(home);
    try {
      const url = await client.url;
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(url);
      await page.getByText(HEADING).first().waitFor({ timeout: 30_000 });
      const coldMs = performance.now() - started;
      const reloadStart = performance.now();
      await page.reload();
      await page.getByText(HEADING).first().waitFor({ timeout: 30_000 });
      const warmMs = performance.now() - reloadStart;
      await context.close();
      cold.push(coldMs);
      warm.push(warmMs);
      console.log(`run ${i}: login page ${coldMs.toFixed(0)} ms from start, reload ${warmMs.toFixed(0)} ms`);
    } finally {
      // Its folder goes only once it has exited: it writes there as it stops.
      await stopClient(client.proc);
      rmSync(home, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
console.log(`median over ${runs} runs: login page ${median(cold).toFixed(0)} ms from start; reload ${median(warm).toFixed(0)} ms`);
