import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { logFailure } from '../lib/action';
import { WalletService } from '../bindings';
import type { AccountRecord } from '../lib/wallet';
import type { CallOptions } from '../runtime/transport';
import { clearedWithSession } from '../lib/sessionData';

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

/** The two reads, already decoded: the account record (none without a balance) and the model-token credit. */
export interface WalletSource {
  getAccount(options: CallOptions): Promise<AccountRecord | null>;
  getLlmAccount(options: CallOptions): Promise<number | null>;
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
    // A newer refresh cancels an older one still pending; a reset cancels all.
    let newest: AbortController | null = null;
    let session = new AbortController();
    return {
      ...emptySummary(),
      async initialise() {
        if (get().status === 'ready') return;
        const { signal } = session;
        await get().refresh(true);
        if (!signal.aborted) set({ status: 'ready' });
      },
      async refresh(force = false) {
        const state = get();
        if (!force && state.balanceCent !== null && source.now() - state.fetchedAt < WALLET_FRESH_MS) return;
        newest?.abort();
        const controller = new AbortController();
        newest = controller;
        const sessionSignal = session.signal;
        const cancel = () => controller.abort();
        sessionSignal.addEventListener('abort', cancel, { once: true });
        const options = { signal: controller.signal };
        const [account, credit] = await Promise.allSettled([source.getAccount(options), source.getLlmAccount(options)]);
        sessionSignal.removeEventListener('abort', cancel);
        if (controller.signal.aborted) return;
        if (account.status === 'rejected') {
          logFailure('wallet.account', account.reason);
          return;
        }
        if (credit.status === 'rejected') logFailure('wallet.model-token-credit', credit.reason);
        const record = account.value;
        set({
          balanceCent: record ? record.balanceCent : null,
          bonusMoneyCent: record ? record.bonusMoneyCent : null,
          modelTokenCredit: credit.status === 'fulfilled' ? credit.value : null,
          fetchedAt: source.now(),
        });
      },
      reset() {
        session.abort();
        session = new AbortController();
        set(emptySummary());
      },
    };
  });
}

export const walletStore = createWalletStore({
  getAccount: (options) => WalletService.GetAccount.withOptions(options),
  getLlmAccount: (options) => WalletService.GetLlmAccount.withOptions(options),
  now: () => Date.now(),
});
clearedWithSession(() => walletStore.getState().reset());

export function useWallet<T>(selector: (s: WalletSummary & WalletActions) => T): T {
  return useStore(walletStore, selector);
}
