import { useState } from 'react';
import { useLocation } from 'react-router';
import { InstanceDetail, type TabName } from './InstanceDetail';
import { InstanceList } from './InstanceList';
import s from './instances.module.css';

const DETAIL = /^\/instances\/([1-9][0-9]*)(?:\/(overview|files|terminal|monitor))?\/?$/;

/** Which page a path shows: the list, or one instance with its tab. */
export function parseInstancePath(path: string): { id: number; tab: TabName } | null {
  const m = DETAIL.exec(path);
  return m ? { id: Number(m[1]), tab: (m[2] as TabName | undefined) ?? 'overview' } : null;
}

/**
 * The instance pages, loaded on first visit and then kept mounted. Every
 * instance opened in this page's life stays mounted (hidden when not shown),
 * remembering its tab.
 */
export default function InstancesView() {
  const { pathname } = useLocation();
  const current = parseInstancePath(pathname);
  // "/instances/rent" is a page of its own: the list and details stay hidden and quiet under it.
  const inView = pathname === '/instances' || pathname === '/instances/' || current !== null;
  const [opened, setOpened] = useState<Map<number, TabName>>(() => new Map());
  if (current && opened.get(current.id) !== current.tab) setOpened(new Map(opened).set(current.id, current.tab));

  return (
    <div className={s.view}>
      <div hidden={current !== null}>
        <InstanceList active={inView && current === null} />
      </div>
      {[...opened.entries()].map(([id, tab]) => (
        <div key={id} hidden={current?.id !== id} className={s.slot}>
          <InstanceDetail id={id} tab={tab} shown={inView && current?.id === id} />
        </div>
      ))}
    </div>
  );
}
