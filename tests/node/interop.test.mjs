// The official MCP TypeScript client against the tool server, over the
// loopback endpoint and over the stdio bridge.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { connectStdio, startToolServer, transports } from './harness.mjs';

const readTools = [
  'domain_list',
  'setting_get_preferences',
  'setting_get_selection',
  'setting_get_app_version',
  'setting_list_import_profiles',
];
const writeGate =
  '写操作权限未开启：请在客户端「设置 → AI 助手（MCP）」中打开「允许 AI 助手修改数据」后重试';

for (const { name, connect } of transports) {
  describe(`official client over ${name}`, () => {
    let server;
    before(async () => {
      server = await startToolServer();
    });
    after(async () => {
      await server.stop();
    });

    it('initializes against the server "zentora" with its instructions', async () => {
      const client = await connect(server);
      try {
        assert.deepEqual(client.getServerVersion(), { name: 'zentora', title: 'Quorrel客户端', version: '1.0.0' });
        assert.match(client.getInstructions(), /^Quorrel桌面客户端的本地 MCP 服务。\n/);
        assert.deepEqual(await client.ping(), {});
      } finally {
        await client.close();
      }
    });

    it('lists only read tools on a read-only session, each hinted read-only', async () => {
      const client = await connect(server);
      try {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), readTools);
        for (const tool of tools) {
          assert.equal(tool.annotations.readOnlyHint, true, tool.name);
          assert.equal(tool.inputSchema.type, 'object', tool.name);
        }
      } finally {
        await client.close();
      }
    });

    it('calls read tools and gets their JSON text', async () => {
      const client = await connect(server);
      try {
        const version = await client.callTool({ name: 'setting_get_app_version', arguments: {} });
        assert.deepEqual(version.content, [{ type: 'text', text: '{"version":"3.1.2"}' }]);
        assert.notEqual(version.isError, true);
        const regions = await client.callTool({ name: 'domain_list' });
        const list = JSON.parse(regions.content[0].text);
        assert.deepEqual(list.find((r) => r.domain === 2), { domain: 2, displayName: '华北二区' });
      } finally {
        await client.close();
      }
    });

    it('refuses a write tool on a read-only session as an unknown tool (-32602)', async () => {
      const client = await connect(server);
      try {
        await assert.rejects(client.callTool({ name: 'setting_set_theme', arguments: { theme: 'dark' } }), (e) => {
          assert.ok(e instanceof McpError, String(e));
          assert.equal(e.code, -32602);
          return true;
        });
      } finally {
        await client.close();
      }
    });

    it('keeps a full session but refuses its write calls once writing is switched off', async () => {
      await server.command('allow_write on');
      const client = await connect(server);
      try {
        const { tools } = await client.listTools();
        assert.ok(tools.some((t) => t.name === 'setting_set_theme' && t.annotations.readOnlyHint === false));
        const written = await client.callTool({ name: 'setting_set_theme', arguments: { theme: 'dark' } });
        assert.deepEqual(written.content, [{ type: 'text', text: '{"ok":true}' }]);

        await server.command('allow_write off');
        assert.equal((await client.listTools()).tools.length, tools.length);
        const refused = await client.callTool({ name: 'setting_set_theme', arguments: { theme: 'light' } });
        assert.equal(refused.isError, true);
        assert.deepEqual(refused.content, [{ type: 'text', text: writeGate }]);
        const prefs = await client.callTool({ name: 'setting_get_preferences' });
        assert.equal(JSON.parse(prefs.content[0].text).theme, 'dark');
      } finally {
        await server.command('allow_write off');
        await client.close();
      }
    });
  });
}

describe('stdio bridge across a client restart', () => {
  let server;
  before(async () => {
    server = await startToolServer();
  });
  after(async () => {
    await server.stop();
  });

  it('finds the restarted endpoint, opens a new session and answers the next call', async () => {
    const client = await connectStdio(server);
    try {
      const before = await client.callTool({ name: 'setting_get_app_version' });
      assert.equal(before.content[0].text, '{"version":"3.1.2"}');
      const oldURL = new URL(server.status.url);
      const restarted = await server.command('restart');
      const newURL = new URL(restarted.url);
      assert.equal(newURL.searchParams.get('token'), oldURL.searchParams.get('token'), 'the access token is kept');

      const again = await client.callTool({ name: 'setting_get_app_version' });
      assert.equal(again.content[0].text, '{"version":"3.1.2"}');
      assert.match(client.bridgeStderr(), /\[zentora-mcp\] 已连接到客户端 MCP 端点 http:\/\/127\.0\.0\.1:\d+\/mcp\n/);
    } finally {
      await client.close();
    }
  });

  it('answers a request with -32000 while no endpoint runs', async () => {
    const client = await connectStdio(server);
    try {
      await server.command('stop');
      await assert.rejects(client.callTool({ name: 'setting_get_app_version' }), (e) => {
        assert.equal(e.code, -32000);
        assert.match(e.message, /无法连接Quorrel客户端：/);
        return true;
      });
    } finally {
      await server.command('restart');
      await client.close();
    }
  });
});
