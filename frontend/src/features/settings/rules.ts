/**
 * The settings view's own rules: the tool server's install prompt and tool
 * count, the feedback form's screenshot limits, and the version label's
 * click counter that turns developer mode on.
 */
import type { McpStatus } from '../../bindings/types';

/** The stdio command split at its last blank: the executable and its one argument. */
export function splitStdioCommand(command: string): { executable: string; argument: string } {
  const text = command.trim();
  const at = text.search(/\s\S*$/);
  if (at <= 0) return { executable: text, argument: '' };
  const argument = text.slice(at + 1).trim();
  if (argument === '') return { executable: text, argument: '' };
  return { executable: text.slice(0, at).trim(), argument };
}

/** The text an AI client is given to register the tool server itself; empty while it is not running. */
export function installPrompt(status: Pick<McpStatus, 'running' | 'url' | 'stdioCommand' | 'readTools' | 'writeTools' | 'allowWrite'>): string {
  if (!status.running) return '';
  const { executable, argument } = splitStdioCommand(status.stdioCommand);
  const lines = [
    '帮我把「Quorrel」桌面客户端注册为你的 MCP 服务器，并自己完成安装与验证：',
    `1. 优先用 streamable HTTP 接入，地址是 ${status.url}`,
    `2. 如果你的运行环境不支持 streamable HTTP，就改为注册一个 stdio server：可执行文件 ${executable}${argument ? `，参数 ${argument}` : ''}`,
    '3. 按你自己客户端的配置方式（配置文件、CLI 命令或设置界面均可）完成注册，然后验证连接，并告诉我实际可用的工具数量和它们的名字。',
  ];
  if (status.readTools > 0) {
    const write =
      status.allowWrite && status.writeTools !== 0
        ? `用户已开启写权限，因此还会多出 ${status.writeTools} 个写操作工具（租用实例、释放、删除文件、上传下载、迁移环境等），调用这些工具前要先向用户确认。`
        : '用户尚未开启写权限，因此不会有租用、释放、删除、上传下载之类的写操作工具，这是预期行为。';
    lines.push(`正常情况下应当看到 ${status.readTools} 个只读工具。\n${write}`);
  }
  lines.push(
    `背景：该服务由Quorrel客户端在本机回环地址上提供（${status.url}），复用客户端当前的登录状态，只监听本机、不对局域网或公网开放。`,
    '写权限默认关闭；是否需要开启由用户在客户端「设置 → AI 助手（MCP）」里决定，你不需要也不应该去修改这个设置。',
    '它在客户端未运行或未登录时连接会失败，遇到这种情况请直接提示用户启动客户端，不要尝试自己拉起它。',
    '注册完成后如果当前会话还看不到工具，重启一次当前会话即可生效。',
    `（备用信息：stdio 完整命令为 ${[executable, argument].filter((s) => s !== '').join(' ')}）`,
  );
  return lines.filter((l) => l !== '').join('\n');
}

/**
 * A text with the access token of any endpoint address in it hidden: the
 * value of a "token" query parameter becomes "••••••". What is copied keeps
 * the token; only what the screen shows is masked.
 */
export function maskToken(text: string): string {
  return text.replace(/([?&]token=)[^&\s)（）]+/g, '$1••••••');
}

/** "只读 N 项" and, when writing is allowed, "，可写 M 项"; empty without read tools. */
export function toolCountText(status: Pick<McpStatus, 'readTools' | 'writeTools' | 'allowWrite'>): string {
  if (!(status.readTools > 0)) return '';
  return `只读 ${status.readTools} 项${status.allowWrite ? `，可写 ${status.writeTools} 项` : ''}`;
}

export const MAX_SCREENSHOTS = 5;
export const MAX_SCREENSHOT_BYTES = 5 * 1024 * 1024;
export const IMAGE_PATTERNS = '*.png;*.jpg;*.jpeg;*.gif;*.webp;*.bmp';

export interface LocalImage {
  name: string;
  type: string;
  size: number;
}

/**
 * Which of the files dropped or pasted inside the page are taken, given how
 * many screenshots are attached already, and what the user is told.
 */
export function screenshotIntake<T extends LocalImage>(files: T[], attached: number): { take: T[]; messages: string[] } {
  const messages: string[] = [];
  if (attached >= MAX_SCREENSHOTS) return { take: [], messages: [`最多附 ${MAX_SCREENSHOTS} 张截图`] };
  const images = files.filter((f) => f.type.startsWith('image/'));
  if (images.length < files.length) messages.push('仅支持图片文件');
  const tooBig = images.filter((f) => f.size > MAX_SCREENSHOT_BYTES);
  if (tooBig.length > 0) messages.push(`${tooBig.map((f) => f.name).join('、')} 超过 5MB 上限`);
  const fitting = images.filter((f) => f.size <= MAX_SCREENSHOT_BYTES);
  const { take, message } = withinRoom(fitting, attached);
  if (message) messages.push(message);
  return { take, messages };
}

/** The items that still fit beside `attached` screenshots, and the note about the ones left out. */
export function withinRoom<T>(items: T[], attached: number): { take: T[]; message: string } {
  const room = Math.max(0, MAX_SCREENSHOTS - attached);
  if (room === 0 && items.length > 0) return { take: [], message: `最多附 ${MAX_SCREENSHOTS} 张截图` };
  const ignored = items.length - room;
  if (ignored <= 0) return { take: items, message: '' };
  const message = ignored === 1 ? `最多附 ${MAX_SCREENSHOTS} 张截图，已忽略多余图片` : `最多附 ${MAX_SCREENSHOTS} 张截图，已忽略多余的 ${ignored} 张`;
  return { take: items.slice(0, room), message };
}

/** Counts clicks on the version label; the sixth in a row asks for developer mode. */
export class DeveloperClicks {
  private count = 0;

  /** True when this click is the sixth; the count starts again then. Clicks are ignored unless `active`. */
  click(active: boolean): boolean {
    if (!active) return false;
    this.count += 1;
    if (this.count < 6) return false;
    this.count = 0;
    return true;
  }
}
