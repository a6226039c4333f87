import { useEffect, useState } from 'react';
import { QueryClientProvider } from '@tanstack/react-query';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { InstanceService, SettingService } from '../../bindings';
import { onBackendEvent } from '../../bindings/events';
import type { TransferTask } from '../../bindings/types';
import { TRANSFER_KINDS } from '../../lib/transfers';
import { FrameCoalescer, WindowSizeReporter } from '../../lib/timing';
import { useRegions } from '../../stores/regions';
import { useSelection } from '../../stores/selection';
import { useSession } from '../../stores/session';
import { useTransfers } from '../../stores/transfers';
import { logFailure } from '../../lib/action';
import { queryClient } from '../../lib/query';
import { RouteView } from './RouteView';
import { appRoutes, LOGIN_PATH, routeOf } from '../routes';
import f from './frame.module.css';
import { Header } from './Header';
import { RegionDialog } from './RegionDialog';
import { Sidebar } from './Sidebar';

const innerSize = () => ({ width: window.innerWidth, height: window.innerHeight });

/** What the frame starts when it appears, and undoes when it goes away. */
function useFrameLifecycle(): void {
  const navigate = useNavigate();
  useEffect(() => {
    void useRegions.getState().load();
    void useSelection.getState().load();
    for (const kind of TRANSFER_KINDS) void useTransfers.getState().load(kind);

    const coalescer = new FrameCoalescer<TransferTask>(
      (t) => t.id,
      (t) => useTransfers.getState().apply([t]),
      (ts) => useTransfers.getState().apply(ts),
    );
    const stopTransfers = onBackendEvent('transfer:update', (task) => coalescer.push(task));

    let alive = true;
    void useSession
      .getState()
      .refresh()
      .then((ok) => {
        if (alive && !ok) void navigate(LOGIN_PATH, { replace: true });
      });

    const reporter = new WindowSizeReporter(innerSize(), (s) => {
      SettingService.SetWindowSize(s.width, s.height).catch((err: unknown) => logFailure('frame.window-size', err));
    });
    const onResize = () => reporter.resized(innerSize());
    window.addEventListener('resize', onResize);

    return () => {
      alive = false;
      stopTransfers();
      coalescer.cancel();
      window.removeEventListener('resize', onResize);
      reporter.leave(innerSize());
      InstanceService.CloseAllTerminals().catch((err: unknown) => logFailure('frame.close-terminals', err));
    };
  }, [navigate]);
}

const keptMounted = appRoutes.filter((r) => r.keepMounted);

/**
 * The paths of kept-mounted views visited so far: such a view is mounted on
 * its first visit and then only hidden, so its state survives navigation.
 */
function useVisitedViews(current: string | null): ReadonlySet<string> {
  const [visited, setVisited] = useState<ReadonlySet<string>>(() => new Set(current ? [current] : []));
  if (current && !visited.has(current)) setVisited(new Set([...visited, current]));
  return visited;
}

function Shell() {
  useFrameLifecycle();
  const { pathname } = useLocation();
  const route = routeOf(pathname);
  const visited = useVisitedViews(route?.keepMounted ? route.path : null);
  return (
    <div className={f.frame}>
      <Sidebar />
      <div className={f.frameMain}>
        <Header />
        <main className={f.content}>
          {keptMounted.map(
            (r) =>
              (visited.has(r.path) || r.mountWithFrame === true) && (
                <div key={r.path} className={f.keepMounted} hidden={route !== r} data-view={r.path}>
                  <RouteView route={r} />
                </div>
              ),
          )}
          {!route?.keepMounted && <Outlet />}
        </main>
      </div>
      <RegionDialog />
    </div>
  );
}

/**
 * Every route but the login page sits inside this frame; the router shows it
 * once someone may be signed in. The server reads' cache comes with it: only
 * the views read through it.
 */
export default function SignedInFrame() {
  return (
    <QueryClientProvider client={queryClient}>
      <Shell />
    </QueryClientProvider>
  );
}
