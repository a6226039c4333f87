/** The files view's body: listing, toolbar, table and dialogs, loaded just after the frame. */
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router';
import { toast } from 'sonner';
import { FsService, TransferService } from '../../bindings';
import { buildSettings } from '../../config';
import type { FileItem } from '../../bindings/types';
import { logFailure, reportFailure, runAction } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { scopeKey, useScopedQuery } from '../../shared/scopedQuery';
import { analytics } from '../../shared/services';
import { useFileDrop } from '../../shared/useFileDrop';
import { Button, Menu, MenuItem } from '../../ui';
// Imported on its own so the menu primitive loads with this view, not with the frame.
import { ContextMenu, ContextMenuItem, ContextSubMenu } from '../../ui/ContextMenu';
import { createFolder, deletePath, listFolder, movePath, queueDownloads, queueUploads, uniquePaths } from './api';
import { DeleteDialog, MoveDialog, movesOntoTaken, NAME_TAKEN, NameDialog, newFolderCheck, renameCheck, type Progress } from './FileDialogs';
import { FileTable, type RowActions } from './FileTable';
import { HiddenCrumbs } from './HiddenCrumbs';
import { INITIAL_SORT, isEnvironmentFile, nextSort, sortItems, type SortKey } from './listing';
import { crumbsOf, folderForm, fromRemote, isInside, isTeamDriveEntry, joinPath } from './paths';
import { BLOCKED_DELETE_TEXT, blockedWriteText, emptyHint, OVER_QUOTA_TEXT } from './rights';
import { ImportDialog } from './import/ImportDialog';
import type { ImportKind } from './import/rules';
import { useSpace } from './useSpace';
import s from './files.module.css';
import { fileKeys } from './keys';

const IMPORT_ENTRIES: [string, ImportKind][] = [
  ['跨区导入', 'netdisk'],
  ['HTTP 链接', 'http'],
  ['S3 对象存储', 's3'],
  ['SSH/SFTP', 'ssh'],
];

/** The team's drive page in the web console; the encoder loads only now. */
async function openTeamBox(teamId: number): Promise<void> {
  const { teamBoxPath } = await import('../../lib/teamBox');
  await openConsolePage(teamBoxPath(teamId, buildSettings.consoleTeamSalt));
}

export const FILES_DROP_TARGET = 'files-drop-target';
const handledFocus = new Set<string>();
const EMPTY: ReadonlySet<string> = new Set();

type DialogState =
  | { kind: 'none' }
  | { kind: 'new-folder' }
  | { kind: 'rename'; item: FileItem }
  | { kind: 'move'; items: FileItem[] }
  | { kind: 'delete'; items: FileItem[] };

export default function FilesBody() {
  const active = useLocation().pathname === '/files';
  const space = useSpace();
  const { scope, rights, facts } = space;
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const [folder, setFolder] = useState('/');
  const [sort, setSort] = useState(INITIAL_SORT);
  const [selection, setSelection] = useState<{ of: unknown; names: Set<string> }>({ of: null, names: new Set() });
  const [highlight, setHighlight] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogState>({ kind: 'none' });
  const [progress, setProgress] = useState<Progress | null>(null);
  const [queueing, setQueueing] = useState(false);
  const [importing, setImporting] = useState<ImportKind | null>(null);
  const [menuRow, setMenuRow] = useState<string | null>(null);

  // A change of space returns to the root, unless a focus link is about to choose the folder.
  const spaceKey = JSON.stringify([...scopeKey(scope), space.subdrive?.id ?? 0]);
  const [lastSpace, setLastSpace] = useState(spaceKey);
  if (lastSpace !== spaceKey) {
    setLastSpace(spaceKey);
    if (!params.get('focus')) {
      setFolder('/');
      setHighlight(null);
    }
  }

  const remoteFolder = space.remote(folderForm(folder));
  const canList = active && space.ready && !space.waiting;
  const listing = useScopedQuery(
    fileKeys.list(remoteFolder, rights.list),
    (sc, o) => (rights.list ? listFolder(sc, o, remoteFolder) : Promise.resolve([])),
    canList,
  );
  // The listing is read again whenever the view becomes active.
  const { refetch } = listing;
  useEffect(() => {
    if (active && canList) void refetch({ cancelRefetch: false });
  }, [active, canList, refetch]);
  const listFailure = listing.isError ? listing.error : null;
  useEffect(() => {
    if (listFailure) reportFailure({ name: 'files.list', fallback: '获取文件列表失败', showText: true }, listFailure);
  }, [listFailure]);

  const atDefaultRoot = folder === '/' && (space.subdrive === null || space.subdrive.isDefault);
  const items = useMemo(() => {
    const raw = listing.data ?? [];
    return atDefaultRoot && scope.scopeType === 'team' ? raw.filter((i) => !isTeamDriveEntry(i.name)) : raw;
  }, [listing.data, atDefaultRoot, scope.scopeType]);
  const sorted = useMemo(() => sortItems(items, sort), [items, sort]);
  // The selection belongs to one listing: a new listing starts with none.
  const selected = selection.of === items ? selection.names : EMPTY;
  const setSelected = useCallback((names: Set<string>) => setSelection({ of: items, names }), [items]);

  const envQuery = useScopedQuery(fileKeys.snapshots(), (sc, o) => FsService.ListSnapshots.withOptions(o, sc.domain ?? 0), scope.scopeType !== 'instance');
  const envNames = useMemo(() => {
    const m = new Map<string, string>();
    for (const e of envQuery.data ?? []) {
      const path = typeof e.path === 'string' ? e.path : '';
      const flag = e.flag as { subject?: unknown } | undefined;
      const name = typeof flag?.subject === 'string' ? flag.subject.trim() : '';
      const leaf = path.split('/').filter(Boolean).pop()?.toLowerCase() ?? '';
      if (leaf && name) m.set(leaf, name);
    }
    return m;
  }, [envQuery.data]);

  // Focus links: open a folder and highlight one name, once per token.
  const focus = params.get('focus')?.trim() ?? '';
  const focusPath = params.get('path')?.trim() ?? '';
  const focusWaits = scope.scopeType === 'team' && space.waiting;
  if (active && focus && focusPath && !focusWaits && !handledFocus.has(focus)) {
    handledFocus.add(focus);
    if (scope.scopeType === 'team' && space.subdrives.length > 0) {
      const loc = fromRemote(focusPath, space.subdrives);
      if (loc.denied) toast.error('没有该子网盘的访问权限');
      if (loc.sub) space.chooseSubdrive(loc.sub.id);
      setFolder(loc.path.replace(/\/+$/, '') || '/');
    } else {
      setFolder(focusPath.replace(/\/+$/, '') || '/');
    }
    setHighlight(params.get('select'));
  }
  useEffect(() => {
    if (focus && handledFocus.has(focus)) setParams({}, { replace: true });
  }, [focus, setParams]);
  const [centre, setCentre] = useState<string | null>(null);
  if (highlight !== null && items.some((i) => i.name === highlight)) {
    setHighlight(null);
    setCentre(highlight);
    setSelection({ of: items, names: new Set([highlight]) });
  }

  const relist = useCallback(() => queryClient.invalidateQueries({ queryKey: fileKeys.listsIn(scope) }), [queryClient, scope]);
  const itemPath = (item: FileItem) => space.remote(item.isDir ? folderForm(joinPath(folder, item.name)) : joinPath(folder, item.name));
  const overQuota = space.quota?.over === true;

  const mayWrite = (quotaMatters: boolean): boolean => {
    if (!rights.write) {
      toast.error(blockedWriteText(facts));
      return false;
    }
    if (quotaMatters && overQuota) {
      toast.error(OVER_QUOTA_TEXT);
      return false;
    }
    return true;
  };
  const noEnvironment = (list: FileItem[]) => {
    if (list.some(isEnvironmentFile)) {
      toast.error('环境文件请前往「我的环境」管理');
      return false;
    }
    return true;
  };

  const upload = async (paths: string[]) => {
    const unique = uniquePaths(paths);
    if (unique.length === 0) return;
    if (!mayWrite(true)) return;
    if (scope.domain === null || !scope.line.trim()) {
      toast.error('未选择区域或线路');
      return;
    }
    setQueueing(true);
    const r = await runAction({ name: 'files.upload', fallback: '加入上传队列失败', showText: true }, () => queueUploads(scope, remoteFolder, unique));
    setQueueing(false);
    if (r.ok) toast.success(`已加入上传队列（${unique.length}项）`);
  };
  const pick = async (folders: boolean) => {
    if (!mayWrite(true)) return;
    const r = await runAction({ name: 'files.pick', fallback: '选择文件失败' }, () =>
      folders ? TransferService.SelectUploadFolders() : TransferService.SelectUploadItems(),
    );
    if (r.ok) await upload(r.value);
  };
  useFileDrop(FILES_DROP_TARGET, (files) => {
    if (active) void upload(files);
  });

  const download = async (list: FileItem[]) => {
    if (scope.domain === null || !scope.line.trim()) {
      toast.error('未选择区域或线路');
      return;
    }
    const reqs = list.map((i) => ({ name: i.name, path: itemPath(i), isDir: i.isDir, size: i.size || 0 }));
    const r = await runAction({ name: 'files.download', fallback: '加入下载队列失败' }, () => queueDownloads(scope, reqs));
    if (r.ok) toast.success(`已加入下载队列（${reqs.length}项）`);
  };

  const startMove = (list: FileItem[]) => {
    if (!mayWrite(false)) return;
    if (list.length === 0) {
      toast.error('未选择文件');
      return;
    }
    if (!noEnvironment(list) || !mayWrite(true)) return;
    setProgress(null);
    setDialog({ kind: 'move', items: list });
  };
  const startDelete = (list: FileItem[]) => {
    if (!rights.remove) {
      toast.error(BLOCKED_DELETE_TEXT);
      return;
    }
    setProgress(null);
    setDialog({ kind: 'delete', items: list });
  };

  /** Runs `step` on each item in turn; failures are collected, not fatal. */
  const runBatch = async (list: FileItem[], step: (item: FileItem) => Promise<void>, name: string): Promise<string[]> => {
    const failures: string[] = [];
    for (let i = 0; i < list.length; i++) {
      setProgress({ done: i, total: list.length, failures });
      try {
        await step(list[i]);
      } catch (err) {
        logFailure(name, err);
        failures.push(list[i].name);
      }
    }
    setProgress({ done: list.length, total: list.length, failures });
    return failures;
  };
  const finishBatch = (failures: string[], toastText: string) => {
    void relist();
    if (failures.length > 0) {
      toast.error(toastText);
      return;
    }
    setDialog({ kind: 'none' });
    setSelected(new Set());
  };

  const moveInto = async (target: string) => {
    if (dialog.kind !== 'move') return;
    if (!mayWrite(true)) return;
    const list = dialog.items;
    const inside = list.filter((i) => i.isDir && isInside(target, joinPath(folder, i.name)));
    if (inside.length > 0) {
      toast.error('不能移动到当前目录或子目录');
      setProgress({ done: list.length, total: list.length, failures: inside.map((i) => i.name) });
      return;
    }
    // Nothing is moved over an entry the target folder holds (the items' own
    // folder aside, where each name is the item itself).
    if (target !== folder) {
      const there = await runAction({ name: 'files.move', fallback: '移动失败', showText: true }, () =>
        listFolder(scope, {}, space.remote(folderForm(target))),
      );
      if (!there.ok) return;
      const taken = movesOntoTaken(list, there.value);
      if (taken.length > 0) {
        toast.error(NAME_TAKEN);
        setProgress({ done: list.length, total: list.length, failures: taken.map((i) => i.name) });
        return;
      }
    }
    const failures = await runBatch(
      list,
      (i) => movePath(scope, itemPath(i), space.remote(i.isDir ? folderForm(joinPath(target, i.name)) : joinPath(target, i.name))),
      'files.move',
    );
    finishBatch(failures, '部分项目移动失败');
  };
  const deleteChosen = async () => {
    if (dialog.kind !== 'delete') return;
    if (!rights.remove) {
      toast.error(BLOCKED_DELETE_TEXT);
      return;
    }
    const failures = await runBatch(
      dialog.items,
      (i) => {
        analytics.event('delete_files', { path: itemPath(i) });
        return deletePath(scope, itemPath(i));
      },
      'files.delete',
    );
    finishBatch(failures, '部分项目删除失败');
  };

  const startImport = (kind: ImportKind) => {
    if (scope.scopeType === 'instance') {
      toast.error('实例网盘暂不支持导入');
      return;
    }
    if (!mayWrite(false)) return;
    setImporting(kind);
  };

  const rowActions: RowActions = {
    open: (item) => {
      if (!listing.isFetching) setFolder(joinPath(folder, item.name));
    },
    download: (item) => void download([item]),
    rename: (item) => {
      if (mayWrite(false) && noEnvironment([item]) && mayWrite(true)) setDialog({ kind: 'rename', item });
    },
    move: (item) => startMove([item]),
    remove: (item) => startDelete([item]),
  };
  const chosen = sorted.filter((i) => selected.has(i.name));
  const remoteOf = space.remote;
  const listTargets = useCallback(
    (f: string) =>
      listFolder(scope, {}, remoteOf(folderForm(f))).then((l) =>
        sortItems(l.filter((i) => i.isDir && !(f === '/' && isTeamDriveEntry(i.name))), INITIAL_SORT),
      ),
    // The space key names everything the listing depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [spaceKey],
  );

  if (!space.ready) {
    return (
      <section className={s.view} aria-label="我的文件">
        <p className={s.empty}>请选择区域和线路后查看文件列表</p>
      </section>
    );
  }

  const hint = emptyHint(facts, rights, listing.isPending && canList);
  const importAllowed = rights.write && scope.scopeType !== 'instance';
  const areaMenu = (
    <>
      <ContextMenuItem onSelect={() => void listing.refetch()}>刷新</ContextMenuItem>
      <ContextMenuItem onSelect={() => void pick(false)}>上传文件</ContextMenuItem>
      <ContextMenuItem onSelect={() => void pick(true)}>上传文件夹</ContextMenuItem>
      <ContextMenuItem onSelect={() => mayWrite(true) && setDialog({ kind: 'new-folder' })}>新建文件夹</ContextMenuItem>
      <ContextSubMenu label="导入" disabled={!importAllowed}>
        {IMPORT_ENTRIES.map(([label, kind]) => (
          <ContextMenuItem key={label} onSelect={() => startImport(kind)}>
            {label}
          </ContextMenuItem>
        ))}
      </ContextSubMenu>
    </>
  );
  const writeBlocked = overQuota ? OVER_QUOTA_TEXT : undefined;
  const crumbs = crumbsOf(folder);
  const shownCrumbs = crumbs.length > 4 ? [...crumbs.slice(0, 2), null, ...crumbs.slice(-2)] : crumbs;
  const hidden = crumbs.length > 4 ? crumbs.slice(2, -2) : [];

  return (
    <section className={s.view} aria-label="我的文件" data-file-drop-target={FILES_DROP_TARGET}>
      {overQuota && <p className={s.banner}>网盘容量已超，仅支持数据下载或删除；到期后系统将随机清理超出部分的容量。</p>}
      <div className={s.toolbar}>
        {scope.scopeType === 'team' && space.subdrives.length > 0 && (
          <select aria-label="子网盘" className={s.select} value={space.subdrive?.id ?? ''} onChange={(e) => space.chooseSubdrive(Number(e.target.value))}>
            {space.subdrives.map((d) => (
              <option key={d.id} value={d.id}>
                {d.name}
              </option>
            ))}
          </select>
        )}
        <Button variant="primary" onClick={() => void pick(false)} disabled={overQuota} title={writeBlocked}>
          {overQuota ? OVER_QUOTA_TEXT : '上传文件'}
        </Button>
        <Button onClick={() => void pick(true)} disabled={overQuota} title={writeBlocked}>
          上传文件夹
        </Button>
        <Button onClick={() => mayWrite(true) && setDialog({ kind: 'new-folder' })} disabled={overQuota} title={writeBlocked}>
          新建文件夹
        </Button>
        <Menu trigger="导入" triggerClassName={s.menuTrigger} disabled={!importAllowed}>
          {IMPORT_ENTRIES.map(([label, kind]) => (
            <MenuItem key={label} onSelect={() => startImport(kind)}>
              {label}
            </MenuItem>
          ))}
        </Menu>
        <Button onClick={() => void listing.refetch()}>刷新</Button>
        {space.quota && (
          <span className={s.quota}>
            {space.quota.text}
            <Button
              variant="link"
              onClick={() => (scope.scopeType === 'team' ? void openTeamBox(scope.teamId ?? 0) : navigate('/storage-plan'))}
            >
              管理
            </Button>
          </span>
        )}
      </div>
      <nav className={s.crumbs} aria-label="当前路径">
        {folder === '/' ? (
          <span className={s.crumbCurrent}>全部文件</span>
        ) : (
          <button type="button" className={s.crumb} onClick={() => setFolder('/')}>
            全部文件
          </button>
        )}
        {shownCrumbs.map((c, i) => (
          <span key={c?.path ?? 'hidden'} className={s.crumbPart}>
            <span aria-hidden className={s.crumbSep}>
              /
            </span>
            {c === null ? (
              <HiddenCrumbs crumbs={hidden} onOpen={setFolder} />
            ) : i === shownCrumbs.length - 1 ? (
              <span className={s.crumbCurrent} aria-current="page">
                {c.name}
              </span>
            ) : (
              <button type="button" className={s.crumb} onClick={() => setFolder(c.path)}>
                {c.name}
              </button>
            )}
          </span>
        ))}
        {listing.isFetching && !listing.isPending && <span className={s.muted}>正在刷新...</span>}
      </nav>
      {chosen.length > 0 && menuRow === null && (
        <div className={s.selectionBar} role="toolbar" aria-label="选中项操作">
          <span>{`已选 ${chosen.length} 项`}</span>
          <Button onClick={() => void download(chosen)}>下载</Button>
          <Button onClick={() => startMove(chosen)}>移动</Button>
          <Button variant="danger" onClick={() => startDelete(chosen)}>
            删除
          </Button>
        </div>
      )}
      <ContextMenu menu={areaMenu}>
        <div className={s.listArea} data-testid="files-area">
          {sorted.length === 0 ? (
            listing.isError && !listing.data ? (
              <div className={s.empty} role="alert">
                <p>获取文件列表失败</p>
                <Button onClick={() => void listing.refetch()}>重试</Button>
              </div>
            ) : (
              <div className={s.empty}>
                <p>{hint.title}</p>
                {hint.detail && <p className={s.muted}>{hint.detail}</p>}
              </div>
            )
          ) : (
            <FileTable
              items={sorted}
              sort={sort}
              onSort={(k: SortKey) => setSort((cur) => nextSort(cur, k))}
              selected={selected}
              onSelect={setSelected}
              centre={centre}
              envNames={envNames}
              actions={rowActions}
              canWrite={rights.write}
              canDelete={rights.remove}
              menuRow={menuRow}
              onMenuRow={setMenuRow}
            />
          )}
        </div>
      </ContextMenu>
      {queueing && <div className={s.overlay}>正在加入上传队列…</div>}

      <NameDialog
        open={dialog.kind === 'new-folder'}
        onClose={() => setDialog({ kind: 'none' })}
        title="新建文件夹"
        description="请输入文件夹名称"
        placeholder="请输入文件夹名称"
        confirm="创建"
        initial=""
        check={newFolderCheck(items)}
        submit={async (name) => {
          if (!mayWrite(true)) return false;
          const r = await runAction({ name: 'files.create-folder', fallback: '新建文件夹失败', showText: true }, () =>
            createFolder(scope, space.remote(folderForm(joinPath(folder, name)))),
          );
          if (r.ok) void relist();
          return r.ok;
        }}
      />
      <NameDialog
        open={dialog.kind === 'rename'}
        onClose={() => setDialog({ kind: 'none' })}
        title="重命名"
        description="请输入新的名称"
        placeholder="请输入新名称"
        confirm="确定"
        initial={dialog.kind === 'rename' ? dialog.item.name : ''}
        check={renameCheck(listing.data ?? [], dialog.kind === 'rename' ? dialog.item.name : '')}
        submit={async (name) => {
          if (dialog.kind !== 'rename' || !mayWrite(true)) return false;
          const item = dialog.item;
          const target = item.isDir ? folderForm(joinPath(folder, name)) : joinPath(folder, name);
          const r = await runAction({ name: 'files.rename', fallback: '重命名失败', showText: true }, () =>
            movePath(scope, itemPath(item), space.remote(target)),
          );
          if (r.ok) void relist();
          return r.ok;
        }}
      />
      <MoveDialog
        open={dialog.kind === 'move'}
        onClose={() => setDialog({ kind: 'none' })}
        moving={dialog.kind === 'move' ? dialog.items.map((i) => (i.isDir ? folderForm(joinPath(folder, i.name)) : joinPath(folder, i.name))) : []}
        list={listTargets}
        progress={progress}
        submit={moveInto}
      />
      <ImportDialog
        kind={importing}
        onClose={() => setImporting(null)}
        scope={scope}
        subdrive={space.subdrive}
        folder={folder}
        remoteFolder={remoteFolder}
        existing={items.map((i) => i.name)}
        mayWrite={() => mayWrite(false)}
      />
      <DeleteDialog open={dialog.kind === 'delete'} names={dialog.kind === 'delete' ? dialog.items.map((i) => i.name.replace(/\/+$/, '')) : []} onClose={() => setDialog({ kind: 'none' })} progress={progress} submit={deleteChosen} />
    </section>
  );
}
