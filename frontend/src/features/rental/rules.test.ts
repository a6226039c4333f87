import { describe, expect, it } from 'vitest';
import {
  affordableHours,
  checkPorts,
  checkQuantity,
  decodePool,
  environmentQuantity,
  envText,
  gpuModel,
  modePrice,
  pickHost,
  priceText,
  sortRegions,
  rentalFailureText,
  warningsFor,
  type Pool,
} from './rules';

const gpuPool = (o: Record<string, unknown> = {}, hardware: Record<string, unknown> = {}) =>
  decodePool(
    {
      resource_pool_id: 'pool-a',
      domain: 0,
      max_available_units: 3,
      machine: {
        unit: { total: 1 },
        gpu: { total: 8, available: 3 },
        items: [
          { id: 7102, paymentType: 3, prices: [{ type: 1, priceCent: 29900 }] },
          { id: 7103, paymentType: 1, prices: [{ type: 1, priceCent: 99900 }] },
        ],
        hardware: {
          machine: { gpuName: 'NVIDIA GeForce RTX 4090', ramMB: 65536, diskGB: 50, gpuRamMB: 24576, driverVersion: '535.104.05' },
          priceMillicent: 198_000,
          ...hardware,
        },
      },
      ...o,
    },
    'gpu',
  )!;

const cpuPool = decodePool(
  {
    resource_pool_id: 'pool-c',
    max_available_units: 16,
    machine: { unit: { total: 4 }, cpu: { total: 16, available: 16 }, hardware: { priceMillicent: 45_000 } },
  },
  'cpu',
)!;

describe('pools', () => {
  it('a GPU pool read with its model, resources, prices and packages', () => {
    const p = gpuPool();
    expect(p).toMatchObject({ id: 'pool-a', step: 1, maxUnits: 3, model: 'RTX 4090', memoryGB: 64, gpuMemoryGB: 24, driver: '535' });
    expect(p.packages).toEqual({ weekly: { itemId: 7102, priceCent: 29900 }, monthly: { itemId: 7103, priceCent: 99900 } });
    expect(priceText(p)).toBe('¥1.98/GPU·小时');
  });

  it.each([
    { name: 'Tesla with -PCIE-40GB', raw: 'NVIDIA Tesla A100-PCIE-40GB', model: 'A100' },
    { name: 'GeForce', raw: 'NVIDIA GeForce RTX 3090', model: 'RTX 3090' },
    { name: 'already short', raw: 'A800', model: 'A800' },
  ])('GPU model: $name', ({ raw, model }) => {
    expect(gpuModel(raw)).toBe(model);
  });

  it('a CPU pool with 16 CPUs in units of 4 steps by 4', () => {
    expect(cpuPool.step).toBe(4);
    expect(priceText(cpuPool)).toBe('¥0.45/4vCPU·小时');
  });

  it.each([
    { name: 'a sentinel deadline', until: 2145916800, shown: null },
    { name: 'the other sentinel', until: 2145945600, shown: null },
    { name: 'zero', until: 0, shown: null },
    { name: 'a real deadline', until: 1900000000, shown: 1900000000 },
  ])('rentable until: $name', ({ until, shown }) => {
    expect(gpuPool({ rentable_until: until }).rentableUntilS).toBe(shown);
  });

  it('a pool without an ID is dropped; flags accept 1, "1" and "true"', () => {
    expect(decodePool({ machine: {} }, 'gpu')).toBeNull();
    const p = gpuPool({}, { attributes: { isThirdParty: '1', isXEnabled: 1, isWinEnabled: 'true', isSnapEnabled: 'no' } });
    expect(p.flags).toMatchObject({ thirdParty: true, vnc: true, windows: true, snapshots: false });
  });
});

describe('plan steps and quantity', () => {
  it.each([
    { name: 'CPU 10 becomes 8 with the unit-multiple text', pool: cpuPool, typed: '10', req: 0, out: { value: 8, message: '每 4vCPU 为一个租赁单元，请按倍数租用' } },
    { name: 'CPU 2 becomes the step', pool: cpuPool, typed: '2', req: 0, out: { value: 4, message: '当前环境要求配置不低于 4vCPU' } },
    { name: 'above the maximum', pool: gpuPool(), typed: '9', req: 0, out: { value: 3, message: '已调整为该型号可租的最大数量' } },
    { name: 'below an environment requirement', pool: gpuPool(), typed: '1', req: 2, out: { value: 2, message: '当前环境要求配置不低于 2卡' } },
    { name: 'empty', pool: gpuPool(), typed: ' ', req: 0, out: { value: null, message: '请输入租用数量' } },
    { name: 'not a number', pool: gpuPool(), typed: 'a', req: 0, out: { value: null, message: '请输入有效数量' } },
    { name: 'fine', pool: gpuPool(), typed: '2', req: 0, out: { value: 2, message: null } },
  ])('$name', ({ pool, typed, req, out }) => {
    expect(checkQuantity(typed, pool, req)).toEqual(out);
  });
});

describe('price labels and sent prices', () => {
  it.each([
    { name: 'hourly, 2 cards', mode: 'hourly' as const, q: 2, total: 3.96, sent: 396 },
    { name: 'weekly package, 2 cards', mode: 'weekly' as const, q: 2, total: 598, sent: 59800 },
    { name: 'monthly package, 1 card', mode: 'monthly' as const, q: 1, total: 999, sent: 99900 },
    { name: 'daily without a package: 24 × 0.9 of the hourly total', mode: 'daily' as const, q: 1, total: 1.98 * 24 * 0.9, sent: 4277 },
  ])('$name', ({ mode, q, total, sent }) => {
    const price = modePrice(gpuPool(), q, mode);
    expect(price.totalYuan).toBeCloseTo(total, 6);
    expect(price.expectedCent).toBe(sent);
  });

  it('a pool without a weekly item cannot be billed weekly; savings only when positive', () => {
    const p = gpuPool({}, {});
    expect(modePrice(p, 1, 'daily').available).toBe(false);
    expect(modePrice(p, 1, 'weekly').available).toBe(true);
    expect(modePrice(p, 1, 'weekly').savingYuan).toBeCloseTo(1.98 * 168 - 299, 6);
    expect(modePrice(p, 1, 'monthly').savingYuan).toBeCloseTo(1.98 * 720 - 999, 6);
  });

  it('CPU hourly sends the millicent price per step', () => {
    expect(modePrice(cpuPool, 8, 'hourly').expectedCent).toBe(90);
  });
});

describe('affordable hours', () => {
  it.each([
    { name: 'the documented case', balance: 1000, bonus: 500, hourly: 300, renting: 200, hours: 3 },
    { name: 'nothing costs anything', balance: 1000, bonus: 0, hourly: 0, renting: 0, hours: null },
    { name: 'a negative balance counts as none', balance: -500, bonus: 100, hourly: 50, renting: 0, hours: 2 },
  ])('$name', ({ balance, bonus, hourly, renting, hours }) => {
    expect(affordableHours(balance, bonus, hourly, renting)).toBe(hours);
  });
});

describe('environments, ports, variables and refusals', () => {
  const GIB = 1_073_741_824;
  it.each([
    { name: 'fits the pool', disk: 40 * GIB, q: 1, windows: false, need: 0 },
    { name: 'needs three units of 50 GB', disk: 120 * GIB, q: 1, windows: false, need: 3 },
    { name: 'Windows pool with the environment quantity', disk: 120 * GIB, q: 2, windows: true, need: 2 },
  ])('disk requirement: $name', ({ disk, q, windows, need }) => {
    const p: Pool = { ...gpuPool(), flags: { ...gpuPool().flags, windows } };
    expect(environmentQuantity(p, disk, q)).toBe(need);
  });

  it.each([
    { name: 'ok', rows: [{ protocol: 'http' as const, port: '8080' }], defaults: 2, result: null },
    { name: 'port 0', rows: [{ protocol: 'http' as const, port: '0' }], defaults: 2, result: '请填写 1-65535 之间的合法端口号，如不需要请删除该项' },
    { name: 'port 65536', rows: [{ protocol: 'ssh' as const, port: '65536' }], defaults: 2, result: '请填写 1-65535 之间的合法端口号，如不需要请删除该项' },
    { name: 'thirteen in all', rows: Array.from({ length: 11 }, () => ({ protocol: 'http' as const, port: '80' })), defaults: 2, result: '端口总数不能超过 12 个' },
  ])('ports: $name', ({ rows, defaults, result }) => {
    expect(checkPorts(rows, defaults)).toBe(result);
  });

  it('variables: blank keys dropped, keys trimmed', () => {
    expect(envText([{ key: ' EPOCHS ', value: '50' }, { key: ' ', value: 'x' }, { key: 'LR', value: '0.1' }])).toBe('EPOCHS=50;LR=0.1');
  });

  it.each([
    { code: 200046, packaged: false, text: '余额不足，请充值后再尝试' },
    { code: 200046, packaged: true, text: '余额不足' },
    { code: 57, packaged: false, text: '抱歉，该机器已被其他人租走了，再选一台吧' },
    { code: 200053, packaged: true, text: '抱歉，当前资源不足，请核对可租数量' },
    { code: 201001, packaged: false, text: null },
  ])('refusal $code (packaged $packaged)', ({ code, packaged, text }) => {
    expect(rentalFailureText(code, packaged)).toBe(text);
  });

  it('warnings: region 2 then outside providers, both in turn, none once acknowledged', () => {
    const region2 = gpuPool({ domain: 2 }, { attributes: { isThirdParty: true } });
    expect(warningsFor(region2, () => false)).toEqual(['offline', 'thirdParty']);
    expect(warningsFor(region2, (k) => k === 'offline-alert')).toEqual(['thirdParty']);
    expect(warningsFor(region2, () => true)).toEqual([]);
    expect(warningsFor(gpuPool(), () => false)).toEqual([]);
  });

  it.each([
    { name: 'a discount wins', hardware: { discountPriceMillicent: 168_000 }, millicent: 168_000 },
    { name: 'a discount of 0 is no discount', hardware: { discountPriceMillicent: 0 }, millicent: 198_000 },
    { name: 'a snake_case discount of "0" is none either', hardware: { discount_price_millicent: '0' }, millicent: 198_000 },
    { name: 'no positive price at all', hardware: { discountPriceMillicent: 0, priceMillicent: 0 }, millicent: null },
  ])('the hourly price is the first positive member: $name', ({ hardware, millicent }) => {
    const p = gpuPool({}, hardware);
    expect(p.hourlyMillicent).toBe(millicent);
    if (millicent !== null) expect(modePrice(p, 1, 'hourly').expectedCent).toBe(Math.round(millicent / 1000));
  });
});

describe('hosts and regions', () => {
  const hosts = [
    { name: 'node-c', free: 4, cachedImages: [] },
    { name: 'node-b', free: 2, cachedImages: [11] },
    { name: 'node-a', free: 2, cachedImages: [] },
    { name: 'node-d', free: 1, cachedImages: [11] },
  ];
  it.each([
    { name: 'the smallest surplus wins', quantity: 3, image: 0, host: 'node-c' },
    { name: 'at equal surplus the host caching the image wins', quantity: 2, image: 11, host: 'node-b' },
    { name: 'at equal surplus and no cache the host name decides', quantity: 2, image: 12, host: 'node-a' },
    { name: 'an exact fit beats a cached host with room to spare', quantity: 1, image: 11, host: 'node-d' },
    { name: 'no host with room', quantity: 5, image: 11, host: null },
  ])('host: $name', ({ quantity, image, host }) => {
    expect(pickHost(hosts, quantity, image)?.name ?? null).toBe(host);
  });

  it.each([
    {
      name: 'a pool without a host list is one host with its available units',
      pool: { resource_pool_id: 'p', max_available_units: 3, machine: { gpu: { available: 8 } } },
      hosts: [{ name: '', free: 3, cachedImages: [] }],
    },
    {
      name: 'listed hosts with their free units and cached images',
      pool: {
        resource_pool_id: 'p',
        max_available_units: 6,
        hosts: [
          { host_name: 'gpu-01', available_units: 2, cached_image_ids: [11, '12'] },
          { hostname: 'gpu-02', availableUnits: '4', cachedImages: [{ id: 13 }] },
        ],
      },
      hosts: [
        { name: 'gpu-01', free: 2, cachedImages: [11, 12] },
        { name: 'gpu-02', free: 4, cachedImages: [13] },
      ],
    },
  ])('pool hosts: $name', ({ pool, hosts: expected }) => {
    const p = decodePool(pool, 'gpu')!;
    expect(p.hosts).toEqual(expected);
    expect(pickHost(p.hosts, 3, 0)?.free ?? null).toBe(expected.find((h) => h.free >= 3)?.free ?? null);
  });

  it('a CPU pool without a cpu section reads the hardware limit; a zero total gives way to the CPU list', () => {
    const limit = decodePool(
      { resource_pool_id: 'c', machine: { unit: { total: 2 }, hardware: { machine: { cpuResourceLimit: { total: 8, available: 6 } } } } },
      'cpu',
    )!;
    expect([limit.step, limit.maxUnits]).toEqual([4, 6]);
    const listed = decodePool(
      { resource_pool_id: 'c', machine: { unit: { total: 2 }, cpu: { total: 0, available: 4 }, hardware: { machine: { cpuIds: [1, 2, 3, 4] } } } },
      'cpu',
    )!;
    expect(listed.step).toBe(2);
  });

  it('regions: numbers in numeric order first, then the others by label', () => {
    const sorted = sortRegions([
      { key: 'hk', label: 'Hong Kong' },
      { key: '11', label: '亚太2区' },
      { key: '2', label: '北京2区' },
      { key: 'east', label: 'East' },
      { key: '0', label: '西北' },
    ]);
    expect(sorted.map((r) => r.key)).toEqual(['0', '2', '11', 'east', 'hk']);
  });
});
