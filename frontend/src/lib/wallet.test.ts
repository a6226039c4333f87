import { describe, expect, it } from 'vitest';
import { createWalletStore } from '../stores/wallet';
import { readAccountRecord, readModelTokenCredit } from './wallet';

/** A source that answers with raw replies, decoded as the bindings decode them. */
const raw = (o: {
  getAccount: () => Promise<unknown>;
  getLlmAccount: () => Promise<unknown>;
  now: () => number;
}) =>
  createWalletStore({
    getAccount: () => o.getAccount().then(readAccountRecord),
    getLlmAccount: () => o.getLlmAccount().then(readModelTokenCredit),
    now: o.now,
  });

describe('account record', () => {
  it.each([
    ['account member', { account: { balance: 500, totalBonus: { moneyCent: 30 } } }, { balanceCent: 500, bonusMoneyCent: 30, rentingHourlyCostCent: 0 }],
    ['accountInfo member with snake case', { accountInfo: { balance_cent: 7, total_bonus: { money_cent: 2 }, renting_hourly_cost_cent: 9 } }, { balanceCent: 7, bonusMoneyCent: 2, rentingHourlyCostCent: 9 }],
    ['nested account inside account', { account: { account: { balanceCent: 1 } } }, { balanceCent: 1, bonusMoneyCent: 0, rentingHourlyCostCent: 0 }],
    ['the reply itself', { balance: 0, rentingHourlyCostCent: 3 }, { balanceCent: 0, bonusMoneyCent: 0, rentingHourlyCostCent: 3 }],
    ['no balance number is no account', { account: { balance: '5' } }, null],
    ['not an object', null, null],
  ])('%s', (_name, reply, expected) => {
    expect(readAccountRecord(reply)).toEqual(expected);
  });
});

describe('model-token credit', () => {
  it.each([
    ['inside data', { data: { maxBudget: 10.5, spend: 2.25 } }, 8.25],
    ['snake case at the top', { max_budget: 3, spend: 1 }, 2],
    ['overspent is 0', { data: { maxBudget: 1, spend: 2 } }, 0],
    ['without maxBudget', { data: { spend: 1 } }, null],
    ['spend as text', { data: { maxBudget: 1, spend: '1' } }, null],
  ])('%s', (_name, reply, expected) => {
    expect(readModelTokenCredit(reply)).toBe(expected);
  });
});

describe('wallet summary store', () => {
  const deferred = <T>() => {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  };

  it('skips an unforced refresh within 60 s of the last one', async () => {
    let now = 1_000;
    let calls = 0;
    const store = raw({
      getAccount: async () => ({ balance: ++calls * 100 }),
      getLlmAccount: async () => ({ data: { maxBudget: 5, spend: 1 } }),
      now: () => now,
    });
    await store.getState().initialise();
    expect(store.getState()).toMatchObject({ balanceCent: 100, modelTokenCredit: 4, status: 'ready' });
    now += 59_999;
    await store.getState().refresh();
    expect(calls).toBe(1);
    await store.getState().refresh(true);
    expect(calls).toBe(2);
    now += 60_000;
    await store.getState().refresh();
    expect(store.getState().balanceCent).toBe(300);
  });

  it('a forced refresh overtaken by a newer one is ignored', async () => {
    const first = deferred<Record<string, unknown>>();
    const second = deferred<Record<string, unknown>>();
    const replies = [first, second];
    const store = raw({
      getAccount: () => replies.shift()!.promise,
      getLlmAccount: async () => ({}),
      now: () => 0,
    });
    const a = store.getState().refresh(true);
    const b = store.getState().refresh(true);
    second.resolve({ balance: 222 });
    await b;
    first.resolve({ balance: 111 });
    await a;
    expect(store.getState().balanceCent).toBe(222);
  });

  it('a failed account read leaves everything as it was; a failed credit read gives no credit', async () => {
    let fail = false;
    const store = raw({
      getAccount: async () => {
        if (fail) throw new Error('x');
        return { balance: 5 };
      },
      getLlmAccount: async () => {
        throw new Error('llm');
      },
      now: () => 0,
    });
    await store.getState().refresh(true);
    expect(store.getState()).toMatchObject({ balanceCent: 5, modelTokenCredit: null });
    fail = true;
    await store.getState().refresh(true);
    expect(store.getState().balanceCent).toBe(5);
  });

  it('reset empties the summary and drops pending refreshes', async () => {
    const pending = deferred<Record<string, unknown>>();
    const store = raw({ getAccount: () => pending.promise, getLlmAccount: async () => ({}), now: () => 0 });
    const init = store.getState().initialise();
    store.getState().reset();
    pending.resolve({ balance: 9 });
    await init;
    expect(store.getState()).toMatchObject({ balanceCent: null, status: 'loading' });
  });
});
