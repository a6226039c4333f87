import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { WalletService } from '../bindings';
import type { JsonObject } from '../bindings/decode';
import { readAccountRecord, readModelTokenCredit } from '../lib/wallet';

export interface WalletSummary {
  balanceCent: number | null;
  bonusMoneyCent: number | null;
  modelTokenCredit: number | null;
  fetchedAt: number;
  status: 'loading' | 'ready';
}

export interface WalletActions {
  /** Unless ready: a forced refresh, then ready. */
  initialise(): Promise<void>;
  /** Unforced refreshes are skipped within 60 s of the last fetch when a balance is known. */
  refresh(force?: boolean): Promise<void>;
  /** Every value none and pending refreshes ignored (login, logout). */
  reset(): void;
}

export interface WalletSource {
  getAccount(): Promise<JsonObject>;
  getLlmAccount(): Promise<JsonObject>;
  now(): number;
}

export const WALLET_FRESH_MS = 60_000;

const emptySummary = (): WalletSummary => ({
  balanceCent: null,
  bonusMoneyCent: null,
  modelTokenCredit: null,
  fetchedAt: 0,
  status: 'loading',
});

export function createWalletStore(source: WalletSource) {
  return createStore<WalletSummary & WalletActions>()((set, get) => {
    let sequence = 0;
    let resets = 0;
    return {
      ...emptySummary(),
      async initialise() {
        if (get().status === 'ready') return;
        const generation = resets;
        await get().refresh(true);
        if (generation === resets) set({ status: 'ready' });
      },
      async refresh(force = false) {
        const state = get();
        if (!force && state.balanceCent !== null && source.now() - state.fetchedAt < WALLET_FRESH_MS) return;
        const seq = ++sequence;
        const [account, credit] = await Promise.allSettled([source.getAccount(), source.getLlmAccount()]);
        if (seq !== sequence) return;
        if (account.status === 'rejected') return;
        const record = readAccountRecord(account.value);
        set({
          balanceCent: record ? record.balanceCent : null,
          bonusMoneyCent: record ? record.bonusMoneyCent : null,
          modelTokenCredit: credit.status === 'fulfilled' ? readModelTokenCredit(credit.value) : null,
          fetchedAt: source.now(),
        });
      },
      reset() {
        sequence++;
        resets++;
        set(emptySummary());
      },
    };
  });
}

export const walletStore = createWalletStore({
  getAccount: () => WalletService.GetAccount(),
  getLlmAccount: () => WalletService.GetLlmAccount(),
  now: () => Date.now(),
});

export function useWallet<T>(selector: (s: WalletSummary & WalletActions) => T): T {
  return useStore(walletStore, selector);
}
