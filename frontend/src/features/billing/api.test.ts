import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AuthService } from '../../bindings';
import { DEMO_LOGIN, liveBinaries, startLiveBackend, type LiveBackend } from '../../testing/liveBackend';
import { decodeBill, decodeBillPage, decodeBonus, listBills, listBonusUsage, timeOf } from './api';

describe('bill and bonus records', () => {
  it.each([
    { name: 'seconds', value: 1_700_000_000, ms: 1_700_000_000_000 },
    { name: 'milliseconds', value: 1_700_000_000_000, ms: 1_700_000_000_000 },
    { name: 'an object with seconds', value: { seconds: 1_700_000_000 }, ms: 1_700_000_000_000 },
    { name: 'a date text', value: '2023-11-14T22:13:20Z', ms: 1_700_000_000_000 },
    { name: 'an unreadable text', value: 'soon', ms: null },
    { name: 'nothing', value: undefined, ms: null },
  ])('time as $name', ({ value, ms }) => {
    expect(timeOf(value)).toBe(ms);
  });

  it('reads the snake-case spellings of a bill', () => {
    expect(decodeBill({ type: 7, sub_type: 17, type_str: '网盘', bill_time: 1_700_000_000, amount_cent: -2500, description: 'x' })).toMatchObject({
      subType: 17,
      typeStr: '网盘',
      timeMs: 1_700_000_000_000,
      amountCent: -2500,
      description: 'x',
    });
  });

  it('a bill without an amount has none, not 0', () => {
    expect(decodeBill({ type: 1 }).amountCent).toBeNull();
  });

  it('reads a bonus record under its other spellings', () => {
    expect(decodeBonus({ type: 3, bonus_id: 88, source_type: 15, created_at: 1_700_000_000, amount: 100000, reason: 'r' })).toMatchObject({
      bonusId: 88,
      sourceType: 15,
      timeMs: 1_700_000_000_000,
      amount: 100000,
      description: 'r',
    });
  });

  it('a page keeps objects only and counts them without a pagination total', () => {
    expect(decodeBillPage({ bills: [{ type: 3 }, 'junk', null] })).toMatchObject({ total: 1, rows: [{ type: 3 }] });
    expect(decodeBillPage({ bills: [], pagination: { total: 41 } }).total).toBe(41);
  });
});

const bins = liveBinaries();

describe.runIf(bins !== null)('billing replies of the real client', () => {
  let backend: LiveBackend;
  beforeAll(async () => {
    backend = await startLiveBackend(bins!);
    expect(await AuthService.Login(DEMO_LOGIN.mobile, DEMO_LOGIN.password)).toBe(true);
  }, 60_000);
  afterAll(() => backend?.stop(), 30_000);

  it('the instance bills of the demo account', async () => {
    const page = await listBills({ page: 1, perPage: 20, catalog: 1, keywords: '' });
    expect(page.total).toBe(1);
    expect(page.rows[0]).toMatchObject({ type: 2, amountCent: -230, displayId: 'ins-demo01' });
    expect(page.rows[0].details).toEqual({ BillingInfo: { usedTimeSec: 3600 } });
    expect(Date.now() - page.rows[0].timeMs!).toBeGreaterThan(3_500_000);
  });

  it('the bonus-credit movements of the demo account', async () => {
    const page = await listBonusUsage({ page: 1, perPage: 20 });
    expect(page.total).toBe(1);
    expect(page.rows[0]).toMatchObject({ id: 1, type: 1, subType: 2, amount: 500000, description: '活动赠送' });
  });
});
