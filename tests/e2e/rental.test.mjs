// Renting an instance against the real client and the stand-in: each billing
// mode sends the price the page showed, and a price that changed on the
// server is refused before any order reaches it.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { lastBody, missingServices, newContext, perTestAccount, screenshot } from './harness.mjs';
import { recordCalls, RentalPage, signedIn, toast } from './pages.mjs';

function fnv1a32(text) {
  let h = 2166136261;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h >>> 0;
}
const RENT = fnv1a32('zentora/services/instance.InstanceService.RentInstance');

const needed = missingServices('instance.InstanceService', 'auth.AuthService');

describe('renting an instance', { skip: needed }, () => {
  const env = perTestAccount();

  const cases = [
    // RTX 4090 at 1,680 millicents an hour: 2 cards cost 3 cents an hour.
    { name: 'by the hour', mode: '按时计费', quantity: 2, paymentType: 0, price: 3, path: '/node' },
    { name: 'by the day', mode: '按日计费', quantity: 1, paymentType: 5, price: 4800, path: '/purchase' },
    { name: 'by the week', mode: '按周计费', quantity: 1, paymentType: 3, price: 29900, path: '/purchase' },
    { name: 'by the month', mode: '按月计费', quantity: 1, paymentType: 1, price: 99900, path: '/purchase' },
  ];
  for (const c of cases) {
    test(`${c.name}: the order carries the shown price`, async () => {
      assert.equal(await env.standin.control('balance 200000'), 'ok');
      const context = await newContext(env.browser, { viewport: { width: 1280, height: 800 } });
      const { page } = await signedIn(context, env.client);
      const sent = recordCalls(page, RENT);
      const rental = new RentalPage(page);
      await rental.open();
      await rental.pool(/^RTX 4090/).click();
      await rental.chooseImage(/PyTorch 2\.3/);
      if (c.quantity > 1) {
        await rental.quantity.fill(String(c.quantity));
        await rental.quantity.press('Enter');
      }
      await rental.mode(c.mode).click();
      await rental.order.click();
      if (c.paymentType !== 0) {
        await rental.payDetails.getByText(`¥${(c.price / 100).toFixed(2)}`).first().waitFor();
        await screenshot(page, `rental-pay-details-${c.paymentType}`);
        await rental.payDetails.getByRole('button', { name: '我已阅读并知晓，立即付款' }).click();
      }
      await toast(page, '恭喜您，租用成功！', 'success').waitFor();
      assert.equal(sent.length, 1);
      assert.deepEqual(
        [sent[0][0].paymentType, sent[0][0].expectedPriceCent, sent[0][0].quantity],
        [c.paymentType, c.price, c.quantity],
      );
      const body = await lastBody(env.standin, 'POST', c.path);
      assert.ok(body, `the stand-in received no ${c.path}`);
      if (c.path === '/node') assert.equal(body.resource_pool_id, 'pool-gpu-4090-east');
    });
  }

  test('a package the balance cannot pay for cannot be confirmed', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const rental = new RentalPage(page);
    await rental.open();
    await rental.pool(/^RTX 4090/).click();
    await rental.chooseImage(/PyTorch 2\.3/);
    await rental.mode('按月计费').click();
    await rental.order.click();
    await rental.payDetails.getByText('账户余额不足', { exact: false }).waitFor();
    assert.equal(await rental.payDetails.getByRole('button', { name: '我已阅读并知晓，立即付款' }).isDisabled(), true);
    await screenshot(page, 'rental-pay-details-short');
    assert.equal(await lastBody(env.standin, 'POST', '/purchase'), null);
  });

  test('a price that changed on the server gives its text and no order', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const rental = new RentalPage(page);
    await rental.open();
    await rental.pool(/^RTX 4090/).click();
    await rental.chooseImage(/PyTorch 2\.3/);
    assert.equal(await env.standin.control('pool-price pool-gpu-4090-east 2500'), 'ok');
    await rental.order.click();
    await toast(page, '资源价格已变化，请刷新后重新确认费用', 'error').waitFor();
    assert.equal(await lastBody(env.standin, 'POST', '/node'), null);
  });

  test('a saved environment fills in its command, ports and mounts, and the order carries them', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const sent = recordCalls(page, RENT);
    const rental = new RentalPage(page);
    await rental.open();
    await rental.pool(/^RTX 4090/).click();
    await rental.pickImage.click();
    await rental.picker.getByRole('tab', { name: '我的环境' }).click();
    await rental.picker.getByRole('radio', { name: /数据清洗 Jupyter/ }).click();
    await rental.picker.getByRole('button', { name: '确认选择' }).click();
    await rental.picker.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '展开' }).click();
    // The image already exports HTTP 8888; only the port the environment added comes back.
    const ports = page.getByRole('textbox', { name: '容器端口' });
    await ports.first().waitFor();
    assert.deepEqual(await ports.evaluateAll((inputs) => inputs.map((i) => i.value)), ['7860']);
    assert.equal(await page.getByRole('textbox', { name: '入口命令' }).inputValue(), '#!/bin/bash\njupyter lab --port 7860\n');
    await page.getByRole('button', { name: '关闭 Tmux' }).waitFor();
    await screenshot(page, 'rental-environment-restored');
    await rental.order.click();
    await toast(page, '恭喜您，租用成功！', 'success').waitFor();
    assert.equal(sent.length, 1);
    assert.deepEqual([sent[0][0].imageID, sent[0][0].snapshotID], [0, 104]);
    const body = await lastBody(env.standin, 'POST', '/node');
    assert.ok(body, 'the stand-in received no order');
    assert.equal(body.from_snapshot_id, 104);
    assert.deepEqual(JSON.parse(body.ports), [{ protocol: 2, srcPort: 7860 }]);
    assert.deepEqual(JSON.parse(body.mount_infos), [{ source: '/datasets', dest: '/mnt/datasets', readOnly: true }]);
    assert.equal(body.cmd, '#!/bin/bash\njupyter lab --port 7860\n');
    assert.equal(body.envs, 'EPOCHS=3');
    assert.equal(body.tmux_support, true);
  });

  test('screenshots of the rental page in light and dark at both sizes', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const rental = new RentalPage(page);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      for (const [width, height] of [
        [1280, 800],
        [880, 560],
      ]) {
        await page.setViewportSize({ width, height });
        await rental.open();
        await rental.pool(/^RTX 4090/).click();
        await screenshot(page, `rental-${scheme}-${width}x${height}`);
      }
    }
  });
});
