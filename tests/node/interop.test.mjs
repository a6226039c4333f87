// The official MCP TypeScript client against the tool server, over the
// loopback endpoint and over the stdio bridge.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { connectStdio, startToolServer, transports } from './harness.mjs';

// Every tool in registry order, with its write mark.
const allTools = [
  ['auth_get_user_info', false], ['auth_has_session', false], ['auth_list_team_subvolumes', false],
  ['auth_register_user_domain', true], ['auth_register_course_domain', true],
  ['domain_list', false],
  ['instance_list', false], ['instance_get', false], ['instance_get_bills', false], ['instance_get_monitor', false],
  ['instance_get_monitor_chart', false], ['instance_get_operation_data', false], ['instance_operate', true],
  ['instance_execute_operation', true],
  ['rental_list_pools', false], ['rental_list_images', false], ['rental_get_account', false],
  ['rental_list_teams', false], ['rental_get_image_config', false], ['rental_rent_instance', true],
  ['terminal_open', true], ['terminal_write', true], ['terminal_read', true], ['terminal_resize', true],
  ['terminal_close', true], ['terminal_close_all', true],
  ['fs_list_files', false], ['fs_create_folder', true], ['fs_rename_path', true], ['fs_delete_path', true],
  ['volume_get_capacity', false], ['volume_list_packages', false], ['volume_purchase_package', true],
  ['volume_renew_package', true], ['volume_set_auto_renewal', true], ['volume_quote_money_bonus', false],
  ['volume_purchase_with_bonus', true],
  ['environment_list', false], ['environment_get_quota', false], ['environment_list_transfers', false],
  ['environment_check_file', false], ['environment_rename', true], ['environment_delete', true],
  ['environment_recover', true], ['environment_transfer', true], ['environment_operate_transfer', true],
  ['transfer_list_tasks', false], ['transfer_list_subtasks', false], ['transfer_queue_downloads', true],
  ['transfer_queue_uploads', true], ['transfer_queue_imports', true], ['transfer_control_task', true],
  ['transfer_pause_all', true], ['transfer_open_path', true],
  ['setting_get_preferences', false], ['setting_get_selection', false], ['setting_get_app_version', false],
  ['setting_set_selection', true], ['setting_set_theme', true], ['setting_set_download_dir', true],
  ['setting_set_transfer_concurrency', true], ['setting_set_auto_resume', true],
  ['setting_set_developer_mode', true], ['setting_list_import_profiles', false],
  ['setting_save_import_profile', true], ['setting_delete_import_profile', true],
  ['update_check', false], ['update_ignore_version', true], ['update_download', true],
  ['log_export', true],
];
const readTools = allTools.filter(([, write]) => !write).map(([name]) => name);
const writeTools = allTools.filter(([, write]) => write).map(([name]) => name);

const secretSuffixes = ['password', 'passwd', 'passphrase', 'secret', 'secretkey', 'secretaccesskey', 'sessiontoken',
  'token', 'privatekey', 'credential', 'credentials', 'cred', 'authorization', 'apikey'];

// The keys of a JSON value, at any depth, that name a secret.
function secretKeys(value, found = []) {
  if (Array.isArray(value)) {
    for (const v of value) secretKeys(v, found);
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      const norm = k.trim().toLowerCase().replace(/[-_ ]/g, '');
      if (norm && secretSuffixes.some((s) => norm.endsWith(s))) found.push(k);
      secretKeys(v, found);
    }
  }
  return found;
}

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

    it('calls every read tool against the stand-in, none answering a secret', async () => {
      const client = await connect(server);
      try {
        const text = async (name, args) => {
          const r = await client.callTool({ name, arguments: args });
          return { isError: r.isError === true, text: r.content[0].text };
        };
        const instance = await text('instance_get', { id: 9001 });
        const displayId = /"displayID":"([^"]+)"/.exec(instance.text)?.[1] ?? '';
        const pools = await text('rental_list_pools', { category: 0 });
        const poolId = /"resource_pool_id":"?([^",}]+)/.exec(pools.text)?.[1] ?? '';
        const args = {
          auth_list_team_subvolumes: { groupID: 501 },
          instance_get: { id: 9001 },
          instance_get_bills: { displayId },
          instance_get_monitor: { displayId },
          instance_get_monitor_chart: { displayId, chartTypes: [1, 2] },
          instance_get_operation_data: { id: 9001, action: 'renew-package' },
          rental_list_pools: { category: 0 },
          rental_list_images: { resourcePoolID: poolId, category: 0, mode: 'system' },
          fs_list_files: { path: '/' },
          volume_get_capacity: { domain: 0 },
          volume_list_packages: { domain: 0 },
          volume_quote_money_bonus: { domain: 0, itemID: 1003 },
          environment_check_file: { path: '/workspace/train.py' },
          transfer_list_tasks: { kind: 'download' },
          transfer_list_subtasks: { kind: 'download', parentId: 1 },
          setting_list_import_profiles: { sourceType: 's3' },
        };
        const results = {};
        for (const name of readTools) {
          const r = await text(name, args[name] ?? {});
          assert.equal(r.isError, false, `${name}: ${r.text}`);
          assert.deepEqual(secretKeys(JSON.parse(r.text)), [], name);
          results[name] = JSON.parse(r.text);
        }
        // The selection's personal space of region 0 on the stand-in's file server.
        assert.ok(results.fs_list_files.infos.some((f) => f.name === 'README.md'), JSON.stringify(results.fs_list_files));
        assert.deepEqual(results.environment_check_file, { exists: true, size: 15 });
        assert.equal(results.update_check.hasUpdate, false);
        assert.deepEqual(results.transfer_list_tasks, []);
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
        assert.deepEqual(tools.map((t) => t.name), allTools.map(([name]) => name));
        for (const tool of tools) {
          assert.equal(tool.annotations.readOnlyHint, !writeTools.includes(tool.name), tool.name);
        }
        // Every write tool runs its own checks while writing is allowed; closing
        // every terminal needs no argument and no login, so it succeeds.
        for (const name of writeTools) {
          const r = await client.callTool({ name, arguments: {} });
          if (name === 'terminal_close_all') {
            assert.deepEqual(r.content, [{ type: 'text', text: '{"ok":true}' }], name);
            continue;
          }
          assert.equal(r.isError, true, name);
          assert.notEqual(r.content[0].text, writeGate, name);
        }
        // An import whose source carries credentials never shows them again.
        const queued = await client.callTool({
          name: 'transfer_queue_imports',
          arguments: {
            items: [{
              targetPath: '/imports/page.html',
              totalBytes: 10,
              options: { sourceType: 'http', httpURL: 'https://agent:pw-1@files.example.test/page.html?token=tok-2' },
            }],
          },
        });
        assert.notEqual(queued.isError, true, queued.content[0].text);
        const imports = await client.callTool({ name: 'transfer_list_tasks', arguments: { kind: 'import' } });
        for (const text of [queued.content[0].text, imports.content[0].text]) {
          for (const secret of ['agent', 'pw-1', 'tok-2', 'enc:v1:']) assert.ok(!text.includes(secret), `${secret} in ${text}`);
        }
        assert.deepEqual(JSON.parse(imports.content[0].text).map((t) => t.localPath),
          ['https://files.example.test/page.html']);
        await client.callTool({ name: 'transfer_control_task',
          arguments: { kind: 'import', taskId: JSON.parse(imports.content[0].text)[0].id, action: 'cancel' } });

        const written = await client.callTool({ name: 'setting_set_theme', arguments: { theme: 'dark' } });
        assert.deepEqual(written.content, [{ type: 'text', text: '{"ok":true}' }]);

        await server.command('allow_write off');
        assert.equal((await client.listTools()).tools.length, tools.length);
        for (const name of writeTools) {
          const r = await client.callTool({ name, arguments: {} });
          assert.equal(r.isError, true, name);
          assert.deepEqual(r.content, [{ type: 'text', text: writeGate }], name);
        }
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
