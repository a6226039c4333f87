import { create } from 'zustand';
import { logFailure, reportFailure } from '../lib/action';
import { SettingService, TransferService } from '../bindings';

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
  /** Each change calls the settings service first and takes the value only on success. */
  setTheme(theme: string): Promise<void>;
  setDownloadDir(path: string): Promise<void>;
  /** Opens the folder dialog; false when the user cancelled (nothing changes then). */
  pickDownloadDir(): Promise<boolean>;
  setTransferConcurrency(value: number): Promise<void>;
  /** Switching it off also pauses every transfer. */
  setAutoResumeTransfers(on: boolean): Promise<void>;
  setAutoTrustHostKey(on: boolean): Promise<void>;
  setDeveloperMode(on: boolean): Promise<void>;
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
  async setTheme(theme) {
    await SettingService.SetTheme(theme);
    set({ theme });
  },
  async setDownloadDir(path) {
    await SettingService.SetDownloadDir(path);
    set({ downloadDir: path });
  },
  async pickDownloadDir() {
    const path = await SettingService.SelectDownloadDir();
    if (path === '') return false;
    await get().setDownloadDir(path);
    return true;
  },
  async setTransferConcurrency(value) {
    await SettingService.SetTransferConcurrency(value);
    set({ transferConcurrency: value });
  },
  async setAutoResumeTransfers(on) {
    await SettingService.SetAutoResumeTransfers(on);
    set({ autoResumeTransfers: on });
    // The switch is saved whatever the pause gives; a failed pause is told apart.
    if (!on) {
      await TransferService.PauseAllTransfers().catch((err: unknown) =>
        reportFailure({ name: 'preferences.pause-all', fallback: '暂停传输任务失败' }, err),
      );
      // The queued tasks were paused as one set without an event each: the lists are read again once.
      // The lists load with the signed-in frame, where this switch is, so the import finds them loaded.
      const { useTransfers } = await import('./transfers');
      for (const kind of ['download', 'upload', 'import'] as const) void useTransfers.getState().load(kind);
    }
  },
  async setAutoTrustHostKey(on) {
    await SettingService.SetAutoTrustHostKey(on);
    set({ autoTrustHostKey: on });
  },
  async setDeveloperMode(on) {
    await SettingService.SetDeveloperModeEnabled(on);
    set({ developerMode: on });
  },
}));
