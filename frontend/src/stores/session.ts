import { create } from 'zustand';
import { toast } from 'sonner';
import { AuthService } from '../bindings';
import type { UserProfile } from '../bindings/types';
import { failureMessageOrText } from '../lib/failure';
import { useTransfers } from './transfers';
import { walletStore } from './wallet';

export interface SessionState {
  user: UserProfile | null;
  hasSession: boolean;
  status: 'loading' | 'ready';
  /** Unless ready: whether a session is stored; ready whatever happens. */
  initialise(): Promise<void>;
  /** Reads the profile; true when it carries a user. */
  refresh(): Promise<boolean>;
  logout(): Promise<void>;
  /** After a login. */
  setSession(hasSession: boolean): void;
}

function clearSessionData(): void {
  useTransfers.getState().reset();
  walletStore.getState().reset();
}

export const useSession = create<SessionState>()((set, get) => {
  // A newer refresh, a logout or a login makes older profile replies stale.
  let generation = 0;
  return {
    user: null,
    hasSession: false,
    status: 'loading',
    async initialise() {
      if (get().status === 'ready') return;
      try {
        const has = await AuthService.HasSession();
        set({ hasSession: has });
      } catch {
        set({ hasSession: false });
      } finally {
        set({ status: 'ready' });
      }
    },
    async refresh() {
      const gen = ++generation;
      try {
        const profile = await AuthService.GetUserInfo();
        if (gen !== generation) return get().user !== null;
        if (profile.user) {
          set({ user: profile, hasSession: true });
          return true;
        }
        set({ user: null });
        return false;
      } catch {
        if (gen !== generation) return get().user !== null;
        clearSessionData();
        set({ user: null, hasSession: false });
        return false;
      }
    },
    async logout() {
      generation++;
      try {
        await AuthService.Logout();
      } catch (err) {
        toast.error(failureMessageOrText(err, '退出失败'));
      } finally {
        clearSessionData();
        set({ user: null, hasSession: false });
      }
    },
    setSession(hasSession) {
      generation++;
      clearSessionData();
      set({ hasSession });
    },
  };
});
