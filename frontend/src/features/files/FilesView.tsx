import { lazy, Suspense } from 'react';
import s from './files.module.css';

// The table, its virtualiser and the dialogs load right after the frame, so
// the first paint does not wait for them.
const FilesBody = lazy(() => import('./FilesBody'));

/** The files view; it stays mounted for the whole session and is only hidden on other routes. */
export default function FilesView() {
  return (
    <Suspense fallback={<p className={s.empty}>正在加载文件列表…</p>}>
      <FilesBody />
    </Suspense>
  );
}
