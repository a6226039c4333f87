import { lazy, Suspense, type ComponentType } from 'react';
import { appRoutes, type AppRoute } from '../routes';

/** Each route's view, made lazy once per page. */
const views = new Map<string, ComponentType>(appRoutes.map((r) => [r.path, r.eager ?? lazy(r.load)]));

/** A route's view, with its loading text while the module arrives. */
export function RouteView({ route }: { route: AppRoute }) {
  const View = views.get(route.path)!;
  return (
    <Suspense fallback={<div className="loading">{route.loadingText ?? '正在加载…'}</div>}>
      <View />
    </Suspense>
  );
}
