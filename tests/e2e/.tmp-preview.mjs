import { launchBrowser, makeHome, newContext, startClient, startStandin, screenshot } from './harness.mjs';
import { signedIn } from './pages.mjs';
function fnv(text) { let h = 2166136261; for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 16777619) >>> 0; return h >>> 0; }
const GB = 1024 ** 3;
const answers = {
  'mcp.Service.GetStatus': { running: true, allowWrite: true, url: 'http://127.0.0.1:39200/mcp/7f3a9c', transport: 'streamable-http', stdioCommand: '/opt/quorrel/quorrel --mcp-stdio', readTools: 42, writeTools: 28 },
  'fs.FsService.GetEnvironmentQuota': { data: { recoveryAllowed: true, deadlineTime: '2027-01-01T00:00:00Z', resumeQuota: 2, maxResumeSizeMB: 40960 } },
  'fs.FsService.ListEnvironments': { data: { total: 4, snapshots: [
    { id: 1201, flag: { id: 81, subject: 'PyTorch 2.3 训练环境' }, path: '/snapshots/1201.snap', sizeByte: String(12 * GB), status: 3, generatedTime: '1765000000' },
    { id: 1202, flag: { id: 82, subject: 'Stable Diffusion WebUI' }, path: '/snapshots/1202.snap', sizeByte: String(30 * GB), status: 4, generatedTime: '1765100000' },
    { id: 1203, flag: { id: 83, subject: '通用环境 · LLaMA 微调' }, path: '/snapshots/1203.snap', sizeByte: String(8 * GB), status: 7, resumable: true, generatedTime: '1765200000' },
    { id: 1204, flag: { id: 84, subject: '' }, path: '/snapshots/1204.snap', sizeByte: '0', status: 1, generatedTime: '1765300000' },
  ] } },
  'fs.FsService.CheckEnvironmentFile': { exists: true, size: 12 * GB },
  'fs.FsService.ListEnvironmentTransfers': { syncTasks: [{ id: 9, snapName: 'PyTorch 2.3 训练环境', sourceDomain: 0, targetDomain: 2, size: 12 * GB, status: 2, progress: 45, createdAt: 1765400000 }], total: 1 },
};
const byId = new Map(Object.keys(answers).map((k) => [fnv(`zentora/services/${k}`), k]));
const standin = await startStandin(); const home = makeHome(); const client = await startClient(home, standin.baseUrl); const browser = await launchBrowser();
try {
  for (const theme of ['light', 'dark']) {
    const context = await newContext(browser, { colorScheme: theme });
    await context.route('**/__runtime/call', async (route) => {
      const body = JSON.parse(route.request().postData());
      const name = byId.get(body.methodId);
      if (!name) return route.continue();
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: answers[name] }) });
    });
    const { page, frame } = await signedIn(context, client);
    await page.getByRole('link', { name: '偏好设置' }).click();
    await frame.heading('偏好设置').waitFor();
    await page.getByRole('heading', { name: '帮助与诊断' }).scrollIntoViewIfNeeded();
    await page.getByRole('switch', { name: '允许 AI 助手修改数据' }).waitFor();
    await page.waitForTimeout(500);
    await page.screenshot({ path: `/tmp/fe-shots/mcp-${theme}.png` });
    await page.getByRole('tab', { name: '手动安装' }).click();
    await page.screenshot({ path: `/tmp/fe-shots/mcp-manual-${theme}.png` });
    await frame.sidebar.getByRole('link', { name: '我的环境' }).click();
    await page.getByRole('table', { name: '环境列表' }).waitFor();
    await page.waitForTimeout(500);
    await page.screenshot({ path: `/tmp/fe-shots/env-${theme}.png` });
    await page.getByRole('row').filter({ hasText: 'PyTorch' }).getByRole('button', { name: '跨区迁移' }).click().catch(() => {});
    await page.waitForTimeout(400);
    await page.screenshot({ path: `/tmp/fe-shots/env-migrate-${theme}.png` });
    await page.keyboard.press('Escape');
    await page.getByRole('tab', { name: '迁移任务' }).click();
    await page.getByRole('table', { name: '迁移任务' }).waitFor();
    await page.screenshot({ path: `/tmp/fe-shots/env-transfers-${theme}.png` });
    await context.close();
  }
} finally { await browser.close(); await client.stop(); await standin.stop(); home.remove(); }
