/** The listing's table: sortable headers, 44 px virtualised rows, selection and a menu per row. */
import { useVirtualizer } from '@tanstack/react-virtual';
import { MoreHorizontal } from 'lucide-react';
import { useEffect, useRef } from 'react';
import type { FileItem } from '../../bindings/types';
import { formatSize } from '../../lib/formats';
import { Menu, MenuItem, MenuSeparator } from '../../ui';
import { formatModTime, iconKind, isEnvironmentFile, timeMs, type Sort, type SortKey } from './listing';
import { FileIcon } from './FileIcon';
import s from './files.module.css';

export const ROW_HEIGHT = 44;

/** Clicks on a row's own controls (check box, name button, menu) are theirs, not the row's. */
const fromControl = (target: EventTarget): boolean => target instanceof Element && target.closest('button, input, [role="menu"]') !== null;

export interface RowActions {
  open(item: FileItem): void;
  download(item: FileItem): void;
  rename(item: FileItem): void;
  move(item: FileItem): void;
  remove(item: FileItem): void;
}

interface Props {
  items: FileItem[];
  sort: Sort;
  onSort(key: SortKey): void;
  selected: ReadonlySet<string>;
  onSelect(next: Set<string>): void;
  /** A name to scroll to the middle once (focus links). */
  centre: string | null;
  envNames: ReadonlyMap<string, string>;
  actions: RowActions;
  /** Entries the space does not allow look unavailable (choosing them says why). */
  canWrite: boolean;
  canDelete: boolean;
  /** The row whose menu is open, if any. */
  menuRow: string | null;
  onMenuRow(name: string | null): void;
}

const COLUMN_CLASS: Record<SortKey, string> = { name: s.colName, size: s.colSize, modTime: s.colModTime };

const COLUMNS: [SortKey, string][] = [
  ['name', '文件名'],
  ['size', '大小'],
  ['modTime', '修改时间'],
];

export function FileTable({ items, sort, onSort, selected, onSelect, centre, envNames, actions, canWrite, canDelete, menuRow, onMenuRow }: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const clickTimer = useRef<number | null>(null);
  const chose = useRef(false);
  // Opening a row's menu selects that row alone; closing it without a choice clears the selection.
  const menuChange = (name: string, open: boolean) => {
    if (open) {
      chose.current = false;
      onSelect(new Set([name]));
      onMenuRow(name);
      return;
    }
    onMenuRow(null);
    if (!chose.current) onSelect(new Set());
  };
  const choose = (run: () => void) => () => {
    chose.current = true;
    run();
  };
  // The virtualiser keeps its own measurements; the table re-renders with it.
  // eslint-disable-next-line react-hooks/incompatible-library
  const rows = useVirtualizer({ count: items.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 8, initialRect: { width: 800, height: 600 } });

  useEffect(() => {
    if (centre === null) return;
    const index = items.findIndex((i) => i.name === centre);
    if (index >= 0) rows.scrollToIndex(index, { align: 'center' });
  }, [centre, items, rows]);
  useEffect(() => () => {
    if (clickTimer.current !== null) window.clearTimeout(clickTimer.current);
  }, []);

  const selectable = items.filter((i) => !isEnvironmentFile(i));
  const allChecked = selectable.length > 0 && selectable.every((i) => selected.has(i.name));
  const toggle = (name: string) => {
    const next = new Set(selected);
    if (!next.delete(name)) next.add(name);
    onSelect(next);
  };
  const click = (item: FileItem) => {
    if (isEnvironmentFile(item)) return;
    if (clickTimer.current !== null) window.clearTimeout(clickTimer.current);
    clickTimer.current = window.setTimeout(() => {
      clickTimer.current = null;
      toggle(item.name);
    }, 180);
  };
  const doubleClick = (item: FileItem) => {
    if (clickTimer.current !== null) window.clearTimeout(clickTimer.current);
    clickTimer.current = null;
    if (item.isDir) actions.open(item);
  };

  return (
    <div className={s.table} role="table" aria-label="文件列表" aria-rowcount={items.length + 1}>
      <div className={s.headRow} role="row">
        <span role="columnheader" className={s.checkCell}>
          <input type="checkbox" aria-label="全选" checked={allChecked} onChange={() => onSelect(allChecked ? new Set() : new Set(selectable.map((i) => i.name)))} />
        </span>
        {COLUMNS.map(([key, label]) => (
          <span key={key} role="columnheader" className={COLUMN_CLASS[key]} aria-sort={sort.key === key ? (sort.desc ? 'descending' : 'ascending') : 'none'}>
            <button type="button" className={s.sortButton} onClick={() => onSort(key)}>
              {label}
              {sort.key === key ? (sort.desc ? ' ↓' : ' ↑') : ''}
            </button>
          </span>
        ))}
        <span role="columnheader" className={s.colMenu}>
          <span className="sr-only">操作</span>
        </span>
      </div>
      <div ref={scroller} className={s.scroller} data-testid="file-rows">
        <div style={{ height: rows.getTotalSize(), position: 'relative' }}>
          {rows.getVirtualItems().map((v) => {
            const item = items[v.index];
            const env = isEnvironmentFile(item);
            const checked = selected.has(item.name);
            const label = env ? (envNames.get(item.name.toLowerCase()) ?? '未知环境') : item.name;
            return (
              <div
                key={item.name}
                role="row"
                aria-rowindex={v.index + 2}
                aria-selected={checked}
                className={checked ? `${s.row} ${s.rowSelected}` : s.row}
                style={{ transform: `translateY(${v.start}px)`, height: ROW_HEIGHT }}
                tabIndex={-1}
                onClick={(e) => !fromControl(e.target) && click(item)}
                onDoubleClick={(e) => !fromControl(e.target) && doubleClick(item)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  if (!env) menuChange(item.name, true);
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !fromControl(e.target) && item.isDir) actions.open(item);
                }}
              >
                <span role="cell" className={s.checkCell}>
                  {!env && <input type="checkbox" aria-label="选择行" checked={checked} onChange={() => toggle(item.name)} />}
                </span>
                <span role="cell" className={s.colName}>
                  <FileIcon kind={iconKind(item)} />
                  {item.isDir ? (
                    <button type="button" className={s.nameLink} onClick={() => actions.open(item)}>
                      {item.name}
                    </button>
                  ) : (
                    <span className={s.nameText} title={env ? '在「我的环境」中管理' : item.name}>
                      {label}
                    </span>
                  )}
                </span>
                <span role="cell" className={s.colSize}>
                  {item.isDir ? '--' : formatSize(item.size)}
                </span>
                <span role="cell" className={s.colModTime}>
                  {formatModTime(timeMs(item.modTime))}
                </span>
                <span role="cell" className={s.colMenu}>
                  {!env && (
                    <Menu
                      label={`${item.name} 的操作`}
                      trigger={<MoreHorizontal size={16} aria-hidden />}
                      triggerClassName={s.menuButton}
                      align="end"
                      open={menuRow === item.name}
                      onOpenChange={(open) => menuChange(item.name, open)}
                    >
                      <MenuItem onSelect={choose(() => actions.download(item))}>下载</MenuItem>
                      <MenuItem dimmed={!canWrite} onSelect={choose(() => actions.rename(item))}>
                        重命名
                      </MenuItem>
                      <MenuItem dimmed={!canWrite} onSelect={choose(() => actions.move(item))}>
                        移动
                      </MenuItem>
                      <MenuSeparator />
                      <MenuItem danger dimmed={!canDelete} onSelect={choose(() => actions.remove(item))}>
                        删除
                      </MenuItem>
                    </Menu>
                  )}
                </span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
