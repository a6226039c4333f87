/** The files view's commands: the toolbar above the list and the same commands in the list's context menu. */
import { Button, Menu, MenuItem } from '../../ui';
// Imported on its own so the menu primitive loads with this view, not with the frame.
import { ContextMenuItem, ContextSubMenu } from '../../ui/ContextMenu';
import type { ImportKind } from './import/rules';
import { OVER_QUOTA_TEXT } from './rights';
import type { useSpace } from './useSpace';
import s from './files.module.css';

const IMPORT_ENTRIES: [string, ImportKind][] = [
  ['跨区导入', 'netdisk'],
  ['HTTP 链接', 'http'],
  ['S3 对象存储', 's3'],
  ['SSH/SFTP', 'ssh'],
];

interface Commands {
  importAllowed: boolean;
  /** Files (false) or folders (true) chosen to upload. */
  onPick: (folders: boolean) => void;
  onNewFolder: () => void;
  onImport: (kind: ImportKind) => void;
  onRefresh: () => void;
}

export function FilesToolbar({ space, importAllowed, onPick, onNewFolder, onImport, onRefresh, onManage }: Commands & { space: ReturnType<typeof useSpace>; onManage: () => void }) {
  const overQuota = space.quota?.over === true;
  const writeBlocked = overQuota ? OVER_QUOTA_TEXT : undefined;
  return (
    <div className={s.toolbar}>
      {space.scope.scopeType === 'team' && space.subdrives.length > 0 && (
        <select aria-label="子网盘" className={s.select} value={space.subdrive?.id ?? ''} onChange={(e) => space.chooseSubdrive(Number(e.target.value))}>
          {space.subdrives.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
            </option>
          ))}
        </select>
      )}
      <Button variant="primary" onClick={() => onPick(false)} disabled={overQuota} title={writeBlocked}>
        {overQuota ? OVER_QUOTA_TEXT : '上传文件'}
      </Button>
      <Button onClick={() => onPick(true)} disabled={overQuota} title={writeBlocked}>
        上传文件夹
      </Button>
      <Button onClick={onNewFolder} disabled={overQuota} title={writeBlocked}>
        新建文件夹
      </Button>
      <Menu trigger="导入" triggerClassName={s.menuTrigger} disabled={!importAllowed}>
        {IMPORT_ENTRIES.map(([label, kind]) => (
          <MenuItem key={label} onSelect={() => onImport(kind)}>
            {label}
          </MenuItem>
        ))}
      </Menu>
      <Button onClick={onRefresh}>刷新</Button>
      {space.quota && (
        <span className={s.quota}>
          {space.quota.text}
          <Button
            variant="link"
            onClick={onManage}
          >
            管理
          </Button>
        </span>
      )}
    </div>
  );
}

export function FilesAreaMenu({ importAllowed, onPick, onNewFolder, onImport, onRefresh }: Commands) {
  return (
    <>
      <ContextMenuItem onSelect={onRefresh}>刷新</ContextMenuItem>
      <ContextMenuItem onSelect={() => onPick(false)}>上传文件</ContextMenuItem>
      <ContextMenuItem onSelect={() => onPick(true)}>上传文件夹</ContextMenuItem>
      <ContextMenuItem onSelect={onNewFolder}>新建文件夹</ContextMenuItem>
      <ContextSubMenu label="导入" disabled={!importAllowed}>
        {IMPORT_ENTRIES.map(([label, kind]) => (
          <ContextMenuItem key={label} onSelect={() => onImport(kind)}>
            {label}
          </ContextMenuItem>
        ))}
      </ContextSubMenu>
    </>
  );
}
