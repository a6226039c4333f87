import { create } from 'zustand';
import { AuthService } from '../bindings';
import type { UserProfile } from '../bindings/types';
import { logFailure, reportFailure } from '../lib/action';
import { clearSessionData } from '../lib/sessionData';

export interface SessionState {
  user: UserProfile | null;
  hasSession: boolean;
  status: 'loading' | 'ready';
  /** Unless ready: whether a session is stored; ready whatever happens. Calls while it is pending share one question. */
  initialise(): Promise<void>;
  /** Reads the profile; true when it carries a user. */
  refresh(): Promise<boolean>;
  logout(): Promise<void>;
  /** After a login. */
  setSession(hasSession: boolean): void;
}

export const useSession = create<SessionState>()((set, get) => {
  // A newer refresh, a logout or a login cancels a profile read still pending.
  let pendingRefresh: AbortController | null = null;
  let initialising: Promise<void> | null = null;
  const cancelRefresh = () => {
    pendingRefresh?.abort();
    pendingRefresh = null;
  };
  return {
    user: null,
    hasSession: false,
    status: 'loading',
    initialise() {
      if (get().status === 'ready') return Promise.resolve();
      // Callers while the question is pending share its answer.
      initialising ??= (async () => {
        try {
          const has = await AuthService.HasSession();
          set({ hasSession: has });
        } catch (err) {
          logFailure('session.has-session', err);
          set({ hasSession: false });
        } finally {
          initialising = null;
          set({ status: 'ready' });
        }
      })();
      return initialising;
    },
    async refresh() {
      cancelRefresh();
      const controller = new AbortController();
      pendingRefresh = controller;
      try {
        const profile = await AuthService.GetUserInfo.withOptions({ signal: controller.signal });
        if (controller.signal.aborted) return get().user !== null;
        if (profile.user) {
          set({ user: profile, hasSession: true });
          return true;
        }
        set({ user: null });
        return false;
      } catch (err) {
        logFailure('session.refresh', err);
        if (controller.signal.aborted) return get().user !== null;
        clearSessionData();
        set({ user: null, hasSession: false });
        return false;
      } finally {
        if (pendingRefresh === controller) pendingRefresh = null;
      }
    },
    async logout() {
      cancelRefresh();
      try {
        await AuthService.Logout();
      } catch (err) {
        reportFailure({ name: 'session.logout', fallback: '退出失败', showText: true }, err);
      } finally {
        clearSessionData();
        set({ user: null, hasSession: false });
      }
    },
    setSession(hasSession) {
      cancelRefresh();
      clearSessionData();
      set({ hasSession });
    },
  };
});
