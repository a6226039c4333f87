/**
 * The real client in browser mode against the stand-in service, for tests
 * that check the bindings' decoders against what the back end really sends.
 * Node only; needs QUORREL_BIN (the client) and QUORREL_STANDIN (the
 * stand-in seeded with the demo account).
 */
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { CallError, setTransport, type Transport } from '../runtime/transport';

export const liveBinaries = (): { client: string; standin: string } | null => {
  const client = process.env.QUORREL_BIN ?? '';
  const standin = process.env.QUORREL_STANDIN ?? '';
  if (client && standin) return { client, standin };
  // In CI a suite that cannot run is a failure, never a silent pass.
  if (process.env.CI === 'true') throw new Error('QUORREL_BIN and QUORREL_STANDIN are required in CI');
  return null;
};

export const DEMO_LOGIN = { mobile: '13800000000', password: 'demo-password' };

function firstLine(proc: ChildProcess, prefix: string, what: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start within 20 s`)), 20_000);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code} before it was ready`));
    });
    readline.createInterface({ input: proc.stdout! }).on('line', (line) => {
      if (!line.startsWith(prefix)) return;
      clearTimeout(timer);
      resolve(line.slice(prefix.length).trim());
    });
  });
}

function stopped(proc: ChildProcess): Promise<void> {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => proc.kill('SIGKILL'), 5_000);
    proc.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    proc.kill('SIGTERM');
  });
}

export interface LiveBackend {
  stop(): Promise<void>;
}

/** Starts both, makes the bound calls of this test process go to the client, and signs nothing in. */
export async function startLiveBackend(bins: { client: string; standin: string }): Promise<LiveBackend> {
  const root = mkdtempSync(path.join(tmpdir(), 'quorrel-vitest-'));
  const dirs = ['home', 'config', 'run'].map((d) => path.join(root, d));
  for (const d of dirs) mkdirSync(d, { recursive: true, mode: 0o700 });
  const standin = spawn(bins.standin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const processes: ChildProcess[] = [standin];
  const stop = async () => {
    for (const p of processes.reverse()) await stopped(p);
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const baseUrl = await firstLine(standin, 'standin-base-url:', 'the stand-in');
    const client = spawn(bins.client, [], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: {
        PATH: process.env.PATH,
        HOME: dirs[0],
        XDG_CONFIG_HOME: dirs[1],
        XDG_RUNTIME_DIR: dirs[2],
        LANG: 'C.UTF-8',
        ZENTORA_BROWSER_MODE: '1',
        QUORREL_BASE_URL: baseUrl,
        ZENTORA_UPDATE_URL: 'http://127.0.0.1:9/zentora/v3/update.json',
        ZENTORA_SENTRY_ENABLED: '0',
        ZENTORA_MCP_DISABLED: '1',
      },
    });
    processes.push(client);
    const start = new URL(await firstLine(client, 'zentora-browser-url:', 'the client'));
    // The start address hands out the launch secret as a cookie.
    const opened = await fetch(start, { redirect: 'manual' });
    const cookie = (opened.headers.get('set-cookie') ?? '').split(';')[0];
    const transport: Transport = async (methodId, args) => {
      const res = await fetch(new URL('/__runtime/call', start.origin), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: start.origin, Cookie: cookie },
        body: JSON.stringify({ callId: `vitest-${methodId}-${Math.random()}`, methodId, args }),
      });
      const reply = (await res.json()) as { result?: unknown; error?: unknown; code?: unknown; message?: unknown };
      if (!res.ok || reply.error !== undefined) {
        const coded = typeof reply.code === 'number' && typeof reply.message === 'string' ? { code: reply.code, message: reply.message } : null;
        throw new CallError(String(reply.error ?? res.status), 'failed', 0, coded);
      }
      return reply.result ?? null;
    };
    setTransport(transport);
    return { stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
