import { create } from 'zustand';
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
  async load() {
    if (get().status !== 'idle') return;
    set({ status: 'loading' });
    try {
      const prefs = await SettingService.GetPreferences();
      set({ ...prefs });
    } catch {
      // The defaults stay.
    }
    try {
      set({ appVersion: await SettingService.GetAppVersion() });
    } catch {
      // No version shown.
    }
    set({ status: 'ready' });
  },
}));
