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
