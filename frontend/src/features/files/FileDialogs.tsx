/** The files view's dialogs: new folder, rename, move, delete. */
import { useEffect, useState, type FormEvent } from 'react';
import type { FileItem } from '../../bindings/types';
import { Button, Dialog, Field } from '../../ui';
import { folderNameProblem, renameProblem } from './names';
import { crumbsOf, joinPath } from './paths';
import s from './files.module.css';

interface NameDialogProps {
  open: boolean;
  onClose(): void;
  title: string;
  description: string;
  placeholder: string;
  confirm: string;
  initial: string;
  /** The failure text of a name, or null. */
  check(name: string): string | null;
  /** Runs the change; resolves true when the dialog may close. */
  submit(name: string): Promise<boolean>;
}

/** A dialog with one name field, checked before the change runs. */
export function NameDialog(props: NameDialogProps) {
  const [busy, setBusy] = useState(false);
  return (
    <Dialog open={props.open} onClose={props.onClose} title={props.title} description={props.description} busy={busy}>
      <NameForm {...props} busy={busy} setBusy={setBusy} />
    </Dialog>
  );
}

/** The dialog's form; mounted afresh on each opening, so it starts from the initial name. */
function NameForm({ onClose, placeholder, confirm, initial, check, submit, busy, setBusy }: NameDialogProps & { busy: boolean; setBusy(b: boolean): void }) {
  const [name, setName] = useState(initial);
  const [error, setError] = useState<string | undefined>();
  const go = async (e?: FormEvent) => {
    e?.preventDefault();
    const problem = check(name);
    setError(problem ?? undefined);
    if (problem) return;
    setBusy(true);
    try {
      if (await submit(name.trim())) onClose();
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className={s.dialogForm} onSubmit={go}>
      <Field label={placeholder} error={error}>
        <input value={name} placeholder={placeholder} onChange={(e) => setName(e.target.value)} />
      </Field>
      <div className={s.dialogButtons}>
        <Button onClick={onClose} disabled={busy}>
          取消
        </Button>
        <Button type="submit" variant="primary" disabled={busy}>
          {confirm}
        </Button>
      </div>
    </form>
  );
}

export const newFolderCheck = (listing: readonly FileItem[]) => (name: string) =>
  folderNameProblem(name) ?? (listing.some((i) => i.isDir && i.name.replace(/\/+$/, '') === name.trim()) ? '已存在同名文件夹' : null);

/** What a rename or move refuses: a name the target folder already holds. */
export const NAME_TAKEN = '已存在同名文件或文件夹';

/** Whether the listing holds an entry of that name (folders listed in folder form too). */
export const listingHolds = (listing: readonly FileItem[], name: string) => listing.some((i) => i.name.replace(/\/+$/, '') === name);

/** The rename rules, then a name the listing already holds (the item's own name aside). */
export const renameCheck = (listing: readonly FileItem[], current: string) => (name: string) =>
  renameProblem(name) ?? (name.trim() !== current && listingHolds(listing, name.trim()) ? NAME_TAKEN : null);

/** The items a move would put over an entry of the target folder's listing. */
export const movesOntoTaken = (items: readonly FileItem[], target: readonly FileItem[]) => items.filter((i) => listingHolds(target, i.name));

export interface Progress {
  done: number;
  total: number;
  failures: string[];
}

interface BatchDialogProps {
  open: boolean;
  onClose(): void;
  progress: Progress | null;
  verb: string;
}

/** Progress and collected failures of a batch (move or delete). */
export function BatchStatus({ progress, verb }: Pick<BatchDialogProps, 'progress' | 'verb'>) {
  if (!progress) return null;
  const running = progress.done < progress.total;
  return (
    <div className={s.batch} aria-live="polite">
      {running && <p>{`正在${verb}：${progress.done + 1}/${progress.total}`}</p>}
      {!running && progress.failures.length > 0 && (
        <>
          <p>{`以下项目${verb}失败：`}</p>
          <ul className={s.failures}>
            {progress.failures.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

interface MoveDialogProps {
  open: boolean;
  onClose(): void;
  /** View paths (folder form for folders) of the items being moved. */
  moving: string[];
  list(folder: string): Promise<FileItem[]>;
  progress: Progress | null;
  submit(target: string): Promise<void>;
}

/** "移动到": browse folders from the root and move the items into the chosen one. */
export function MoveDialog(props: MoveDialogProps) {
  const busy = props.progress !== null && props.progress.done < props.progress.total;
  return (
    <Dialog open={props.open} onClose={props.onClose} title="移动到" description="选择目标文件夹" busy={busy} size="medium">
      <MoveBrowser {...props} busy={busy} />
    </Dialog>
  );
}

/** The folder browser; mounted afresh on each opening, so it starts at the root. */
function MoveBrowser({ onClose, moving, list, progress, submit, busy }: MoveDialogProps & { busy: boolean }) {
  const [folder, setFolder] = useState('/');
  const [subfolders, setSubfolders] = useState<FileItem[]>([]);
  useEffect(() => {
    let live = true;
    list(folder).then(
      (items) => live && setSubfolders(items),
      () => live && setSubfolders([]),
    );
    return () => {
      live = false;
    };
  }, [folder, list]);
  const offered = subfolders.filter((f) => !moving.some((m) => m.endsWith('/') && `${joinPath(folder, f.name)}/`.startsWith(m)));
  // One column of its own: the dialog lays its children out as a row of buttons.
  return (
    <div className={s.dialogForm}>
      <nav className={s.crumbs} aria-label="目标路径">
        <button type="button" className={s.crumb} onClick={() => setFolder('/')}>
          全部文件
        </button>
        {crumbsOf(folder).map((c) => (
          <span key={c.path}>
            <span aria-hidden> / </span>
            <button type="button" className={s.crumb} onClick={() => setFolder(c.path)}>
              {c.name}
            </button>
          </span>
        ))}
      </nav>
      <ul className={s.folderList} aria-label="子文件夹">
        {offered.length === 0 && <li className={s.muted}>当前目录没有子文件夹</li>}
        {offered.map((f) => (
          <li key={f.name}>
            <button type="button" className={s.folderButton} onClick={() => setFolder(joinPath(folder, f.name))}>
              {f.name}
            </button>
          </li>
        ))}
      </ul>
      <BatchStatus progress={progress} verb="移动" />
      <div className={s.dialogButtons}>
        <Button onClick={onClose} disabled={busy}>
          取消
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void submit(folder)}>
          移动到此处
        </Button>
      </div>
    </div>
  );
}

interface DeleteDialogProps {
  open: boolean;
  /** The names of what is to be deleted, said in the dialog. */
  names: string[];
  onClose(): void;
  progress: Progress | null;
  submit(): Promise<void>;
}

/** "a.txt", "a.txt、b.txt" or "a.txt、b.txt 等 5 项". */
export function targetsText(names: readonly string[]): string {
  const shown = names.slice(0, 2).join('、');
  return names.length > 2 ? `${shown} 等 ${names.length} 项` : shown;
}

export function DeleteDialog({ open, names, onClose, progress, submit }: DeleteDialogProps) {
  const busy = progress !== null && progress.done < progress.total;
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="确认删除"
      description="删除后将无法恢复，确定要删除选中的文件吗？"
      busy={busy}
      body={names.length > 0 ? <p className={s.deleteTargets}>{`将删除：${targetsText(names)}`}</p> : undefined}
    >
      <BatchStatus progress={progress} verb="删除" />
      <Button onClick={onClose} disabled={busy}>
        取消
      </Button>
      <Button variant="danger" disabled={busy} onClick={() => void submit()}>
        删除
      </Button>
    </Dialog>
  );
}
