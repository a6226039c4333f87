/**
 * Component tests over the fake back end: the whole page (theme, app,
 * router, toaster) rendered in jsdom at a path, the back end answering as
 * the demo account unless a test says otherwise.
 */
import { configure, render } from '@testing-library/react';
import { vi } from 'vitest';
import { App } from '../app/App';
import { useQuitDialog } from '../app/frame/QuitDialog';
import { useRegionDialog } from '../app/frame/RegionDialog';
import { ThemeProvider } from '../shared/ThemeProvider';
import { LazyToaster } from '../shared/LazyToaster';
import { queryClient } from '../lib/query';
import { appRoutes } from '../app/routes';
import { useRegions } from '../stores/regions';
import { useSelection } from '../stores/selection';
import { useSession } from '../stores/session';
import { fakeBackend } from './fakeBackend';

type Handler = Parameters<typeof fakeBackend>[0][string];

// Views load lazily; on a busy machine the first render of one can take longer than a second.
configure({ asyncUtilTimeout: 15_000 });

// Every signed-in page needs the frame and the views that mount with it: they
// load here, once per test file, and not inside the first test's waits.
await Promise.all([import('../app/frame/SignedInFrame'), ...appRoutes.filter((r) => r.mountWithFrame).map((r) => r.load())]);

export const DEMO_PROFILE = {
  user: { id: 10001, name: '演示用户', mobile: '13800000000', domain: 0 },
  domainServicesVolume: [
    { domain: 0, services: { disk: { accessableServices: [{ label: '默认线路', value: 'https://line-0', weight: 10 }] } } },
  ],
  registerableDomains: [3],
};

/** What the demo account answers: signed in, one region, no transfers, a wallet. */
export const demoHandlers = (): Record<string, Handler> => ({
  'auth.AuthService.HasSession': () => true,
  'auth.AuthService.GetUserInfo': () => DEMO_PROFILE,
  'auth.AuthService.Logout': () => null,
  'setting.SettingService.GetSelection': () => ({ scopeType: 'personal', domain: 0, line: 'https://line-0', hasSelection: true }),
  'setting.SettingService.SetSelection': () => null,
  'setting.SettingService.GetPreferences': () => ({ theme: 'light' }),
  'setting.SettingService.GetAppVersion': () => '3.1.2',
  'setting.SettingService.SetWindowSize': () => null,
  'domain.DomainService.ListDomains': () => [{ domain: 0, displayName: '华东一区' }],
  'transfer.TransferService.ListDownloadTasks': () => [],
  'transfer.TransferService.ListUploadTasks': () => [],
  'transfer.TransferService.ListImportTasks': () => [],
  'wallet.WalletService.GetAccount': () => ({ account: { balance: 12345, totalBonus: { moneyCent: 500 } } }),
  'wallet.WalletService.GetLlmAccount': () => ({ data: { maxBudget: 100, spend: 12.5 } }),
  'update.Service.CheckForUpdates': () => ({ hasUpdate: false }),
  'instance.InstanceService.CloseAllTerminals': () => null,
  'fs.FsService.ListFiles': () => ({ path: '/', infos: [] }),
  'fs.FsService.ListSnapshots': () => [],
});

/** What jsdom lacks and the page's primitives use. */
function stubBrowser(): void {
  if (!window.matchMedia) {
    window.matchMedia = (query: string) =>
      ({
        matches: false,
        media: query,
        addEventListener: () => undefined,
        removeEventListener: () => undefined,
        addListener: () => undefined,
        removeListener: () => undefined,
        dispatchEvent: () => false,
        onchange: null,
      }) as MediaQueryList;
  }
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
}

/** Fresh shared state for the next render. */
function resetState(): void {
  queryClient.clear();
  useSession.setState({ user: null, hasSession: false, status: 'loading' });
  useSelection.setState({ scopeType: 'personal', teamId: null, domain: null, line: '', hasSelection: false, status: 'idle' });
  useRegions.setState({ domains: [], names: {}, status: 'idle' });
  useQuitDialog.setState({ open: false });
  useRegionDialog.setState({ pending: null, open: false });
}

export function renderApp(path: string, overrides: Record<string, Handler> = {}) {
  stubBrowser();
  resetState();
  window.history.replaceState(null, '', path);
  const backend = fakeBackend({ ...demoHandlers(), ...overrides });
  const view = render(
    <ThemeProvider>
      <App onMounted={() => undefined} />
      <LazyToaster />
    </ThemeProvider>,
  );
  return { ...view, backend };
}
