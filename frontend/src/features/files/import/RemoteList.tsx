/** The import sources' browsers: breadcrumbs and a virtualised list of 38 px rows to tick items and open folders. */
import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronRight } from 'lucide-react';
import { useRef } from 'react';
import type { FileItem } from '../../../bindings/types';
import { formatSize } from '../../../lib/formats';
import { crumbsOf, folderForm, joinPath } from '../paths';
import s from '../files.module.css';
import m from './import.module.css';

export const REMOTE_ROW_HEIGHT = 38;

/** An entry's path in the browsed folder: folders in folder form. */
export const entryPath = (folder: string, item: Pick<FileItem, 'name' | 'isDir'>): string =>
  item.isDir ? folderForm(joinPath(folder, item.name)) : joinPath(folder, item.name);

const fromControl = (target: EventTarget): boolean => target instanceof Element && target.closest('button, input, label') !== null;

export function RemoteCrumbs({ folder, onOpen, label }: { folder: string; onOpen(path: string): void; label: string }) {
  const crumbs = crumbsOf(folder);
  return (
    <nav className={s.crumbs} aria-label={label}>
      {crumbs.length === 0 ? (
        <span className={s.crumbCurrent}>/</span>
      ) : (
        <button type="button" className={s.crumb} onClick={() => onOpen('/')}>
          /
        </button>
      )}
      {crumbs.map((c, i) => (
        <span key={c.path} className={s.crumbPart}>
          {i > 0 && (
            <span aria-hidden className={s.crumbSep}>
              /
            </span>
          )}
          {i === crumbs.length - 1 ? (
            <span className={s.crumbCurrent} aria-current="page">
              {c.name}
            </span>
          ) : (
            <button type="button" className={s.crumb} onClick={() => onOpen(folderForm(c.path))}>
              {c.name}
            </button>
          )}
        </span>
      ))}
    </nav>
  );
}

interface Props {
  label: string;
  folder: string;
  items: readonly FileItem[];
  /** Chosen entries by path. */
  ticked: ReadonlyMap<string, number>;
  onToggle(item: FileItem, path: string): void;
  onOpen(path: string): void;
  loading: boolean;
  loadingText: string;
  emptyText: string;
}

/** The entries of one remote folder; a click ticks an entry, a double click or the arrow opens a folder. */
export function RemoteList({ label, folder, items, ticked, onToggle, onOpen, loading, loadingText, emptyText }: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/incompatible-library
  const rows = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => REMOTE_ROW_HEIGHT,
    overscan: 6,
    initialRect: { width: 400, height: 228 },
  });
  if (loading || items.length === 0) return <p className={`${m.remoteList} ${m.remoteEmpty}`}>{loading ? loadingText : emptyText}</p>;
  return (
    <div ref={scroller} className={m.remoteList} role="list" aria-label={label}>
      <div style={{ height: rows.getTotalSize(), position: 'relative' }}>
        {rows.getVirtualItems().map((v) => {
          const item = items[v.index];
          const path = entryPath(folder, item);
          return (
            // A row is a click target beside its own labelled check box and arrow, which the keyboard reaches.
            // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions
            <div
              key={path}
              role="listitem"
              className={m.remoteRow}
              style={{ transform: `translateY(${v.start}px)`, height: REMOTE_ROW_HEIGHT }}
              onClick={(e) => !fromControl(e.target) && onToggle(item, path)}
              onDoubleClick={(e) => item.isDir && !fromControl(e.target) && onOpen(path)}
            >
              <label className={m.remoteName}>
                <input type="checkbox" checked={ticked.has(path)} onChange={() => onToggle(item, path)} />
                <span className={s.icon} data-icon={item.isDir ? 'folder' : 'file'} aria-hidden />
                <span className={s.nameText} title={item.name}>
                  {item.name}
                </span>
              </label>
              <span className={s.muted}>{item.isDir ? '文件夹' : formatSize(item.size)}</span>
              {item.isDir ? (
                <button type="button" className={s.menuButton} aria-label={`进入文件夹 ${item.name}`} title="进入文件夹" onClick={() => onOpen(path)}>
                  <ChevronRight size={16} aria-hidden />
                </button>
              ) : (
                <span className={s.menuButton} aria-hidden />
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
