/** The files view's body: listing, toolbar, table and dialogs, loaded just after the frame. */
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router';
import { toast } from '../../lib/notify';
import { FsService } from '../../bindings';
import { buildSettings } from '../../config';
import type { FileItem } from '../../bindings/types';
import { reportFailure } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { scopeKey, useScopedQuery } from '../../shared/scopedQuery';
import { Button } from '../../ui';
// Imported on its own so the menu primitive loads with this view, not with the frame.
import { ContextMenu } from '../../ui/ContextMenu';
import { listFolder } from './api';
import { DeleteDialog, MoveDialog, NameDialog, newFolderCheck, renameCheck } from './FileDialogs';
import { FileTable, type RowActions } from './FileTable';
import { FolderCrumbs } from './FolderCrumbs';
import { FilesAreaMenu, FilesToolbar } from './FilesToolbar';
import { INITIAL_SORT, nextSort, sortItems, type SortKey } from './listing';
import { folderForm, fromRemote, isTeamDriveEntry, joinPath } from './paths';
import { emptyHint } from './rights';
import { ImportDialog } from './import/ImportDialog';
import { useSpace } from './useSpace';
import { FILES_DROP_TARGET, useFileActions } from './useFileActions';
import s from './files.module.css';
import { fileKeys } from './keys';

/** The team's drive page in the web console; the encoder loads only now. */
async function openTeamBox(teamId: number): Promise<void> {
  const { teamBoxPath } = await import('../../lib/teamBox');
  await openConsolePage(teamBoxPath(teamId, buildSettings.consoleTeamSalt));
}

export { FILES_DROP_TARGET };
const handledFocus = new Set<string>();
const EMPTY: ReadonlySet<string> = new Set();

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
  const actions = useFileActions({ space, folder, remoteFolder, itemPath, relist, setSelected, active });
  const { overQuota, mayWrite, noEnvironment, dialog, setDialog, progress, queueing, importing, setImporting } = actions;
  const { pick, download, startMove, startDelete, moveInto, deleteChosen, startImport, createNamed, renameTo } = actions;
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

  return (
    <section className={s.view} aria-label="我的文件" data-file-drop-target={FILES_DROP_TARGET}>
      {overQuota && <p className={s.banner}>网盘容量已超，仅支持数据下载或删除；到期后系统将随机清理超出部分的容量。</p>}
      <FilesToolbar
        space={space}
        importAllowed={importAllowed}
        onPick={(folders) => void pick(folders)}
        onNewFolder={() => mayWrite(true) && setDialog({ kind: 'new-folder' })}
        onImport={startImport}
        onRefresh={() => void listing.refetch()}
        onManage={() => (scope.scopeType === 'team' ? void openTeamBox(scope.teamId ?? 0) : navigate('/storage-plan'))}
      />
      <FolderCrumbs folder={folder} onOpen={setFolder} refreshing={listing.isFetching && !listing.isPending} />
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
      <ContextMenu
        menu={
          <FilesAreaMenu
            importAllowed={importAllowed}
            onPick={(folders) => void pick(folders)}
            onNewFolder={() => mayWrite(true) && setDialog({ kind: 'new-folder' })}
            onImport={startImport}
            onRefresh={() => void listing.refetch()}
          />
        }
      >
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
        submit={createNamed}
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
        submit={renameTo}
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
