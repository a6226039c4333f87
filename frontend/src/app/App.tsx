import { useEffect, useMemo } from 'react';
import { RouterProvider } from 'react-router';
import { toast } from '../lib/notify';
import { asTheme, useTheme } from '../shared/ThemeProvider';
import { QuitDialog } from './frame/QuitDialog';
import { UPDATE_CHECK_INTERVAL_MS } from '../lib/updateFlow';
import { repeatGate } from '../lib/timing';
import { onBackendEvent } from '../bindings/events';
import { usePreferences } from '../stores/preferences';
import { useSession } from '../stores/session';
import { createAppRouter } from './router';
import { updateFlow } from '../shared/services';
import { deepLinks } from './deeplink';

/** Checks for updates now and every 7,200 seconds for the life of the page. */
function UpdateScheduler() {
  useEffect(() => {
    void updateFlow.requestCheck('auto');
    const timer = window.setInterval(() => void updateFlow.requestCheck('auto'), UPDATE_CHECK_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, []);
  return null;
}

/** Logs out on an expired login, once for a burst of events. */
function AuthExpiredListener() {
  useEffect(() => {
    const gate = repeatGate(1500);
    return onBackendEvent('auth:expired', () => {
      if (!gate()) return;
      void useSession.getState().logout();
      toast.error('登录已过期，请重新登录');
    });
  }, []);
  return null;
}

/**
 * Applies the stored theme preference once the preferences have been read;
 * when they could not be read the page keeps the theme it has.
 */
function PreferencesTheme() {
  const status = usePreferences((s) => s.status);
  const loaded = usePreferences((s) => s.loaded);
  const theme = usePreferences((s) => s.theme);
  const { setTheme } = useTheme();
  useEffect(() => {
    void usePreferences.getState().load();
  }, []);
  useEffect(() => {
    if (status === 'ready' && loaded) setTheme(asTheme(theme || 'system'));
    // Only once: later changes come from the settings view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status]);
  return null;
}

export function App({ onMounted }: { onMounted: () => void }) {
  const router = useMemo(() => createAppRouter(), []);
  useEffect(() => {
    void useSession.getState().initialise();
  }, []);
  useEffect(() => deepLinks.attach((to: string) => void router.navigate(to)), [router]);
  useEffect(() => onMounted(), [onMounted]);
  return (
    <>
      <PreferencesTheme />
      <AuthExpiredListener />
      <QuitDialog />
      <UpdateScheduler />
      <RouterProvider router={router} />
    </>
  );
}
