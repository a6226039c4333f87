/** The remote browser of an S3 or SSH import: the path, its entries to tick, and the start of the import. */
import { Button } from '../../../ui';
import { ImportButtons } from './ImportButtons';
import { RemoteCrumbs, RemoteList } from './RemoteList';
import type { ImportActions } from './useImportActions';
import type { ImportFormState } from './useImportForm';
import s from '../files.module.css';
import m from './import.module.css';

interface RemoteBrowserProps {
  state: ImportFormState;
  actions: ImportActions;
  busy: boolean;
  onClose(): void;
  setBrowsing(b: boolean): void;
}

export function RemoteBrowser({ state, actions, busy, onClose, setBrowsing }: RemoteBrowserProps) {
  const { remote, ticked, toggle } = state;
  const { browse, start } = actions;
  return (
    <div className={s.dialogForm}>
      <div className={m.remoteHead}>
        <RemoteCrumbs folder={remote.folder} onOpen={(p) => void browse(p)} label="远端路径" />
        <Button onClick={() => void browse(remote.folder)} disabled={busy}>
          刷新
        </Button>
      </div>
      <form
        className={m.pathForm}
        onSubmit={(e) => {
          e.preventDefault();
          const typed = String(new FormData(e.currentTarget).get('path') ?? '').trim();
          if (typed) void browse(typed.startsWith('/') ? typed : `/${typed}`);
        }}
      >
        <input key={remote.folder} name="path" aria-label="远端路径" className={m.pathInput} defaultValue={remote.folder} placeholder="/data/datasets" />
        <Button type="submit" disabled={busy}>
          前往
        </Button>
      </form>
      <RemoteList
        label="远端文件"
        folder={remote.folder}
        items={remote.items}
        ticked={ticked}
        onToggle={toggle}
        onOpen={(p) => void browse(p)}
        loading={remote.loading}
        loadingText="正在加载文件列表..."
        emptyText="该目录暂无可导入的文件"
      />
      <p className={s.muted}>{`已选 ${ticked.size} 项 · 不勾选时按当前路径导入`}</p>
      <ImportButtons primary={{ label: '开始导入', onClick: () => void start() }} back={() => setBrowsing(false)} busy={busy} onClose={onClose} />
    </div>
  );
}
