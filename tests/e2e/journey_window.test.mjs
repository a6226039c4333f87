// The whole journey in the client's real window (GTK + WebKitGTK) under a
// private X server: the same steps as in browser mode, from a fresh
// configuration folder, with clicks and typing as X input, the folder picked
// in the toolkit's own file dialog, and a screenshot of the window's page per
// step. Run it under tests/shell/run_in_xvfb.sh (CTest does).
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { promisify } from 'node:util';
import { ARTIFACTS, eventually, makeHome, missingServices, startStandin, startWindowClient } from './harness.mjs';
import { journeyTests } from './journey.mjs';
import { WindowPage } from './window_driver.mjs';

const exec = promisify(execFile);
const run = (file, args) => exec(file, args, { timeout: 60_000 });
const needed = missingServices('auth.AuthService', 'fs.FsService', 'transfer.TransferService', 'instance.InstanceService', 'mcp.Service');

/** The client's visible X windows other than the main one (its dialogs). */
async function dialogWindows(pid, main) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).catch(() => ({ stdout: '' }));
  return stdout
    .split('\n')
    .map((w) => w.trim())
    .filter((w) => w && w !== main);
}

describe('the whole journey in the real window', { skip: needed }, () => {
  const j = { state: {} };

  before(async () => {
    j.world = { standin: await startStandin(), home: makeHome() };
    // The tool server runs (on a port of its own) so an MCP client can connect.
    j.world.client = await startWindowClient(j.world.home, j.world.standin.baseUrl, {
      ZENTORA_MCP_DISABLED: '',
      ZENTORA_MCP_PORT: '0',
    });
    j.page = await WindowPage.open(j.world.client.inspectorAddress);
    j.shot = (name) => j.page.screenshot({ path: path.join(ARTIFACTS, `journey-window-${name}.png`) });
    // The toolkit's folder dialog: the path typed into its location field, then accepted.
    j.pickFolder = async (dir, button) => {
      const pid = j.world.client.proc.pid;
      await button.click();
      const [dialog] = await eventually(async () => {
        const found = await dialogWindows(pid, j.page.windowId);
        return found.length ? found : null;
      }, 'the folder dialog', 30_000);
      // The location field completes a typed name inline when one folder
      // alone starts with it (and Return would then open that folder instead
      // of choosing it): a sibling that shares the name keeps it as typed.
      mkdirSync(`${dir}.sibling`, { recursive: true });
      await run('xdotool', ['windowfocus', '--sync', dialog]);
      // Out of the recent files (where a typed folder is not taken) into the
      // home folder, then the folder's path typed into the location field.
      await run('xdotool', ['key', '--clearmodifiers', 'alt+Home', 'ctrl+l']);
      await run('xdotool', ['type', '--delay', '15', '--', dir]);
      await run('xdotool', ['key', 'Return']);
      await eventually(async () => (await dialogWindows(pid, j.page.windowId)).length === 0, 'the folder dialog to close', 30_000);
    };
  });
  after(async () => {
    j.page?.close();
    await j.world?.client?.stop();
    await j.world?.standin?.stop();
    j.world?.home?.remove();
  });

  journeyTests(j, 'real window');
});
