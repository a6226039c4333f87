// The tool server under test: the interop server (the real engine and tools
// over a real settings database, regions from the seeded stand-in) in a
// private configuration folder, and the official MCP client connected to it
// over HTTP or through `quorrel --mcp-stdio`.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const serverBin = process.env.MCP_INTEROP_SERVER;
const quorrelBin = process.env.QUORREL_BIN;
if (!serverBin || !quorrelBin) throw new Error('MCP_INTEROP_SERVER and QUORREL_BIN must name the built binaries');

/** Starts the interop server; resolves once its endpoint runs. */
export async function startToolServer() {
  const home = mkdtempSync(join(tmpdir(), 'quorrel-mcp-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), ZENTORA_MCP_PORT: '0' };
  delete env.ZENTORA_MCP_URL;
  delete env.ZENTORA_MCP_DISABLED;
  const child = spawn(serverBin, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const nextStatus = () => new Promise((resolve) => waiting.push(resolve));
  const first = await nextStatus();
  const server = {
    env,
    status: first,
    /** Sends one command and resolves with the status printed after it. */
    async command(text) {
      const next = nextStatus();
      child.stdin.write(`${text}\n`);
      server.status = await next;
      return server.status;
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
  return server;
}

/** The official client over the endpoint URL the status shows. */
export async function connectHTTP(server) {
  const client = new Client({ name: 'interop-http', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.status.url)));
  return client;
}

/** The official client over `quorrel --mcp-stdio` started as an agent would. */
export async function connectStdio(server) {
  const client = new Client({ name: 'interop-stdio', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: quorrelBin, args: ['--mcp-stdio'], env: server.env, stderr: 'pipe' });
  const stderr = [];
  transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
  await client.connect(transport);
  client.bridgeStderr = () => stderr.join('');
  return client;
}

export const transports = [
  { name: 'streamable HTTP', connect: connectHTTP },
  { name: 'stdio bridge', connect: connectStdio },
];
