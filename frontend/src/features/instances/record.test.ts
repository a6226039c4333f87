import { describe, expect, it } from 'vitest';
import {
  billingSummary,
  cleanEnvs,
  deriveInstance,
  durationText,
  isWebLink,
  listPollDelayMs,
  readInstancePage,
  statusLabel,
  timeText,
  type Json,
} from './record';

const NOW = 1_800_000_000;
const derive = (entry: Json, previousQuickSave?: boolean) =>
  deriveInstance(entry, { nowSec: NOW, machineIdSalt: 'abcdefghijklmnop', previousQuickSave });

const sshPort = { protocol: 1, srcPort: 22, url: 'ssh://root@10.0.0.5:30022' };

describe('status table', () => {
  it.each([
    [0, '未知', ''],
    [1, '启动中', ''],
    [2, '运行中', ''],
    [3, '已释放', ''],
    [4, '已释放', ''],
    [6, '已释放', ''],
    [5, '不可用', 'error'],
    [7, '不可用', 'error'],
    [8, '暂停中', 'active'],
    [9, '暂停中', 'muted'],
    [10, '恢复中', ''],
    [11, '已保存', ''],
    [12, '已保存正在退出中', ''],
    [13, '重置中', ''],
    [16, '镜像打包中', ''],
    [17, '镜像已提交', ''],
    [-1, '保存中', ''],
    [-2, '重连中', ''],
    [-3, '镜像拉取中', ''],
    [-4, '环境拉取中', ''],
    [42, '未知', ''],
  ])('status %i reads %s', (status, label, tone) => {
    expect(statusLabel(status)).toEqual({ label, tone });
  });
});

describe('derived status', () => {
  it.each([
    ['raw 7 whose newest event is type 9 is reconnecting', { status: 7, eventLog: { events: [{ type: 9, timestamp: 20 }, { type: 1, timestamp: 10 }] } }, -2, null],
    ['raw 7 with an older type 9 stays unavailable', { status: 7, eventLog: [{ type: 9, timestamp: 10 }, { type: 1, timestamp: 20 }] }, 7, null],
    ['raw 1 with an image pull', { status: 1, eventLog: [{ type: 1, timestamp: 5, pullEv: { progress: 0.456 } }] }, -3, 45],
    ['raw 1 with an environment pull capped at 99%', { status: 1, eventLog: { events: [{ type: 3, timestamp: 30 }, { type: 11, timestamp: 20, pullEv: { progress: '1' } }] } }, -4, 99],
    ['a saving snapshot wins', { status: 2, snapshots: [{ status: 3 }, { status: 1 }] }, -1, null],
    ['a status as text', { status: '2' }, 2, null],
  ])('%s', (_name, entry, status, progress) => {
    const r = derive(entry);
    expect(r.status).toBe(status);
    expect(r.progress).toBe(progress);
  });
});

describe('record derivation', () => {
  const entry = {
    data: {
      status: 2,
      displayID: 'ins-abc',
      flag: { subject: '训练主机' },
      domain: { id: 3, label: '华东一区' },
      agentID: 301,
      paymentAmount: -1234,
      envs: 'A=1; USEVNC=1;;USETMUX=1; X_BRIVANE_JOB_ID=9 ;B=2',
      supportQuickSave: true,
      node: {
        id: 9001,
        hwIDs: [1, 2],
        hardware: { gpu: { name: 'RTX 4090', gpuRamMB: 24576 }, discountPriceMillicent: 198_450, machine: { cpuIds: [1, 2, 3, 4], ramMB: 65536, diskGB: 50 } },
        ports: [sshPort, { protocol: 2, srcPort: 8888, url: 'https://a.example/lab' }, { protocol: 4, srcPort: 3389, url: 'rdp.example:3389' }, { protocol: 2, srcPort: 6006 }],
      },
      rdpUsername: 'Administrator',
    },
  };
  const r = derive(entry);

  it.each([
    ['id', r.id, 9001],
    ['display ID', r.displayID, 'ins-abc'],
    ['name from the flag', r.name, '训练主机'],
    ['region', r.region, '华东一区'],
    ['region number', r.domain, 3],
    ['quantity from hwIDs', r.quantity, 2],
    ['accelerator', r.accelerator, 'RTX 4090'],
    ['cpu count', r.cpuCount, 4],
    ['hourly price in yuan', r.hourlyPrice, 1.98],
    ['total cost', r.totalCost, -12.34],
    ['environment without the platform switches', r.env, 'A=1;B=2'],
    ['port exports', r.portExports, 'SSH/22, HTTP/8888, RDP/3389, HTTP/6006'],
    ['ssh URL', r.sshURL, 'ssh://root@10.0.0.5:30022'],
    ['connection labels', r.connections.map((c) => c.label), ['SSH', 'JupyterLab', 'RDP']],
    ['connection users', r.connections.map((c) => c.user), ['root', 'root', 'Administrator']],
    ['can connect', r.canConnect, true],
    ['can pause', r.canPause, true],
    ['can release', r.canRelease, true],
    ['can resume', r.canResume, false],
    ['can remark', r.canRemark, true],
  ])('%s', (_name, actual, expected) => {
    expect(actual).toEqual(expected);
  });

  it('machine ID is the agent number under Hashids, six characters at least', () => {
    expect(r.machineID).toMatch(/^[A-Za-z0-9]{6,}$/);
    expect(derive({ ...entry, data: { ...entry.data, agentID: 302 } }).machineID).not.toBe(r.machineID);
    expect(derive({ status: 2 }).machineID).toBe('');
  });

  it('the name falls back to the GPU, then "云实例"', () => {
    expect(derive({ node: { hardware: { gpu: { name: 'A100' } } } }).name).toBe('A100');
    expect(derive({}).name).toBe('云实例');
  });
});

describe('rights', () => {
  const storage = { status: 3, id: 7, expireTime: { seconds: NOW + 3600 } };
  it.each([
    ['running without SSH cannot connect', { status: 2 }, 'canConnect', false],
    ['running with SSH can connect', { status: 2, node: { ports: [sshPort] } }, 'canConnect', true],
    ['starting with SSH cannot connect', { status: 1, node: { ports: [sshPort] } }, 'canConnect', false],
    ['packaged cannot pause', { status: 2, supportQuickSave: true, order: {} }, 'canPause', false],
    ['a detail reply without quick save keeps the list value', { status: 2 }, 'canPause', true],
    ['packaged cannot release', { status: 2, order: {} }, 'canRelease', false],
    ['raw 3 cannot release', { status: 3 }, 'canRelease', false],
    ['saving cannot release', { status: 2, snapshots: [{ status: 1 }] }, 'canRelease', false],
    ['reconnecting cannot release', { status: 7, eventLog: [{ type: 9 }] }, 'canRelease', false],
    ['released with a usable snapshot can resume', { status: 4, nodeStorage: storage }, 'canResume', true],
    ['an expired snapshot cannot resume', { status: 4, nodeStorage: { ...storage, expireTime: NOW - 1 } }, 'canResume', false],
    ['a deleted snapshot cannot resume', { status: 4, nodeStorage: { ...storage, deleted: true } }, 'canResume', false],
    ['a syncing storage cannot resume', { status: 4, nodeStorage: { ...storage, isSyncing: true } }, 'canResume', false],
    ['the instance source storage cannot resume', { status: 4, nodeStorage: storage, node: { sourceType: 3, sourceID: 7 } }, 'canResume', false],
    ['running cannot resume', { status: 2, nodeStorage: storage }, 'canResume', false],
    ['released cannot be remarked', { status: 6 }, 'canRemark', false],
  ])('%s', (_name, entry, right, expected) => {
    const r = derive(entry, true);
    expect(r[right as 'canConnect']).toBe(expected);
  });
});

describe('list reading and polling', () => {
  it('refuses a reply without a list', () => {
    expect(() => readInstancePage({ foo: 1 }, { nowSec: NOW, machineIdSalt: 'abcdefghijklmnop' })).toThrow('实例列表响应异常，请重试');
  });

  it('reads pagination with defaults', () => {
    const page = readInstancePage({ data: { nodes: [{}, {}], total: '45' } }, { nowSec: NOW, machineIdSalt: 'abcdefghijklmnop' });
    expect([page.records.length, page.perPage, page.total, page.numPages]).toEqual([2, 20, 45, 3]);
  });

  it.each([
    ['one instance resuming', [{ status: 10 }], 15_000],
    ['all running', [{ status: 2 }, { status: 4 }], 60_000],
    ['a syncing storage', [{ status: 4, nodeStorage: { isSyncing: true } }], 15_000],
    ['a saving one', [{ status: 2, snapshots: [{ status: 1 }] }], 15_000],
    ['nothing listed', [], 60_000],
  ])('%s', (_name, entries, delay) => {
    expect(listPollDelayMs(entries.map((e) => derive(e)))).toBe(delay);
  });
});

describe('texts', () => {
  it.each([
    [0, '0分钟'],
    [59, '1分钟'],
    [3600, '1小时'],
    [90_061, '1天1小时2分钟'],
  ])('duration %i s', (s, expected) => expect(durationText(s)).toBe(expected));

  it.each([
    ['starting', { status: 1 }, { label: '', amount: '未开始计费' }],
    ['running', { status: 2, paymentAmount: -250 }, { label: '计费', amount: '¥2.50+' }],
    ['packaged', { status: 2, paymentAmount: 9900, order: {} }, { label: '总计', amount: '¥99.00' }],
    ['released', { status: 4, paymentAmount: 100 }, { label: '总计', amount: '¥1.00' }],
  ])('billing summary %s', (_name, entry, expected) => expect(billingSummary(derive(entry))).toEqual(expected));

  it('cleans environment texts', () => expect(cleanEnvs(' USEVNC=1 ; K=v ')).toBe('K=v'));

  it.each([
    ['https', 'https://a.example/x', true],
    ['http', 'http://127.0.0.1:8888', true],
    ['file', 'file:///etc/passwd', false],
    ['javascript', 'javascript:alert(1)', false],
    ['ssh', 'ssh://root@host', false],
    ['not a URL', 'host:22', false],
  ])('a %s link leaves for the browser: %s', (_name, url, expected) => expect(isWebLink(url)).toBe(expected));
});

describe('time text', () => {
  it('shows local "yyyy-MM-dd HH:mm" and "--" for none', () => {
    const sec = new Date(2026, 0, 5, 7, 3).getTime() / 1000;
    expect(timeText(sec)).toBe('2026-01-05 07:03');
    expect(timeText(0)).toBe('--');
  });
});
