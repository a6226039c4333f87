import { lazy, Suspense } from 'react';
import { createBrowserRouter } from 'react-router';
import LoginPage from '../features/login/LoginPage';
import { useSession } from '../stores/session';
import { logFailure } from '../lib/action';
import { Redirect } from '../shared/Redirect';
import { RouteView } from './frame/RouteView';
import { appRoutes, HOME_PATH, LOGIN_PATH } from './routes';

/**
 * The signed-in frame (side bar, header, menus and the views' hosts) loads
 * as its own chunk, only once someone may be signed in, so a start without
 * a session carries none of it.
 */
const SignedInFrame = lazy(() => {
  // The views that mount with the frame load beside it, not after it; a
  // failure shows where the view renders.
  for (const route of appRoutes) {
    if (route.mountWithFrame) route.load().catch((err: unknown) => logFailure('frame.preload-view', err));
  }
  return import('./frame/SignedInFrame');
});
const framePending = <div className="loading loading-page">正在加载…</div>;

/**
 * Every route but the login page sits inside the frame: while the session
 * state is loading the page says so; with neither a session nor a user it
 * goes to the login page.
 */
function FrameGate() {
  const status = useSession((s) => s.status);
  const hasSession = useSession((s) => s.hasSession);
  const user = useSession((s) => s.user);
  if (status === 'loading') return framePending;
  if (!hasSession && !user) return <Redirect to={LOGIN_PATH} />;
  return (
    <Suspense fallback={framePending}>
      <SignedInFrame />
    </Suspense>
  );
}

/** The page's routes, from the route table; kept-mounted views live in the frame itself. */
export function createAppRouter() {
  return createBrowserRouter([
    { path: LOGIN_PATH, element: <LoginPage /> },
    {
      path: '/',
      element: <FrameGate />,
      children: [
        { index: true, element: <Redirect to={HOME_PATH} /> },
        ...appRoutes.map((route) => ({
          path: route.nested ? `${route.path.slice(1)}/*` : route.path.slice(1),
          element: route.keepMounted ? null : <RouteView route={route} />,
        })),
      ],
    },
    { path: '*', element: <Redirect to={LOGIN_PATH} /> },
  ]);
}
