import { lazy, Suspense } from 'react';
import { createBrowserRouter } from 'react-router';
import { Redirect } from './frame/Redirect';
import { SignedInFrame } from './frame/SignedInFrame';
import { RouteView } from './frame/RouteView';
import { appRoutes, HOME_PATH, LOGIN_PATH } from './routes';

const LoginPage = lazy(() => import('../features/login/LoginPage'));

/** The page's routes, from the route table; kept-mounted views live in the frame itself. */
export function createAppRouter() {
  return createBrowserRouter([
    {
      path: LOGIN_PATH,
      element: (
        <Suspense fallback={null}>
          <LoginPage />
        </Suspense>
      ),
    },
    {
      path: '/',
      element: <SignedInFrame />,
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
