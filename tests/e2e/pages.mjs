// Page models of the front end for the Playwright suites: role-based
// locators and the steps a user takes, so a suite says what it checks, not
// how the page is built. Waiting is on conditions only.
import { DEMO, openClient } from './harness.mjs';

/** The toaster's messages (its own list region). */
export function toasts(page) {
  return page.getByRole('region', { name: /Notifications/ }).getByRole('listitem');
}

/** Toasts with this text (any when null); `kind` ("error", "success") narrows them to that kind. */
export function toast(page, text, kind) {
  let found = toasts(page);
  if (text !== null) found = found.filter({ hasText: text });
  return kind ? found.and(page.locator(`[data-type="${kind}"]`)) : found;
}

/** Resolves once every animation of the element has finished (a toast's entrance). */
export async function settled(locator) {
  await locator.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
}

export class LoginPage {
  constructor(page) {
    this.page = page;
    this.heading = page.getByRole('heading', { name: '登录你的工作空间' });
    this.identifier = page.getByRole('textbox', { name: '账号' });
    this.password = page.getByLabel('密码', { exact: true });
    this.remember = page.getByRole('checkbox', { name: '记住用户名' });
    this.submit = page.getByRole('button', { name: '登录', exact: true });
    /** Messages under the fields (each tied to its field). */
    this.fieldErrors = page.getByRole('form', { name: '登录你的工作空间' }).getByRole('alert');
  }

  async signIn(identifier = DEMO.mobile, password = DEMO.password) {
    await this.identifier.fill(identifier);
    await this.password.fill(password);
    await this.submit.click();
  }
}

export class Frame {
  constructor(page) {
    this.page = page;
    this.sidebar = page.getByRole('navigation', { name: '工作空间' });
    this.banner = page.getByRole('banner');
    this.scopeMenu = page.getByRole('button', { name: /^切换空间，当前/ });
    this.regionMenu = page.getByRole('button', { name: /^切换区域，当前/ });
    this.lineMenu = page.getByRole('button', { name: '切换传输线路' });
    this.accountMenu = page.getByRole('button', { name: /^账户：/ });
    this.menu = page.getByRole('menu');
    this.wallet = page.getByRole('region', { name: '钱包' });
    this.balance = this.wallet.getByRole('button', { name: /余额\s*¥\d/ });
  }

  /** The page heading (the header's title). */
  heading(name) {
    return this.page.getByRole('heading', { level: 1, name, exact: true });
  }

  menuItem(name) {
    return this.menu.getByRole('menuitem', { name });
  }

  /** The scope menu's trigger while it shows this scope. */
  scopeShown(label) {
    return this.page.getByRole('button', { name: `切换空间，当前${label}` });
  }

  async chooseScope(label) {
    await this.scopeMenu.click();
    await this.menuItem(label).click();
    await this.scopeShown(label).waitFor();
  }

  async logout() {
    await this.accountMenu.click();
    await this.menuItem('退出登录').click();
    await this.page.waitForURL('**/login');
  }
}

export const regionDialog = (page) => page.getByRole('dialog', { name: '开通区域' });
export const quitDialog = (page) => page.getByRole('dialog', { name: '确认退出应用' });

/**
 * The shared signed-in start: opens the client in a new page, signs the
 * demo account in and waits for the files view.
 */
export async function signedIn(context, client) {
  const opened = await openClient(context, client);
  await new LoginPage(opened.page).signIn();
  await opened.page.waitForURL('**/files');
  const frame = new Frame(opened.page);
  await frame.heading('我的文件').waitFor();
  return { ...opened, frame };
}

/** The files view: toolbar, breadcrumbs, the table and its dialogs. */
export class FilesPage {
  constructor(page) {
    this.page = page;
    this.view = page.getByRole('region', { name: '我的文件' });
    this.table = page.getByRole('table', { name: '文件列表' });
    this.crumbs = page.getByRole('navigation', { name: '当前路径' });
    this.newFolder = page.getByRole('button', { name: '新建文件夹' });
    this.uploadFiles = page.getByRole('button', { name: '上传文件', exact: true });
    this.refresh = page.getByRole('button', { name: '刷新' });
    this.dialog = page.getByRole('dialog');
  }

  row(name) {
    return this.table.getByRole('row').filter({ has: this.page.getByRole('cell').filter({ hasText: new RegExp(`^${escapeRegExp(name)}$`) }) });
  }

  /** Rows the table currently puts in the page (headers excluded). */
  renderedRows() {
    return this.page.getByTestId('file-rows').getByRole('row');
  }

  async openFolder(name) {
    await this.table.getByRole('button', { name, exact: true }).click();
    await this.crumbs.getByText(name, { exact: true }).waitFor();
  }

  async toRoot() {
    await this.crumbs.getByRole('button', { name: '全部文件' }).click();
  }

  async rowAction(name, action) {
    await this.page.getByRole('button', { name: `${name} 的操作` }).click();
    await this.page.getByRole('menuitem', { name: action, exact: true }).click();
  }

  /** Fills the open name dialog and confirms it with `confirm`. */
  async submitName(value, confirm) {
    await this.dialog.getByRole('textbox').fill(value);
    await this.dialog.getByRole('button', { name: confirm, exact: true }).click();
  }
}

/** The transfers view: tabs, filter and task rows. */
export class TransfersPage {
  constructor(page) {
    this.page = page;
    this.table = page.getByRole('table', { name: '传输任务列表' });
  }

  tab(name) {
    return this.page.getByRole('tab', { name: new RegExp(`^${name}`) });
  }

  task(name) {
    return this.table.getByRole('row', { name, exact: true });
  }
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The settings view ("/setting"). */
export class SettingsPage {
  constructor(page) {
    this.page = page;
    this.version = page.getByRole('button', { name: '当前应用版本' });
    this.developerBanner = page.getByText('开发者模式已启用（更新渠道：测试）');
    this.theme = page.getByRole('combobox', { name: '外观' });
    this.downloadDir = page.getByRole('textbox', { name: '下载目录' });
    this.pickDownloadDir = page.getByRole('button', { name: '选择', exact: true });
    this.concurrency = page.getByRole('combobox', { name: '同时传输数量' });
    this.autoResume = page.getByRole('switch', { name: '启动时继续传输' });
    this.autoTrust = page.getByRole('switch', { name: '自动信任实例主机密钥' });
    this.mcpServer = page.getByRole('switch', { name: '本地 MCP 服务' });
    this.mcpWrite = page.getByRole('switch', { name: '允许 AI 助手修改数据' });
    this.feedback = page.getByRole('button', { name: '反馈', exact: true });
    this.exportLogs = page.getByRole('button', { name: '导出', exact: true });
  }

  async open(frame) {
    await this.page.getByRole('link', { name: '偏好设置' }).click();
    await frame.heading('偏好设置').waitFor();
    await this.version.and(this.page.locator(':enabled')).waitFor();
  }

  /** Six clicks in a row on the version label. */
  async unlockDeveloperMode() {
    for (let i = 0; i < 6; i++) await this.version.click();
  }
}

/** The feedback dialog of the settings view. */
export class FeedbackDialog {
  constructor(page) {
    this.page = page;
    this.dialog = page.getByRole('dialog', { name: '问题反馈' });
    this.description = this.dialog.getByRole('textbox', { name: '问题描述' });
    this.screenshots = this.dialog.getByRole('button', { name: /点击选择、拖入或直接粘贴截图/ });
    this.includeLogs = this.dialog.getByRole('checkbox', { name: '附上今日日志' });
    this.submit = this.dialog.getByRole('button', { name: '提交反馈' });
  }

  remove(filename) {
    return this.dialog.getByRole('button', { name: `移除 ${filename}` });
  }
}

/** The environments view ("/environments"). */
export class EnvironmentsPage {
  constructor(page) {
    this.page = page;
    this.environments = page.getByRole('table', { name: '环境列表' });
    this.migrations = page.getByRole('table', { name: '迁移任务' });
    this.environmentsTab = page.getByRole('tab', { name: '环境列表' });
    this.migrationsTab = page.getByRole('tab', { name: '迁移任务' });
    this.refresh = page.getByRole('button', { name: '刷新', exact: true });
  }

  async open(frame) {
    await frame.sidebar.getByRole('link', { name: '我的环境' }).click();
    await frame.heading('我的环境').waitFor();
  }

  environment(name) {
    return this.environments.getByRole('row').filter({ hasText: name });
  }

  migration(name) {
    return this.migrations.getByRole('row').filter({ hasText: name });
  }

  dialog(title) {
    return this.page.getByRole('dialog', { name: title });
  }
}

/** Queues answers for the next native file dialogs (browser mode only). */
export async function answerDialogs(page, answers) {
  const status = await page.evaluate(async (body) => {
    const res = await fetch('/__runtime/dialog-answers', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return res.status;
  }, answers);
  if (status !== 200) throw new Error(`dialog answers refused with ${status}`);
}

/**
 * Opens the client in a new page at the files view: signs in when the login
 * page shows, or goes on with the session the client still holds.
 */
export async function openSignedIn(context, client) {
  const opened = await openClient(context, client);
  const frame = new Frame(opened.page);
  const login = new LoginPage(opened.page);
  await frame.heading('我的文件').or(login.heading).waitFor();
  if (await login.heading.isVisible()) {
    await login.signIn();
    await frame.heading('我的文件').waitFor();
  }
  return { ...opened, frame };
}

/** Moves the page to an in-app path the way the router's own links do (no reload). */
export async function goToPath(page, path) {
  await page.evaluate((p) => {
    window.history.pushState(null, '', p);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

export class StoragePlanPage {
  constructor(page) {
    this.page = page;
    this.region = page.getByRole('combobox', { name: '区域' });
    this.agreement = page.getByRole('checkbox', { name: '我已阅读并同意' });
    this.renew = page.getByRole('button', { name: '手动续费' });
    this.change = page.getByRole('button', { name: '确认更换套餐' });
    this.expand = page.getByRole('button', { name: '立即扩容' });
    this.riskDialog = page.getByRole('dialog', { name: '确认Pellix支付风险' });
  }

  async open() {
    await goToPath(this.page, '/storage-plan');
    await new Frame(this.page).heading('网盘套餐').waitFor();
    await this.page.getByRole('radiogroup', { name: '套餐' }).waitFor();
  }

  plan(gb) {
    return this.page.getByRole('radio', { name: `${gb}G 套餐` });
  }

  dialog(name) {
    return this.page.getByRole('dialog', { name });
  }

  /** The payment method of an open dialog. */
  method(dialog, name) {
    return dialog.getByRole('radio', { name, exact: true });
  }

  /** Agrees, expands, pays by `method` once the dialog quotes `amount`, and waits for the success toast. */
  async payForExpansion(method, amount) {
    await this.agreement.check();
    await this.expand.click();
    const dialog = this.dialog('确认网盘扩容');
    await this.method(dialog, method).click();
    await dialog.getByText(amount).waitFor();
    await dialog.getByRole('button', { name: '确认支付' }).click();
    await toast(this.page, '扩容网盘成功！', 'success').waitFor();
  }
}

export class BillingPage {
  constructor(page) {
    this.page = page;
    this.table = page.getByRole('table');
    this.rows = this.table.getByRole('row');
  }

  tab(name) {
    return this.page.getByRole('tab', { name });
  }
}

export class RechargePage {
  constructor(page) {
    this.page = page;
    this.amount = page.getByRole('textbox', { name: '充值金额（元）' });
    this.agreement = page.getByRole('checkbox', { name: '我已阅读并同意' });
    this.submit = page.getByRole('button', { name: '马上充值' });
    this.payDialog = page.getByRole('dialog', { name: '扫码支付' });
    this.qr = this.payDialog.getByRole('img', { name: '充值支付二维码' });
  }

  method(name) {
    return this.page.getByRole('radio', { name });
  }

  /** Orders a recharge of `amount` yuan (agreement checked) and waits for the payment code. */
  async order(amount) {
    await this.amount.fill(amount);
    await this.agreement.check();
    await this.submit.click();
    await this.qr.waitFor();
  }
}

export class RentalPage {
  constructor(page) {
    this.page = page;
    this.order = page.getByRole('button', { name: '下单' });
    this.pickImage = page.getByRole('button', { name: '选择镜像' });
    this.picker = page.getByRole('dialog', { name: '选择镜像' });
    this.payDetails = page.getByRole('dialog', { name: '付款详情' });
    this.quantity = page.getByRole('textbox', { name: '租用数量' });
  }

  async open() {
    await goToPath(this.page, '/instances/rent');
    await new Frame(this.page).heading('主机市场').waitFor();
    await this.page.getByRole('radiogroup', { name: '资源' }).waitFor();
  }

  pool(name) {
    return this.page.getByRole('radio', { name });
  }

  mode(label) {
    return this.page.getByRole('radio', { name: label, exact: true });
  }

  async chooseImage(name) {
    await this.pickImage.click();
    await this.picker.getByRole('radio', { name }).click();
    await this.picker.getByRole('button', { name: '确认选择' }).click();
    await this.picker.waitFor({ state: 'detached' });
  }
}

/** The arguments of every bound call the page makes to one method, as sent. */
export function recordCalls(page, methodId) {
  const calls = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/__runtime/call')) return;
    const body = req.postDataJSON();
    if (body?.methodId === methodId) calls.push(body.args);
  });
  return calls;
}

/** The instance pages: the list with its filters, one instance's tabs, the operations and their dialog. */
export class InstancesPage {
  constructor(page) {
    this.page = page;
    this.table = page.getByRole('table');
    this.rows = this.table.getByRole('row');
    this.search = page.getByRole('textbox', { name: '搜索实例名称或 ID' });
    this.searchButton = page.getByRole('button', { name: '搜索', exact: true });
    this.status = page.getByRole('combobox', { name: '状态筛选' });
    this.dialog = page.getByRole('dialog');
    this.menu = page.getByRole('menu');
  }

  row(text) {
    return this.rows.filter({ hasText: text });
  }

  async filterStatus(label) {
    await this.status.selectOption({ label });
  }

  async searchFor(text) {
    await this.search.fill(text);
    await this.searchButton.click();
  }

  tab(name) {
    return this.page.getByRole('tab', { name, exact: true });
  }

  panel() {
    return this.page.locator('[role="tabpanel"]:visible');
  }

  /** Opens the "实例操作" menu of an instance and picks an entry. */
  async operation(displayID, entry) {
    await this.page.getByRole('button', { name: `实例操作 ${displayID}` }).first().click();
    await this.menu.getByRole('menuitem', { name: entry }).click();
    await this.dialog.waitFor();
  }

  confirm() {
    return this.dialog.getByRole('button', { name: '确认' });
  }
}

/** The terminal tab of one instance page: its status line, emulator and trust dialog. */
export class TerminalPage {
  constructor(page, node = 9001, instance = 'ins-demo01') {
    this.page = page;
    this.node = node;
    this.instance = instance;
    this.panel = page.locator('[role="tabpanel"]:visible');
    this.status = this.panel.getByRole('status');
    this.screen = this.panel.locator('.xterm-rows');
    this.trust = page.getByRole('dialog', { name: '信任此实例的 SSH 主机密钥？' });
    this.menu = page.getByRole('menu');
  }

  async open(frame) {
    await frame.sidebar.getByRole('link', { name: '我的实例' }).click();
    const instances = new InstancesPage(this.page);
    await instances.row(this.instance).getByRole('button', { name: '打开终端' }).click();
    await this.page.waitForURL(`**/instances/${this.node}/terminal`);
  }

  async connected() {
    await this.status.filter({ hasText: 'SSH 已连接' }).waitFor({ timeout: 20_000 });
  }

  /** Types a line into the emulator (which has the focus once connected). */
  async typeLine(text) {
    await this.panel.locator('.xterm').click();
    await this.page.keyboard.type(text);
    await this.page.keyboard.press('Enter');
  }

  async contextMenu(entry) {
    await this.panel.locator('.xterm-screen').click({ button: 'right' });
    await this.menu.getByRole('menuitem', { name: entry, exact: true }).click();
  }
}

/**
 * Fills an open "从 S3 导入" dialog with a bucket of a moto_server (its
 * any-key credentials), goes on to the remote browser and checks
 * `folder/file` there; returns the remote browser's dialog.
 */
export async function pickS3Object(page, dialog, endpoint, bucket, folder, file) {
  await dialog.getByRole('textbox', { name: 'Endpoint' }).fill(endpoint);
  await dialog.getByRole('textbox', { name: 'Bucket' }).fill(bucket);
  await dialog.getByRole('textbox', { name: 'Access Key ID' }).fill('testing');
  await dialog.getByLabel('Secret Access Key').fill('testing');
  await dialog.getByRole('button', { name: '下一步' }).click();
  const browser = page.getByRole('dialog', { name: '选择 S3 远端文件' });
  const remote = browser.getByRole('list', { name: '远端文件' });
  await remote.getByRole('button', { name: `进入文件夹 ${folder}` }).click();
  await remote.getByRole('checkbox', { name: file }).check();
  return browser;
}
