import { lazy, Suspense, type ReactElement } from 'react';
import { appRoutes, type AppRoute } from '../routes';

/** Each route's view with its loading text, made once per page; a view's chunk loads on its first render. */
const elements = new Map<string, ReactElement>(
  appRoutes.map((r) => {
    const View = lazy(r.load);
    return [
      r.path,
      <Suspense key={r.path} fallback={<div className="loading">{r.loadingText ?? '正在加载…'}</div>}>
        <View />
      </Suspense>,
    ];
  }),
);

export function RouteView({ route }: { route: AppRoute }) {
  return elements.get(route.path) ?? null;
}
