import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { Navigate, Outlet, useLocation, useNavigate } from 'react-router';
import { InstanceService, SettingService } from '../bindings';
import { decodeTransferTask } from '../bindings/types';
import { taskFromTransferEvent, TRANSFER_KINDS } from '../lib/transfers';
import { FrameCoalescer, WindowSizeReporter } from '../lib/timing';
import type { TransferTask } from '../bindings/types';
import { onEvent } from '../runtime/events';
import { useRegions } from '../stores/regions';
import { useSelection } from '../stores/selection';
import { useSession } from '../stores/session';
import { useTransfers } from '../stores/transfers';
import FilesView from '../pages/FilesView';
import { Header } from './Header';
import { RegionDialog } from './RegionDialog';
import { Sidebar } from './Sidebar';

const InstancesModule = lazy(() => import('../pages/InstancesModule'));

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
    const stopTransfers = onEvent('transfer:update', (payload) => {
      const task = taskFromTransferEvent(payload, decodeTransferTask);
      if (task) coalescer.push(task);
    });

    let alive = true;
    void useSession
      .getState()
      .refresh()
      .then((ok) => {
        if (alive && !ok) navigate('/login', { replace: true });
      });

    const reporter = new WindowSizeReporter(innerSize(), (s) => {
      SettingService.SetWindowSize(s.width, s.height).catch(() => undefined);
    });
    const onResize = () => reporter.resized(innerSize());
    window.addEventListener('resize', onResize);

    return () => {
      alive = false;
      stopTransfers();
      coalescer.cancel();
      window.removeEventListener('resize', onResize);
      reporter.leave(innerSize());
      InstanceService.CloseAllTerminals().catch(() => undefined);
    };
  }, [navigate]);
}

function Shell() {
  useFrameLifecycle();
  const { pathname } = useLocation();
  const onFiles = pathname === '/files';
  const onInstances = pathname === '/instances' || pathname.startsWith('/instances/');
  const [instancesVisited, setInstancesVisited] = useState(onInstances);
  const visited = useRef(onInstances);
  useEffect(() => {
    if (onInstances && !visited.current) {
      visited.current = true;
      setInstancesVisited(true);
    }
  }, [onInstances]);

  return (
    <div className="frame">
      <Sidebar />
      <div className="frame-main">
        <Header />
        <main className="content">
          <div className="keep-mounted" hidden={!onFiles}>
            <FilesView />
          </div>
          {(instancesVisited || onInstances) && (
            <div className="keep-mounted" hidden={!onInstances}>
              <Suspense fallback={<div className="loading">正在加载实例管理…</div>}>
                <InstancesModule />
              </Suspense>
            </div>
          )}
          {!onFiles && !onInstances && <Outlet />}
        </main>
      </div>
      <RegionDialog />
    </div>
  );
}

/** Every route but the login page sits inside this frame. */
export function SignedInFrame() {
  const status = useSession((s) => s.status);
  const hasSession = useSession((s) => s.hasSession);
  const user = useSession((s) => s.user);
  const location = useLocation();
  if (status === 'loading') return <div className="loading loading-page">正在加载…</div>;
  // Keyed by the location so that a navigation which overtook the redirect
  // (a deep link, say) is redirected again.
  if (!hasSession && !user) return <Navigate key={location.key} to="/login" replace />;
  return <Shell />;
}
