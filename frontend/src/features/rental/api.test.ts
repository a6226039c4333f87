import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AuthService } from '../../bindings';
import { DEMO_LOGIN, liveBinaries, startLiveBackend, type LiveBackend } from '../../testing/liveBackend';
import {
  decodeImageConfig,
  decodeImagePage,
  decodePoolList,
  environmentUnusable,
  imageConfig,
  listImages,
  listPools,
  rentalAccount,
  restoredPorts,
} from './api';
import { parseKeywords } from './ImagePicker';

describe('rental replies', () => {
  it('a pool reply without a pools list is refused with the page text', () => {
    expect(() => decodePoolList({ code: 0 }, 'gpu')).toThrow('资源列表响应异常，请重试');
    expect(decodePoolList({ pools: [{ resource_pool_id: 'p' }, { machine: {} }] }, 'gpu').pools.map((p) => p.id)).toEqual(['p']);
  });

  it.each([
    { name: 'course image of a non-member', env: { imageStatus: 2 }, reason: '该环境依赖的基础镜像属于课程或分组，非成员不可使用' },
    { name: 'image gone', env: { imageStatus: 3 }, reason: '所依赖的课程或分组镜像已不存在' },
    { name: 'image unavailable', env: { imageStatus: 5 }, reason: '该环境依赖的基础镜像不可用' },
    { name: 'CUDA mismatch', env: { imageStatus: 1, mismatchReason: 1 }, reason: 'CUDA版本不匹配' },
    { name: 'another region', env: { mismatchReason: 12 }, reason: '环境与主机所在区域不同，请选择相同区域的主机' },
    { name: 'unknown mismatch', env: { mismatchReason: 77 }, reason: '该环境与主机不匹配，请选择其它主机' },
    { name: 'disabled without mismatch', env: { imageStatus: 1, disabled: true }, reason: '该环境依赖的基础镜像不可用' },
    { name: 'usable', env: { imageStatus: 1 }, reason: null },
  ])('environment: $name', ({ env, reason }) => {
    expect(environmentUnusable(env)).toBe(reason);
  });

  it('images: names, fallbacks and the missing-ID reason; environments restore their variables', () => {
    const images = decodeImagePage({ images: [{ id: 11, name: 'PyTorch' }, { alias: '无编号' }], pagination: { total: 30 } }, 'system');
    expect(images.total).toBe(30);
    expect(images.entries.map((e) => [e.name, e.description, e.tags, e.unusable])).toEqual([
      ['PyTorch', '该镜像暂无描述', ['系统镜像'], null],
      ['无编号', '该镜像暂无描述', ['系统镜像'], '镜像缺少有效 ID，暂不可用'],
    ]);
    expect(decodeImagePage({ code: 0, data: { images: [{ id: 12, name: 'TF' }], pagination: { total: 1 } } }, 'system').entries.map((e) => e.id)).toEqual([12]);
    const envs = decodeImagePage(
      { snapshots: [{ id: 6101, subject: '微调环境', envs: ['USEVNC=1', 'EPOCHS=50', 'BRIVANE_JOB_ID=1'], volSizeByte: 5, hwQty: 0 }] },
      'personal-env',
    );
    expect(envs.entries[0]).toMatchObject({ kind: 'env', name: '微调环境', vnc: true, quantity: 1, envs: [{ key: 'EPOCHS', value: '50' }] });
  });

  it('an environment restores its command, ports not exported by its image, and its mounts', () => {
    const [env] = decodeImagePage(
      {
        snapshots: [
          {
            id: 6104,
            subject: '带端口的环境',
            node: {
              cmd: '#!/bin/bash\npython serve.py\n',
              envs: 'USETMUX=1;PORT=7860',
              image: { ports: [{ protocol: 1, srcPort: 22 }, { protocol: 2, srcPort: 8888 }] },
              ports: '[{"protocol":2,"srcPort":8888},{"protocol":2,"srcPort":7860},{"protocol":1,"srcPort":2022},{"protocol":3,"srcPort":5901},{"protocol":2,"srcPort":7860}]',
              mountInfos: [
                { source: '/data', dest: '/mnt/data', readOnly: true },
                { source: '/bad', dest: 'relative' },
              ],
            },
          },
        ],
      },
      'personal-env',
    ).entries;
    expect(env).toMatchObject({
      command: '#!/bin/bash\npython serve.py\n',
      tmux: true,
      envs: [{ key: 'PORT', value: '7860' }],
      ports: [
        { protocol: 'http', port: '7860' },
        { protocol: 'ssh', port: '2022' },
      ],
      mounts: [{ source: '/data', dest: '/mnt/data', readOnly: true }],
    });
  });

  it.each([
    { name: 'all fit beside two defaults', count: 10, defaults: 2, kept: 10 },
    { name: 'cut at the limit beside two defaults', count: 11, defaults: 2, kept: 10 },
    { name: 'VNC on leaves one place fewer', count: 11, defaults: 3, kept: 9 },
  ])('restored ports: $name', ({ count, defaults, kept }) => {
    const ports = Array.from({ length: count }, (_, i) => ({ protocol: 2, port: 9000 + i }));
    expect(restoredPorts(ports, [], defaults)).toHaveLength(kept);
  });

  it.each([
    { name: 'a list under data', reply: { data: [{ label: '框架', options: [{ label: 'PyTorch', value: 'pytorch' }] }] } },
    { name: 'JSON text in content', reply: { content: '[{"name":"框架","options":[{"label":"PyTorch","value":"pytorch"}]}]' } },
  ])('keyword groups: $name', ({ reply }) => {
    expect(decodeImageConfig(reply)).toEqual([{ label: '框架', options: [{ label: 'PyTorch', value: 'pytorch' }] }]);
  });

  it.each([
    { name: 'blanks and commas, duplicates ignored', typed: 'a, b，a  c', current: [], out: ['a', 'b', 'c'] },
    { name: 'a sixth keyword is refused', typed: 'f', current: ['a', 'b', 'c', 'd', 'e'], out: null },
    { name: 'a repeat of a kept keyword is no sixth', typed: 'a', current: ['a', 'b', 'c', 'd', 'e'], out: ['a', 'b', 'c', 'd', 'e'] },
  ])('keywords: $name', ({ typed, current, out }) => {
    expect(parseKeywords(typed, current)).toEqual(out);
  });
});

const bins = liveBinaries();

describe.runIf(bins !== null)('rental replies of the real client', () => {
  let backend: LiveBackend;
  beforeAll(async () => {
    backend = await startLiveBackend(bins!);
    expect(await AuthService.Login(DEMO_LOGIN.mobile, DEMO_LOGIN.password)).toBe(true);
  }, 60_000);
  afterAll(() => backend?.stop(), 30_000);

  it('the GPU market offers the RTX 4090 pool with its hourly price and three packages', async () => {
    const { pools } = await listPools('gpu', []);
    const pool = pools.find((p) => p.id === 'pool-gpu-4090-east');
    expect(pool).toMatchObject({ domain: 0, maxUnits: 3, model: 'RTX 4090', hourlyMillicent: 1680 });
    expect(pool!.packages).toEqual({
      daily: { itemId: 7101, priceCent: 4800 },
      weekly: { itemId: 7102, priceCent: 29900 },
      monthly: { itemId: 7103, priceCent: 99900 },
    });
  });

  it('the CPU market steps by two vCPUs', async () => {
    const { pools } = await listPools('cpu', []);
    expect(pools.map((p) => [p.id, p.step])).toEqual([['pool-cpu-32c-east', 2]]);
  });

  it('system images, keyword groups and the account read', async () => {
    const page = await listImages({ resourcePoolID: 'pool-gpu-4090-east', category: 0, mode: 'system', page: 1, keywords: [] });
    expect(page.entries.map((e) => e.name)).toContain('PyTorch 2.3 CUDA 12.1');
    expect((await imageConfig()).map((g) => g.label)).toEqual(['框架', '系统']);
    expect(await rentalAccount()).toMatchObject({ balanceCent: 12345, bonusMoneyCent: 500, rentingHourlyCostCent: 230 });
  });
});
