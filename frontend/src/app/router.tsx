import { lazy, Suspense } from 'react';
import { createBrowserRouter } from 'react-router';
import LoginPage from '../features/login/LoginPage';
import { logFailure } from './action';
import { Redirect } from './frame/Redirect';
import { RouteView } from './frame/RouteView';
import { appRoutes, HOME_PATH, LOGIN_PATH } from './routes';

/**
 * The signed-in frame (side bar, header, menus and the views' hosts) loads
 * as its own chunk, so a start on the login page carries none of it. Its
 * stand-in shows the text the frame itself shows while the session loads.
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

/** The page's routes, from the route table; kept-mounted views live in the frame itself. */
export function createAppRouter() {
  return createBrowserRouter([
    { path: LOGIN_PATH, element: <LoginPage /> },
    {
      path: '/',
      element: (
        <Suspense fallback={framePending}>
          <SignedInFrame />
        </Suspense>
      ),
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
