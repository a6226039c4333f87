// The instance pages against the stand-in: the list and its filters, one
// instance's tabs, a chart from the stand-in's series, and the operation
// dialogs with their checks and one successful operation of each kind.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { lastBody, missingServices, newContext, perTestAccount, screenshot } from './harness.mjs';
import { InstancesPage, signedIn, toast } from './pages.mjs';

async function openInstances(env, colorScheme = 'light') {
  const context = await newContext(env.browser, { colorScheme, viewport: { width: 1280, height: 800 } });
  const { page, frame, errors } = await signedIn(context, env.client);
  await frame.sidebar.getByRole('link', { name: '我的实例' }).click();
  await frame.heading('我的实例').waitFor();
  const instances = new InstancesPage(page);
  await instances.row('ins-demo01').waitFor();
  return { page, frame, instances, errors, context };
}

describe('instance pages', { skip: missingServices('instance.InstanceService') }, () => {
  const env = perTestAccount();

  test('the list shows every state and narrows by status and keywords', async () => {
    const { page, instances } = await openInstances(env);
    await page.waitForFunction(() => document.querySelectorAll('table tbody tr').length === 7);
    // The region and the machine share come from the node record.
    await instances.row('ins-demo01').getByRole('cell', { name: '华东一区', exact: true }).waitFor();
    await instances.row('ins-demo01').getByText('16 vCPU · 64 GB', { exact: true }).waitFor();
    await instances.row('ins-demo02').getByText('28 vCPU · 224 GB', { exact: true }).waitFor();
    for (const [id, label] of [
      ['ins-demo01', '运行中'],
      ['ins-demo03', '已释放'],
      ['ins-demo04', '镜像拉取中'],
      ['ins-demo05', '重连中'],
      ['ins-demo07', '保存中'],
    ]) {
      await instances.row(id).getByText(label, { exact: true }).waitFor();
    }
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      await screenshot(page, `instances-list-${scheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });

    await instances.filterStatus('已释放');
    await page.waitForFunction(() => document.querySelectorAll('table tbody tr').length === 2);
    await instances.row('ins-demo03').waitFor();
    await instances.row('ins-demo06').waitFor();
    await instances.filterStatus('全部状态');
    await instances.searchFor('  ins-demo02 ');
    await page.waitForFunction(() => document.querySelectorAll('table tbody tr').length === 1);
    await instances.row('ins-demo02').waitFor();
  });

  test('an instance page with each tab, and a chart drawn from the stand-in series', async () => {
    // The files and terminal tabs reach a real sshd, so they show a listing and a shell.
    const sshd = await env.standin.control('instance-sshd 9001');
    if (!sshd.startsWith('ok ') && process.env.CI === 'true') throw new Error(`sshd required in CI: ${sshd}`);
    const firstFolder = sshd.startsWith('ok ') ? sshd.split(' ').slice(4).join(' ').split('/').filter(Boolean)[0] : null;
    const { page, instances } = await openInstances(env);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      await page.getByRole('link', { name: '我的实例' }).click();
      await instances.row('ins-demo01').getByRole('button', { name: '训练主机' }).click();
      await page.waitForURL('**/instances/9001');
      await page.getByRole('heading', { name: '训练主机' }).waitFor();
      await instances.panel().getByRole('heading', { name: '连接信息' }).waitFor();
      // The test sshd's user once the instance points at it, else the demo's.
      await instances.panel().getByText(`ssh ${firstFolder ? 'alice' : 'root'}@127.0.0.1`).first().waitFor();
      await screenshot(page, `instance-overview-${scheme}`);

      await instances.tab('文件').click();
      await page.waitForURL('**/instances/9001/files');
      // The listing's rows, not its loading text (without an sshd here, the settled failure).
      const listing = instances.panel().getByRole('table', { name: '实例文件列表' });
      if (firstFolder) await listing.getByRole('button', { name: firstFolder, exact: true }).waitFor({ timeout: 20_000 });
      else await instances.panel().getByText('获取文件列表失败', { exact: true }).waitFor({ timeout: 20_000 });
      await screenshot(page, `instance-files-${scheme}`);

      await instances.tab('终端').click();
      await page.waitForURL('**/instances/9001/terminal');
      await instances.panel().getByRole('tab', { name: '终端 1' }).waitFor();
      await instances.panel().getByRole('status').filter({ hasNotText: '正在连接远程终端…' }).waitFor();
      await screenshot(page, `instance-terminal-${scheme}`);

      await instances.tab('监控').click();
      await page.waitForURL('**/instances/9001/monitor');
      const gpu = page.getByRole('region', { name: 'GPU利用率' });
      await gpu.getByText('近 1 小时').waitFor();
      const chart = gpu.getByRole('img', { name: 'GPU利用率 图表' });
      await chart.locator('canvas').waitFor();
      // The chart really drew: its canvas holds coloured pixels of the first series colour family.
      await page.waitForFunction(() => {
        const canvas = document.querySelector('[aria-label="GPU利用率 图表"] canvas');
        if (!(canvas instanceof HTMLCanvasElement)) return false;
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        for (let i = 0; i < data.length; i += 4) if (data[i + 2] > 200 && data[i] < 60 && data[i + 1] < 100) return true;
        return false;
      });
      for (const title of ['显存利用量', 'CPU使用率', '内存使用量', '硬盘使用量']) {
        await page.getByRole('region', { name: title }).getByRole('img').waitFor();
      }
      await screenshot(page, `instance-monitor-${scheme}`);
    }
  });

  test('operation dialogs check their input and carry out one operation of each kind', async () => {
    const { page, instances } = await openInstances(env);

    // Remark, through Operate: a blank name is refused, a real one is sent.
    await instances.operation('ins-demo02', '修改备注');
    const remark = instances.dialog.getByRole('textbox', { name: '实例备注' });
    await remark.fill('   ');
    assert.equal(await instances.confirm().isDisabled(), true);
    await remark.fill('推理服务（新）');
    await screenshot(page, 'instance-dialog-remark');
    await instances.confirm().click();
    await toast(page, '修改备注请求已完成').waitFor();
    await instances.row('推理服务（新）').waitFor();

    // Resume, through ExecuteOperation: quantity, command, ports and mounts are checked, then the package is paid.
    await instances.row('ins-demo03').getByRole('button', { name: '恢复实例' }).click();
    await instances.dialog.getByRole('spinbutton', { name: '租赁数量' }).waitFor();
    const quantity = instances.dialog.getByRole('spinbutton', { name: '租赁数量' });
    await quantity.fill('99');
    await instances.dialog.getByText('恢复数量超出当前机器的可用范围').waitFor();
    assert.equal(await instances.confirm().isDisabled(), true);
    await quantity.fill('1');
    await instances.dialog.getByText('高级配置').click();
    const command = instances.dialog.getByRole('textbox', { name: '入口命令' });
    await command.fill('python train.py');
    await instances.dialog.getByText('入口命令必须以 #!/bin/bash 换行开头').waitFor();
    await command.fill('#!/bin/bash\npython train.py');
    const ports = instances.dialog.getByRole('textbox', { name: '自定义端口（1 为 SSH，2 为 HTTP）' });
    await ports.fill('2:8888');
    await instances.dialog.getByText('端口 2:8888 已由镜像提供').waitFor();
    await ports.fill('2:6006');
    const mounts = instances.dialog.getByRole('textbox', { name: '挂载配置（源路径:目标路径:ro|rw）' });
    await mounts.fill('data:mnt/data');
    await instances.dialog.getByText('挂载配置“data:mnt/data”无效，请使用“源路径:绝对目标路径:ro|rw”').waitFor();
    await mounts.fill('data:/mnt/data');
    await instances.dialog.getByRole('combobox', { name: '计费方式' }).selectOption({ label: '包日' });
    await screenshot(page, 'instance-dialog-resume');
    await instances.confirm().click();
    await toast(page, '恢复实例请求已完成').waitFor();
    await instances.row('ins-demo03').getByText('镜像拉取中', { exact: true }).waitFor();

    // Renewal of a package: pays the shown price.
    await instances.operation('ins-demo01', '立即续费');
    await instances.dialog.getByText('续费费用').waitFor();
    await screenshot(page, 'instance-dialog-renew');
    await instances.confirm().click();
    await toast(page, '立即续费请求已完成').waitFor();

    // Release, destructive.
    await instances.operation('ins-demo02', '释放实例');
    await screenshot(page, 'instance-dialog-release');
    await instances.confirm().click();
    await toast(page, '释放实例请求已完成').waitFor();
    await instances.row('ins-demo02').getByText('已释放', { exact: true }).waitFor();
  });

  test('every operation dialog of a running instance opens with its title and checks', async () => {
    const { page, instances } = await openInstances(env);
    for (const [entry, title] of [
      ['重置密码', '重置密码'],
      ['保存到个人环境', '保存到个人环境'],
      ['保存到团队环境', '保存到团队环境'],
      ['重置系统', '重置系统'],
      ['切换镜像', '切换镜像'],
    ]) {
      await instances.operation('ins-demo02', entry);
      await instances.dialog.getByRole('heading', { name: title }).waitFor();
      if (entry === '保存到个人环境') {
        await instances.dialog.getByRole('textbox', { name: '环境名称' }).fill('  ');
        assert.equal(await instances.confirm().isDisabled(), true);
      }
      if (entry === '切换镜像') {
        // Nothing chosen yet: confirming is not possible.
        await instances.dialog.getByRole('radiogroup', { name: '镜像或环境' }).waitFor();
        assert.equal(await instances.confirm().isDisabled(), true);
      }
      await screenshot(page, `instance-dialog-${entry}`);
      await instances.dialog.getByRole('button', { name: '取消' }).click();
      await instances.dialog.waitFor({ state: 'hidden' });
    }

    // Pause, through Operate.
    await instances.operation('ins-demo02', '暂停实例');
    await instances.confirm().click();
    await toast(page, '已提交暂停请求，请等待临时快照创建完成').waitFor();
  });

  test('switching the image checks the choice and the ports, then sends them', async () => {
    const { page, instances } = await openInstances(env);
    await instances.operation('ins-demo02', '切换镜像');
    const images = instances.dialog.getByRole('radiogroup', { name: '镜像或环境' });
    await images.getByRole('radio', { name: 'TensorFlow 2.15 CUDA 12.2' }).waitFor();
    assert.equal(await instances.confirm().isDisabled(), true);

    // Another source lists that source's entries; a search narrows them.
    await instances.dialog.getByRole('combobox', { name: '镜像来源' }).selectOption({ label: '共享镜像' });
    await images.getByRole('radio', { name: '视觉组基础镜像' }).waitFor();
    await instances.dialog.getByRole('combobox', { name: '镜像来源' }).selectOption({ label: '系统镜像' });
    await instances.dialog.getByRole('textbox', { name: '搜索镜像或环境' }).fill('tensorflow');
    await instances.dialog.getByRole('button', { name: '搜索', exact: true }).click();
    await images.getByRole('radio', { name: 'PyTorch 2.3 CUDA 12.1' }).waitFor({ state: 'detached' });

    await images.getByRole('radio', { name: 'TensorFlow 2.15 CUDA 12.2' }).check();
    await instances.dialog.getByText('已选择：TensorFlow 2.15 CUDA 12.2').waitFor();
    await instances.dialog.getByText('剩余切换镜像 / 重置系统次数：2').waitFor();
    const ports = instances.dialog.getByRole('textbox', { name: '自定义端口（协议:端口）' });
    await ports.fill('3:5901');
    await instances.dialog.getByText('端口配置“3:5901”无效，请使用“协议:端口”，例如 2:8888').waitFor();
    assert.equal(await instances.confirm().isDisabled(), true);
    await ports.fill('2:6006\n2:6006');
    await instances.dialog.getByText('端口无效或重复').waitFor();
    await ports.fill('2:6006');
    await screenshot(page, 'instance-dialog-switch-image-chosen');
    await instances.confirm().click();
    await toast(page, '切换镜像请求已完成').waitFor();
    await instances.row('ins-demo02').getByText('重置中', { exact: true }).waitFor();

    const sent = await lastBody(env.standin, 'POST', '/node/migration');
    assert.equal(sent.request_id, 'ins-demo02');
    assert.equal(sent.image_id, 12);
    assert.match(JSON.stringify(sent.ports), /6006/);
  });
});

