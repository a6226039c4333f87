// Storage plans, billing and recharge against the real client and the
// stand-in: every payment sends the price the user was shown.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { eventually, lastBody, missingServices, newContext, perTestAccount, screenshot } from './harness.mjs';
import { BillingPage, goToPath, RechargePage, StoragePlanPage, signedIn, toast } from './pages.mjs';

const needed = missingServices('volume.PlanService', 'wallet.WalletService', 'auth.AuthService');

describe('storage plans', { skip: needed || process.env.ONLY_SHOTS === '1' }, () => {
  const env = perTestAccount();

  test('renewing from the balance sends the renewal price the dialog shows', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const plans = new StoragePlanPage(page);
    await plans.open();
    await page.getByText('当前套餐：50G').waitFor();
    await plans.renew.click();
    const dialog = plans.dialog('网盘续费');
    await plans.method(dialog, '余额').click();
    await dialog.getByText('¥20.00').waitFor();
    await dialog.getByRole('button', { name: '确认支付' }).click();
    await toast(page, '网盘续费成功！', 'success').waitFor();
    assert.deepEqual(await lastBody(env.standin, 'POST', '/purchase'), { item_id: 1002, domain: 0, expected_price_cent: 2000 });
    await page.getByRole('region', { name: '钱包' }).getByText('¥103.45').waitFor();
  });

  test('changing the plan: a short Pellix quote falls back to the balance, which pays the shown upgrade price', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const plans = new StoragePlanPage(page);
    await plans.open();
    await plans.plan(100).click();
    await plans.plan(100).getByText('应付 ¥30.00').waitFor();
    await plans.agreement.check();
    await plans.change.click();
    const dialog = plans.dialog('确认更换套餐');
    // The first quote is not enough (¥5 of Pellix against ¥30), so the balance is chosen.
    await assert.doesNotReject(
      eventually(async () => (await plans.method(dialog, '余额').getAttribute('aria-checked')) === 'true', 'the balance chosen'),
    );
    await dialog.getByText('¥30.00').waitFor();
    await dialog.getByRole('button', { name: '确认支付' }).click();
    await toast(page, '网盘更换套餐成功！', 'success').waitFor();
    assert.deepEqual(await lastBody(env.standin, 'POST', '/purchase'), {
      item_id: 1003,
      domain: 0,
      modify: true,
      expected_price_cent: 3000,
    });
    await page.getByText('当前套餐：100G').waitFor();
  });

  test('buying a first plan in another region from the balance', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const plans = new StoragePlanPage(page);
    await plans.open();
    await plans.region.selectOption({ label: '华北二区' });
    await page.getByText('当前为免费容量（5G）').waitFor();
    await plans.plan(20).getByText('首月5折').waitFor();
    // 50 GB is preselected.
    assert.equal(await plans.plan(50).getAttribute('aria-checked'), 'true');
    await plans.payForExpansion('余额', '¥25.00');
    assert.deepEqual(await lastBody(env.standin, 'POST', '/purchase'), { item_id: 1002, domain: 2, expected_price_cent: 2500 });
  });

  test('paying with Pellix asks for the risk confirmation and sends the quoted amount', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    const plans = new StoragePlanPage(page);
    await plans.open();
    await plans.region.selectOption({ label: '华北二区' });
    await plans.plan(20).click();
    await plans.agreement.check();
    await plans.expand.click();
    const dialog = plans.dialog('确认网盘扩容');
    await dialog.getByText('5.00颗').waitFor();
    await dialog.getByText('已享受最低 8.5 折采购折扣').waitFor();
    assert.equal(await plans.method(dialog, 'Pellix').getAttribute('aria-checked'), 'true');
    await dialog.getByRole('button', { name: '确认支付' }).click();
    await plans.riskDialog.waitFor();
    await plans.riskDialog.getByText('本次购买将扣减Pellix').waitFor();
    await plans.riskDialog.getByRole('button', { name: '确认继续' }).click();
    await toast(page, '扩容网盘成功！', 'success').waitFor();
    assert.deepEqual(await lastBody(env.standin, 'POST', '/purchase/storage/money_bonus/purchase'), {
      item_id: 1001,
      domain: 2,
      modify: false,
      check_price: true,
      expected_price_cent: 500,
      risk_prompt_shown: true,
      risk_confirmed: true,
    });
  });
});

describe('recharge and billing', { skip: needed || process.env.ONLY_SHOTS === '1' }, () => {
  const env = perTestAccount();

  test('a recharge whose order is paid at its second read closes the dialog and updates the balance', async () => {
    assert.equal(await env.standin.control('recharge-paid-after 2'), 'ok');
    const context = await newContext(env.browser);
    const { page, frame } = await signedIn(context, env.client);
    await frame.wallet.getByRole('button', { name: '充值' }).click();
    await frame.heading('充值').waitFor();
    const recharge = new RechargePage(page);
    await recharge.order('100');
    await recharge.payDialog.getByText('支付方式：支付宝支付').waitFor();
    await recharge.payDialog.waitFor({ state: 'detached', timeout: 15_000 });
    await toast(page, '充值已到账', 'success').waitFor();
    await frame.wallet.getByText('¥223.45').waitFor();
    const order = await lastBody(env.standin, 'POST', '/order');
    assert.deepEqual([order.fee, order.title, order.type], [10000, 'Quorrel WEB 官方充值', 6]);
  });

  test('the billing view lists the bills and the Pellix movements', async () => {
    const context = await newContext(env.browser);
    const { page, frame } = await signedIn(context, env.client);
    await frame.wallet.getByRole('button', { name: /查看账单明细/ }).click();
    await frame.heading('账单明细').waitFor();
    const billing = new BillingPage(page);
    await billing.table.waitFor();
    assert.equal(await billing.rows.count(), 6);
    await billing.table.getByText('+¥200.00').waitFor();
    await billing.tab('其他账单').click();
    await billing.table.getByText('网盘更换套餐：网盘套餐（100G）｜Pellix支付').waitFor();
    await billing.table.getByRole('link', { name: 'ins-demo02' }).waitFor();
    await billing.tab('实例账单').click();
    await billing.table.getByRole('link', { name: 'ins-demo01' }).waitFor();
    await billing.table.getByText('1小时').waitFor();
    await billing.tab('Pellix明细').click();
    await billing.table.getByText('活动赠送').waitFor();
    await billing.table.getByText('5.00').waitFor();
  });
});

describe('screenshots of the billing views', { skip: needed }, () => {
  const env = perTestAccount();

  test('storage plans, billing and recharge in light and dark at both sizes', async () => {
    const context = await newContext(env.browser);
    const { page } = await signedIn(context, env.client);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => document.documentElement.classList.contains(s), scheme);
      for (const [width, height] of [
        [1280, 800],
        [880, 560],
      ]) {
        await page.setViewportSize({ width, height });
        const size = `${width}x${height}`;
        const plans = new StoragePlanPage(page);
        await plans.open();
        await screenshot(page, `storage-plan-${scheme}-${size}`);
        await plans.agreement.check();
        await plans.change.click();
        const dialog = plans.dialog('确认更换套餐');
        await dialog.getByRole('button', { name: '确认支付' }).waitFor();
        await dialog.getByText('降级套餐，差价不予退款。').waitFor();
        await screenshot(page, `storage-plan-dialog-${scheme}-${size}`);
        await dialog.getByRole('button', { name: '取消' }).click();
        await dialog.waitFor({ state: 'detached' });

        await goToPath(page, '/billing');
        await new BillingPage(page).table.waitFor();
        await screenshot(page, `billing-${scheme}-${size}`);

        await goToPath(page, '/recharge');
        const recharge = new RechargePage(page);
        await recharge.amount.waitFor();
        await screenshot(page, `recharge-${scheme}-${size}`);
        await recharge.agreement.check();
        await recharge.submit.click();
        await recharge.qr.waitFor();
        await screenshot(page, `recharge-dialog-${scheme}-${size}`);
        await recharge.payDialog.getByRole('button', { name: '支付失败' }).click();
        await recharge.payDialog.waitFor({ state: 'detached' });
      }
    }
  });
});
