import { describe, expect, it } from 'vitest';
import {
  checkBalance,
  checkCommand,
  checkQuantity,
  operationFailureText,
  parseMounts,
  parsePorts,
  paysNow,
  quantityRule,
  resumePriceCent,
  startQuantity,
  type OperationAction,
} from './operations';
import { codedCallError } from '../../runtime/transport';

const imagePorts = [
  { protocol: 1, srcPort: 22 },
  { protocol: 2, srcPort: 8888 },
  { protocol: 3, srcPort: 5901 },
];

describe('custom ports', () => {
  it.each([
    ['empty is fine', '', false, { ok: true, value: [] }],
    ['lines and commas', '2:6006, 1:2222\n2:7000', false, { ok: true, value: [{ protocol: 2, srcPort: 6006 }, { protocol: 1, srcPort: 2222 }, { protocol: 2, srcPort: 7000 }] }],
    ['a wrong protocol', '3:6006', false, { ok: false, error: '端口配置“3:6006”无效，请使用“协议:端口”，例如 2:8888' }],
    ['no protocol', '6006', false, { ok: false, error: '端口配置“6006”无效，请使用“协议:端口”，例如 2:8888' }],
    ['port 0', '2:0', false, { ok: false, error: '端口无效或重复' }],
    ['port 65536', '2:65536', false, { ok: false, error: '端口无效或重复' }],
    ['a repeated port', '2:7000\n1:7000', false, { ok: false, error: '端口无效或重复' }],
    ['a port the image exports', '2:8888', false, { ok: false, error: '端口 2:8888 已由镜像提供' }],
    ['the VNC port while VNC is off', '2:5901', false, { ok: true, value: [{ protocol: 2, srcPort: 5901 }] }],
    ['the VNC port while VNC is on', '2:5901', true, { ok: false, error: '端口 2:5901 已由镜像提供' }],
    ['ten custom beside two defaults', Array.from({ length: 10 }, (_, i) => `2:${7000 + i}`).join('\n'), false, { ok: true }],
    ['eleven custom beside two defaults', Array.from({ length: 11 }, (_, i) => `2:${7000 + i}`).join('\n'), false, { ok: false, error: '默认端口和自定义端口总数不能超过12个' }],
  ])('%s', (_name, input, vnc, expected) => {
    expect(parsePorts(input, imagePorts, vnc)).toMatchObject(expected);
  });
});

describe('mounts', () => {
  const bad = (entry: string) => ({ ok: false, error: `挂载配置“${entry}”无效，请使用“源路径:绝对目标路径:ro|rw”` });
  it.each([
    ['no mode is read-write', 'data:/mnt/data', { ok: true, value: [{ source: 'data', dest: '/mnt/data', readOnly: false }] }],
    ['read-only', 'models:/mnt/m:ro', { ok: true, value: [{ source: 'models', dest: '/mnt/m', readOnly: true }] }],
    ['a relative target', 'data:mnt/data', bad('data:mnt/data')],
    ['an empty source', ':/mnt/data', bad(':/mnt/data')],
    ['a wrong mode', 'data:/mnt:rx', bad('data:/mnt:rx')],
    ['too many parts', 'a:/b:rw:x', bad('a:/b:rw:x')],
    ['one entry only', 'data', bad('data')],
  ])('%s', (_name, input, expected) => {
    expect(parseMounts(input)).toEqual(expected);
  });
});

describe('command', () => {
  it.each([
    ['with the bash line', '#!/bin/bash\npython train.py', ''],
    ['the bash line alone', '#!/bin/bash\n', ''],
    ['without a line break', '#!/bin/bash', '入口命令必须以 #!/bin/bash 换行开头'],
    ['another shell', '#!/bin/sh\nls', '入口命令必须以 #!/bin/bash 换行开头'],
  ])('%s', (_name, command, expected) => expect(checkCommand(command)).toBe(expected));
});

describe('resume quantity', () => {
  const machine = { unitStep: 2, gpu: { available: 8, total: 8, max: 8 } };
  const rule = quantityRule(machine, 1, 0);

  it('a machine with step 2 and max 8 starts an instance of 3 at 4', () => {
    expect(rule).toEqual({ step: 2, available: 8, max: 8 });
    expect(startQuantity(rule, 3)).toBe(4);
  });

  it.each([
    [4, ''],
    [8, ''],
    [5, '恢复数量超出当前机器的可用范围'],
    [0, '恢复数量超出当前机器的可用范围'],
    [10, '恢复数量超出当前机器的可用范围'],
  ])('quantity %i', (q, expected) => expect(checkQuantity(rule, q)).toBe(expected));

  it.each([
    ['step from the unit', { unit: { total: 4 }, cpu: { total: 32, available: 32 } }, { step: 8, available: 32, max: 32 }],
    ['a max equal to a partial availability means the total', { gpu: { total: 8, available: 3, max: 3 } }, { step: 1, available: 3, max: 8 }],
    ['a missing max means the total', { gpu: { total: 4, available: 1 } }, { step: 1, available: 1, max: 4 }],
    ['an explicit max', { gpu: { total: 4, available: 1, max: 2 } }, { step: 1, available: 1, max: 2 }],
  ])('%s', (_name, m, expected) => expect(quantityRule(m, 1, 0)).toEqual(expected));

  it('caps the start at max and keeps at least one step', () => {
    expect(startQuantity({ step: 1, available: 0, max: 2 }, 5)).toBe(2);
    expect(startQuantity({ step: 4, available: 0, max: 8 }, 0)).toBe(4);
  });
});

describe('prices and payment', () => {
  const rule = { step: 2, available: 8, max: 8 };
  it.each([
    ['by the hour', { hardware: { discountPriceMillicent: 198_400 } }, 4, null, 396],
    ['by the hour from the list price', { hardware: { priceMillicent: 100_000 } }, 2, null, 100],
    ['a package', {}, 4, { id: 1, paymentType: 5, priceCent: 4800 }, 9600],
  ])('%s', (_name, m, q, pkg, expected) => expect(resumePriceCent(m, rule, q, pkg)).toBe(expected));

  it.each([
    ['unknown balance', null, 100, '余额不足，请充值后再付款。'],
    ['short', 99, 100, '余额不足，请充值后再付款。'],
    ['exact', 100, 100, ''],
  ])('balance %s', (_name, balance, price, expected) => expect(checkBalance(balance, price)).toBe(expected));

  it.each([
    ['renew-package', 0, true],
    ['resume', 0, false],
    ['resume', 1, true],
    ['resume', 3, true],
    ['resume', 5, true],
    ['clone', 5, false],
  ])('%s with payment type %i pays: %s', (action, type, expected) => expect(paysNow(action as OperationAction, type)).toBe(expected));
});

describe('refusal texts', () => {
  const coded = (code: number) => codedCallError(code, '服务端原文');
  it.each([
    ['clone 57', 'clone', coded(200057), '当前没有同款主机可选，请到主机市场查看更多'],
    ['resume 57', 'resume', coded(200057), '目标机器当前资源不足，请稍后重试'],
    ['clone 46', 'clone', coded(200046), '当前账户余额不足，请先充值'],
    ['save 20', 'save-personal', coded(200020), '网盘容量不足，请扩容后重试'],
    ['resume 219', 'resume', coded(200219), '实例快照正在迁移或已在其他区域恢复，请刷新后查看'],
    ['an unknown code shows the message', 'resume', coded(200999), '服务端原文'],
  ])('%s', (_name, action, err, expected) => expect(operationFailureText(action as OperationAction, err)).toBe(expected));
});
