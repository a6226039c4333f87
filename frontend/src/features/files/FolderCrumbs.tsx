/** The path of the folder shown, as links up to the root; a deep path folds its middle into a menu. */
import { crumbsOf } from './paths';
import { HiddenCrumbs } from './HiddenCrumbs';
import s from './files.module.css';

export function FolderCrumbs({ folder, onOpen, refreshing }: { folder: string; onOpen: (folder: string) => void; refreshing: boolean }) {
  const crumbs = crumbsOf(folder);
  const shownCrumbs = crumbs.length > 4 ? [...crumbs.slice(0, 2), null, ...crumbs.slice(-2)] : crumbs;
  const hidden = crumbs.length > 4 ? crumbs.slice(2, -2) : [];
  return (
    <nav className={s.crumbs} aria-label="当前路径">
      {folder === '/' ? (
        <span className={s.crumbCurrent}>全部文件</span>
      ) : (
        <button type="button" className={s.crumb} onClick={() => onOpen('/')}>
          全部文件
        </button>
      )}
      {shownCrumbs.map((c, i) => (
        <span key={c?.path ?? 'hidden'} className={s.crumbPart}>
          <span aria-hidden className={s.crumbSep}>
            /
          </span>
          {c === null ? (
            <HiddenCrumbs crumbs={hidden} onOpen={onOpen} />
          ) : i === shownCrumbs.length - 1 ? (
            <span className={s.crumbCurrent} aria-current="page">
              {c.name}
            </span>
          ) : (
            <button type="button" className={s.crumb} onClick={() => onOpen(c.path)}>
              {c.name}
            </button>
          )}
        </span>
      ))}
      {refreshing && <span className={s.muted}>正在刷新...</span>}
    </nav>
  );
}
