/** The breadcrumbs' hidden folders: a pop-up that opens on hover or click and closes 120 ms after the pointer leaves. */
import { useEffect, useRef, useState } from 'react';
import s from './files.module.css';

export function HiddenCrumbs({ crumbs, onOpen }: { crumbs: { name: string; path: string }[]; onOpen(path: string): void }) {
  const [open, setOpen] = useState(false);
  const timer = useRef<number | null>(null);
  const stop = () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => stop, []);
  return (
    <span
      className={s.hiddenCrumbs}
      onPointerEnter={() => {
        stop();
        setOpen(true);
      }}
      onPointerLeave={() => {
        stop();
        timer.current = window.setTimeout(() => setOpen(false), 120);
      }}
    >
      <button
        type="button"
        className={s.crumb}
        aria-label="显示隐藏路径层级"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}
      >
        ...
      </button>
      {open && (
        <span className={s.hiddenCrumbList} role="group" aria-label="隐藏的路径层级">
          {crumbs.map((h) => (
            <button
              key={h.path}
              type="button"
              className={s.folderButton}
              onClick={() => {
                setOpen(false);
                onOpen(h.path);
              }}
            >
              {h.name}
            </button>
          ))}
        </span>
      )}
    </span>
  );
}
