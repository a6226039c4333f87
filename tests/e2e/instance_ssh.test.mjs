// The terminal and files tabs against a real SSH server: the stand-in points
// the demo's running instance at a loopback sshd, and the client's terminal
// sessions and instance file access reach it. Typing a command reads its
// output back, the context menu acts on the emulator, with automatic trust
// off an unknown host key is shown for confirmation before anything is
// recorded, and the files tab edits the server's disk.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { eventually, instanceSshd, missingServices, newContext, perTestAccount, screenshot } from './harness.mjs';
import { InstancesPage, SettingsPage, signedIn, TerminalPage } from './pages.mjs';

const NODE = 9001;

const sshFingerprint = (base64) => `SHA256:${createHash('sha256').update(Buffer.from(base64, 'base64')).digest('base64').replace(/=+$/, '')}`;

describe('instance terminal over a real sshd', { skip: missingServices('instance.InstanceService') }, () => {
  const env = perTestAccount({
    async prepare(env) {
      env.sshd = undefined;
      const sshd = await instanceSshd(env.standin, NODE);
      if (sshd.unavailable) {
        // A machine that cannot run sshd cannot run this suite; CI must.
        if (process.env.CI === 'true') throw new Error(`sshd required in CI: ${sshd.unavailable}`);
        env.skip = sshd.unavailable;
        return false;
      }
      env.sshd = sshd;
      return true;
    },
  });

  const knownHosts = () => path.join(env.home.config, 'zentora', 'terminal_known_hosts');

  test('typing a command reads its output back; the context menu acts on the emulator', async (t) => {
    if (env.skip) return t.skip(env.skip);
    const context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
    const { page, frame, errors } = await signedIn(context, env.client);
    const terminal = new TerminalPage(page);
    await terminal.open(frame);
    await terminal.connected();
    // Automatic trust is on by default: the key was recorded without a question.
    assert.equal(await terminal.trust.count(), 0);
    const recorded = readFileSync(knownHosts(), 'utf8');
    assert.match(recorded, new RegExp(`\\[127\\.0\\.0\\.1\\]:${env.sshd.port} ${env.sshd.keyType} ${env.sshd.keyBase64.replace(/[+/]/g, '\\$&')}`));

    // The shell's answer, not the typed line: only the shell computes 6 × 7.
    await terminal.typeLine('echo $((6*7))-from-sshd');
    await terminal.screen.getByText('42-from-sshd').waitFor({ timeout: 20_000 });
    // Input that is a character wider than one byte arrives whole.
    await terminal.typeLine('echo 终端-$((40+2))');
    await terminal.screen.getByText('终端-42', { exact: false }).waitFor({ timeout: 20_000 });

    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      await screenshot(page, `instance-terminal-live-${scheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });

    // The context menu: select everything, which enables copying; then clear the screen.
    const copy = terminal.panel.getByRole('button', { name: '复制选中内容' });
    assert.equal(await copy.isDisabled(), true);
    await terminal.panel.locator('.xterm-screen').click({ button: 'right' });
    for (const entry of ['复制', '粘贴', '全选', '查找…', '清屏', '字号']) {
      await terminal.menu.getByRole('menuitem', { name: entry, exact: true }).waitFor();
    }
    await screenshot(page, 'instance-terminal-context-menu');
    await terminal.menu.getByRole('menuitem', { name: '全选', exact: true }).click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('[role="tabpanel"] button')].find((x) => x.textContent === '复制选中内容');
      return b instanceof HTMLButtonElement && !b.disabled;
    });
    await terminal.contextMenu('清屏');
    await terminal.screen.getByText('42-from-sshd').waitFor({ state: 'detached' });
    await terminal.contextMenu('查找…');
    await terminal.panel.getByRole('textbox', { name: '在终端中查找' }).waitFor();

    // A second terminal is a second session on the same server.
    await terminal.panel.getByRole('button', { name: '新建终端' }).click();
    await terminal.panel.getByRole('tab', { name: '终端 2' }).waitFor();
    await terminal.connected();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('with automatic trust off an unknown host key waits for the user', async (t) => {
    if (env.skip) return t.skip(env.skip);
    const context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
    const { page, frame } = await signedIn(context, env.client);
    const settings = new SettingsPage(page);
    await settings.open(frame);
    await settings.autoTrust.click();
    await settings.autoTrust.and(page.locator('[aria-checked="false"]')).waitFor();

    const terminal = new TerminalPage(page);
    await terminal.open(frame);
    await terminal.trust.waitFor({ timeout: 20_000 });
    // The address and the server's own key fingerprint, nothing recorded yet.
    await terminal.trust.getByText(`127.0.0.1:${env.sshd.port}`).waitFor();
    await terminal.trust.getByText(sshFingerprint(env.sshd.keyBase64), { exact: true }).waitFor();
    assert.equal(existsSync(knownHosts()) && readFileSync(knownHosts(), 'utf8').includes(env.sshd.keyBase64), false);
    await screenshot(page, 'instance-terminal-trust');

    await terminal.trust.getByRole('button', { name: '取消' }).click();
    await terminal.status.filter({ hasText: '连接已取消' }).waitFor();
    assert.equal(existsSync(knownHosts()) && readFileSync(knownHosts(), 'utf8').includes(env.sshd.keyBase64), false);

    await terminal.panel.getByRole('button', { name: '重新连接' }).click();
    await terminal.trust.waitFor();
    await terminal.trust.getByRole('button', { name: '信任并连接' }).click();
    await terminal.connected();
    await eventually(() => existsSync(knownHosts()) && readFileSync(knownHosts(), 'utf8').includes(env.sshd.keyBase64), 'the trusted key recorded');
    await terminal.typeLine('echo trusted-$((1+1))');
    await terminal.screen.getByText('trusted-2').waitFor({ timeout: 20_000 });
    await context.close();
  });

  test('the files tab lists and edits the instance disk', async (t) => {
    if (env.skip) return t.skip(env.skip);
    const work = path.join(env.sshd.home, 'project');
    mkdirSync(work, { recursive: true });
    writeFileSync(path.join(work, 'train.py'), 'print("hello")\n');
    const context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
    const { page, frame } = await signedIn(context, env.client);
    await frame.sidebar.getByRole('link', { name: '我的实例' }).click();
    await new InstancesPage(page).row('ins-demo01').getByRole('button', { name: '打开实例文件' }).click();
    await page.waitForURL(`**/instances/${NODE}/files`);
    const tab = page.getByRole('region', { name: '实例文件' });
    const table = tab.getByRole('table', { name: '实例文件列表' });
    const firstFolder = env.sshd.home.split('/').filter(Boolean)[0];
    const listed = await Promise.race([
      table.getByRole('button', { name: firstFolder, exact: true }).waitFor({ timeout: 20_000 }).then(() => true),
      page.getByText('instance file access is not available').first().waitFor({ timeout: 20_000 }).then(() => false),
    ]);
    if (!listed) {
      if (process.env.CI === 'true') throw new Error('instance file access is required in CI');
      return t.skip('the client does not reach instance disks yet');
    }
    // Down to the test user's home, one folder at a time, as a user would.
    for (const name of [...env.sshd.home.split('/').filter(Boolean), 'project']) {
      await table.getByRole('button', { name, exact: true }).click();
      await tab.getByRole('navigation', { name: '当前路径' }).getByText(name, { exact: true }).waitFor();
    }
    await table.getByText('train.py').waitFor();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      await screenshot(page, `instance-files-live-${scheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });

    const dialog = page.getByRole('dialog');
    await tab.getByRole('button', { name: '新建文件夹' }).click();
    await dialog.getByRole('textbox', { name: '文件夹名称' }).fill('a:b');
    await dialog.getByRole('button', { name: '创建' }).click();
    await dialog.getByText(/^文件夹名称不能包含以下字符：/).waitFor();
    await dialog.getByRole('textbox', { name: '文件夹名称' }).fill('实验结果');
    await dialog.getByRole('button', { name: '创建' }).click();
    await table.getByRole('button', { name: '实验结果', exact: true }).waitFor();
    assert.equal(existsSync(path.join(work, '实验结果')), true);

    await tab.getByRole('button', { name: '更多操作 train.py' }).click();
    await page.getByRole('menu').getByRole('menuitem', { name: '重命名' }).click();
    await dialog.getByRole('textbox', { name: '新名称' }).fill('../escaped.py');
    await dialog.getByRole('button', { name: '确定' }).click();
    await dialog.getByText(/^文件夹名称不能包含以下字符：/).waitFor();
    await dialog.getByRole('textbox', { name: '新名称' }).fill('train-v2.py');
    await dialog.getByRole('button', { name: '确定' }).click();
    await table.getByText('train-v2.py').waitFor();
    assert.equal(readFileSync(path.join(work, 'train-v2.py'), 'utf8'), 'print("hello")\n');
    assert.equal(existsSync(path.join(env.sshd.home, 'escaped.py')), false);

    await tab.getByRole('button', { name: '更多操作 train-v2.py' }).click();
    await page.getByRole('menu').getByRole('menuitem', { name: '移动' }).click();
    const move = page.getByRole('dialog', { name: '移动到' });
    for (const name of [...env.sshd.home.split('/').filter(Boolean), 'project', '实验结果']) {
      await move.getByRole('button', { name, exact: true }).click();
      await move.getByRole('navigation', { name: '目标路径' }).getByText(name, { exact: true }).waitFor();
    }
    await move.getByRole('button', { name: '移动到此处' }).click();
    await move.waitFor({ state: 'hidden' });
    await table.getByText('train-v2.py').waitFor({ state: 'detached' });
    assert.equal(existsSync(path.join(work, '实验结果', 'train-v2.py')), true);

    await tab.getByRole('button', { name: '更多操作 实验结果' }).click();
    await page.getByRole('menu').getByRole('menuitem', { name: '删除' }).click();
    await dialog.getByRole('button', { name: '删除' }).click();
    // The open dialog hides the table from role queries, so the row counts as
    // gone only once the dialog has closed, which it does when the deletion
    // has returned.
    await dialog.waitFor({ state: 'hidden' });
    await table.getByRole('button', { name: '实验结果', exact: true }).waitFor({ state: 'detached' });
    assert.equal(existsSync(path.join(work, '实验结果')), false);
    await context.close();
  });
});
