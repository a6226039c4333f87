import { create } from 'zustand';
import { logFailure } from '../app/action';
import { SettingService } from '../bindings';

export interface PreferencesState {
  theme: string;
  downloadDir: string;
  transferConcurrency: number;
  autoResumeTransfers: boolean;
  autoTrustHostKey: boolean;
  developerMode: boolean;
  appVersion: string;
  status: 'idle' | 'loading' | 'ready';
  /** Whether the values came from the back end (not the defaults). */
  loaded: boolean;
  load(): Promise<void>;
}

export const usePreferences = create<PreferencesState>()((set, get) => ({
  theme: 'system',
  downloadDir: '',
  transferConcurrency: 5,
  autoResumeTransfers: true,
  autoTrustHostKey: true,
  developerMode: false,
  appVersion: '',
  status: 'idle',
  loaded: false,
  async load() {
    if (get().status !== 'idle') return;
    set({ status: 'loading' });
    try {
      const prefs = await SettingService.GetPreferences();
      set({ ...prefs, loaded: true });
    } catch (err) {
      // The defaults stay.
      logFailure('preferences.load', err);
    }
    try {
      set({ appVersion: await SettingService.GetAppVersion() });
    } catch (err) {
      // No version shown.
      logFailure('preferences.version', err);
    }
    set({ status: 'ready' });
  },
}));
