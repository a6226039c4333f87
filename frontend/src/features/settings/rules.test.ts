import { describe, expect, it } from 'vitest';
import { DeveloperClicks, installPrompt, maskToken, screenshotIntake, splitStdioCommand, toolCountText, withinRoom } from './rules';

describe('stdio command split', () => {
  it.each([
    ['path and argument', '/opt/quorrel/quorrel --mcp-stdio', '/opt/quorrel/quorrel', '--mcp-stdio'],
    ['a path with blanks stays whole', '/home/a b/My Apps/quorrel --mcp-stdio', '/home/a b/My Apps/quorrel', '--mcp-stdio'],
    ['no blank', '/opt/quorrel/quorrel', '/opt/quorrel/quorrel', ''],
    ['surrounding blanks', '  /q --mcp-stdio  ', '/q', '--mcp-stdio'],
    ['empty', '', '', ''],
  ])('%s', (_name, command, executable, argument) => {
    expect(splitStdioCommand(command)).toEqual({ executable, argument });
  });
});

const running = {
  running: true,
  url: 'http://127.0.0.1:39200/mcp?token=abc',
  stdioCommand: '/opt/q/quorrel --mcp-stdio',
  readTools: 40,
  writeTools: 30,
  allowWrite: false,
};

const HEAD = [
  '帮我把「Quorrel」桌面客户端注册为你的 MCP 服务器，并自己完成安装与验证：',
  '1. 优先用 streamable HTTP 接入，地址是 http://127.0.0.1:39200/mcp?token=abc',
];
const STEP3 = '3. 按你自己客户端的配置方式（配置文件、CLI 命令或设置界面均可）完成注册，然后验证连接，并告诉我实际可用的工具数量和它们的名字。';
const TAIL = [
  '背景：该服务由Quorrel客户端在本机回环地址上提供（http://127.0.0.1:39200/mcp?token=abc），复用客户端当前的登录状态，只监听本机、不对局域网或公网开放。',
  '写权限默认关闭；是否需要开启由用户在客户端「设置 → AI 助手（MCP）」里决定，你不需要也不应该去修改这个设置。',
  '它在客户端未运行或未登录时连接会失败，遇到这种情况请直接提示用户启动客户端，不要尝试自己拉起它。',
  '注册完成后如果当前会话还看不到工具，重启一次当前会话即可生效。',
];

describe('install prompt', () => {
  it.each([
    [
      'read-only',
      running,
      [
        ...HEAD,
        '2. 如果你的运行环境不支持 streamable HTTP，就改为注册一个 stdio server：可执行文件 /opt/q/quorrel，参数 --mcp-stdio',
        STEP3,
        '正常情况下应当看到 40 个只读工具。',
        '用户尚未开启写权限，因此不会有租用、释放、删除、上传下载之类的写操作工具，这是预期行为。',
        ...TAIL,
        '（备用信息：stdio 完整命令为 /opt/q/quorrel --mcp-stdio）',
      ],
    ],
    [
      'writing allowed',
      { ...running, allowWrite: true },
      [
        ...HEAD,
        '2. 如果你的运行环境不支持 streamable HTTP，就改为注册一个 stdio server：可执行文件 /opt/q/quorrel，参数 --mcp-stdio',
        STEP3,
        '正常情况下应当看到 40 个只读工具。',
        '用户已开启写权限，因此还会多出 30 个写操作工具（租用实例、释放、删除文件、上传下载、迁移环境等），调用这些工具前要先向用户确认。',
        ...TAIL,
        '（备用信息：stdio 完整命令为 /opt/q/quorrel --mcp-stdio）',
      ],
    ],
    [
      'writing allowed but no write tools',
      { ...running, allowWrite: true, writeTools: 0 },
      [
        ...HEAD,
        '2. 如果你的运行环境不支持 streamable HTTP，就改为注册一个 stdio server：可执行文件 /opt/q/quorrel，参数 --mcp-stdio',
        STEP3,
        '正常情况下应当看到 40 个只读工具。',
        '用户尚未开启写权限，因此不会有租用、释放、删除、上传下载之类的写操作工具，这是预期行为。',
        ...TAIL,
        '（备用信息：stdio 完整命令为 /opt/q/quorrel --mcp-stdio）',
      ],
    ],
    [
      'no read tools: no tool-count line; no argument',
      { ...running, readTools: 0, stdioCommand: '/opt/q/quorrel' },
      [
        ...HEAD,
        '2. 如果你的运行环境不支持 streamable HTTP，就改为注册一个 stdio server：可执行文件 /opt/q/quorrel',
        STEP3,
        ...TAIL,
        '（备用信息：stdio 完整命令为 /opt/q/quorrel）',
      ],
    ],
  ])('%s', (_name, status, lines) => {
    expect(installPrompt(status).split('\n')).toEqual(lines);
  });

  it('is empty while the server is not running', () => {
    expect(installPrompt({ ...running, running: false })).toBe('');
  });
});

describe('tool count', () => {
  it.each([
    ['read-only', { readTools: 40, writeTools: 30, allowWrite: false }, '只读 40 项'],
    ['writing allowed', { readTools: 40, writeTools: 30, allowWrite: true }, '只读 40 项，可写 30 项'],
    ['no read tools', { readTools: 0, writeTools: 30, allowWrite: true }, ''],
  ])('%s', (_name, status, expected) => {
    expect(toolCountText(status)).toBe(expected);
  });
});

const MiB = 1024 * 1024;
const img = (name: string, size = 1000, type = 'image/png') => ({ name, size, type });

describe('feedback screenshot limits', () => {
  it.each([
    ['two images', [img('a.png'), img('b.png')], 0, ['a.png', 'b.png'], []],
    ['seven images with two attached', 'abcdefg'.split('').map((c) => img(`${c}.png`)), 2, ['a.png', 'b.png', 'c.png'], ['最多附 5 张截图，已忽略多余的 4 张']],
    ['one too many', [img('a.png'), img('b.png')], 4, ['a.png'], ['最多附 5 张截图，已忽略多余图片']],
    ['five attached already', [img('a.png')], 5, [], ['最多附 5 张截图']],
    ['a text file', [img('a.png'), img('n.txt', 10, 'text/plain')], 0, ['a.png'], ['仅支持图片文件']],
    ['exactly 5 MiB is taken', [img('max.png', 5 * MiB)], 0, ['max.png'], []],
    [
      'over 5 MiB, named together',
      [img('big.png', 5 * MiB + 1), img('huge.jpg', 9 * MiB, 'image/jpeg'), img('ok.png')],
      0,
      ['ok.png'],
      ['big.png、huge.jpg 超过 5MB 上限'],
    ],
  ])('%s', (_name, files, attached, taken, messages) => {
    const r = screenshotIntake(files, attached);
    expect({ taken: r.take.map((f) => f.name), messages: r.messages }).toEqual({ taken, messages });
  });

  it.each([
    ['room for all', ['/a', '/b'], 3, 2, ''],
    ['seven paths with two attached', ['1', '2', '3', '4', '5', '6', '7'], 2, 3, '最多附 5 张截图，已忽略多余的 4 张'],
    ['none', [], 5, 0, ''],
  ])('picked or dropped paths: %s', (_name, paths, attached, taken, message) => {
    const r = withinRoom(paths, attached);
    expect([r.take.length, r.message]).toEqual([taken, message]);
  });
});

describe('developer mode clicks', () => {
  it.each([
    ['five clicks change nothing', 5, true, [false, false, false, false, false]],
    ['the sixth turns it on', 6, true, [false, false, false, false, false, true]],
    ['the count starts again after six', 12, true, [false, false, false, false, false, true, false, false, false, false, false, true]],
    ['with developer mode on nothing counts', 6, false, [false, false, false, false, false, false]],
  ])('%s', (_name, clicks, active, expected) => {
    const counter = new DeveloperClicks();
    expect(Array.from({ length: clicks }, () => counter.click(active))).toEqual(expected);
  });
});

describe('access token on screen', () => {
  it.each([
    ['an address with its token', 'http://127.0.0.1:39200/mcp?token=s3cr3t', 'http://127.0.0.1:39200/mcp?token=••••••'],
    ['the token among other values', 'http://127.0.0.1:1/mcp?a=1&token=abc&b=2', 'http://127.0.0.1:1/mcp?a=1&token=••••••&b=2'],
    ['inside the prompt text', '地址（http://h/mcp?token=abc），复用', '地址（http://h/mcp?token=••••••），复用'],
    ['no token', 'http://127.0.0.1:1/mcp', 'http://127.0.0.1:1/mcp'],
    ['a look-alike name is kept', 'http://h/mcp?xtoken=abc', 'http://h/mcp?xtoken=abc'],
  ])('%s', (_name, input, expected) => {
    expect(maskToken(input)).toBe(expected);
  });
});
