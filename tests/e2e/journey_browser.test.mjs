// The whole journey in browser mode: the real client and back end from a
// fresh configuration folder, driven through Chromium, one screenshot per step.
import { after, before, describe } from 'node:test';
import { missingServices, newContext, openClient, screenshot, startWorld } from './harness.mjs';
import { answerDialogs } from './pages.mjs';
import { journeyTests } from './journey.mjs';

const needed = missingServices('auth.AuthService', 'fs.FsService', 'transfer.TransferService', 'instance.InstanceService', 'mcp.Service');

describe('the whole journey in browser mode', { skip: needed }, () => {
  const j = { state: {} };

  before(async () => {
    // The tool server runs (on a port of its own) so an MCP client can connect.
    j.world = await startWorld({ clientEnv: { ZENTORA_MCP_DISABLED: '', ZENTORA_MCP_PORT: '0' } });
    j.context = await newContext(j.world.browser, { viewport: { width: 1280, height: 800 } });
    ({ page: j.page } = await openClient(j.context, j.world.client));
    j.shot = (name) => screenshot(j.page, `journey-browser-${name}`);
    // Browser mode answers the native folder dialog from a script.
    j.pickFolder = async (dir, button) => {
      await answerDialogs(j.page, [{ paths: [dir] }]);
      await button.click();
    };
  });
  after(async () => {
    await j.context?.close();
    await j.world?.stop();
  });

  journeyTests(j, 'browser mode');
});
