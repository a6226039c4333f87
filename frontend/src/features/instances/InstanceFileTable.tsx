/** The instance files tab's table: sortable columns, the selection, folders to open, and each entry's menu. */
import { ArrowDown, ArrowUp, Folder, FileText, MoreHorizontal } from 'lucide-react';
import { formatDateTime, formatSize } from '../../lib/formats';
import { joinRemote } from '../../lib/remoteNames';
import { Menu, MenuItem, MenuSeparator, Table } from '../../ui';
import { modMs, nextSort, type SortKey } from './folderListing';
import type { InstanceFileActions } from './useInstanceFileActions';
import type { InstanceFilesForm } from './useInstanceFilesForm';
import s from './instances.module.css';

const COLUMNS: [SortKey, string][] = [
  ['name', '文件名'],
  ['size', '大小'],
  ['modTime', '修改时间'],
];

export function InstanceFileTable({ form, actions }: { form: InstanceFilesForm; actions: InstanceFileActions }) {
  const { items, chosen, selected, select, sort, setSort, folder, setFolder, listing, openDialog } = form;
  const { download } = actions;
  return (
    <Table
      label="实例文件列表"
      className={s.table}
      below={
        items.length === 0 && (
          <p className={s.empty}>{listing.state === 'loading' ? '正在加载文件列表…' : listing.state === 'failed' ? '获取文件列表失败' : '暂无文件'}</p>
        )
      }
    >
      <thead>
        <tr>
          <th>
            <input
              type="checkbox"
              aria-label="全选"
              checked={items.length > 0 && chosen.length === items.length}
              onChange={(e) => select(new Set(e.target.checked ? items.map((i) => i.name) : []))}
            />
          </th>
          {COLUMNS.map(([key, label]) => (
            <th key={key} aria-sort={sort.key === key ? (sort.desc ? 'descending' : 'ascending') : undefined}>
              <button
                type="button"
                className={s.nameLink}
                onClick={() => setSort(nextSort(sort, key))}
              >
                {label}
                {sort.key === key && (sort.desc ? <ArrowDown size={12} aria-hidden /> : <ArrowUp size={12} aria-hidden />)}
              </button>
            </th>
          ))}
          <th>操作</th>
        </tr>
      </thead>
      <tbody>
        {items.map((item) => (
          <tr key={item.name} aria-selected={selected.has(item.name)}>
            <td>
              <input
                type="checkbox"
                aria-label="选择行"
                checked={selected.has(item.name)}
                onChange={(e) => {
                  const next = new Set(selected);
                  if (e.target.checked) next.add(item.name);
                  else next.delete(item.name);
                  select(next);
                }}
              />
            </td>
            <td>
              {item.isDir ? (
                <button type="button" className={s.nameLink} onClick={() => setFolder(joinRemote(folder, item.name))}>
                  <Folder size={14} aria-hidden /> {item.name}
                </button>
              ) : (
                <span>
                  <FileText size={14} aria-hidden /> {item.name}
                </span>
              )}
            </td>
            <td>{item.isDir ? '--' : formatSize(item.size)}</td>
            <td>{formatDateTime(modMs(item) || null)}</td>
            <td>
              <Menu label={`更多操作 ${item.name}`} triggerClassName={s.iconButton} align="end" trigger={<MoreHorizontal size={14} aria-hidden />}>
                <MenuItem onSelect={() => void download([item])}>下载</MenuItem>
                <MenuItem onSelect={() => openDialog({ kind: 'rename', item })}>重命名</MenuItem>
                <MenuItem onSelect={() => openDialog({ kind: 'move', items: [item] })}>移动</MenuItem>
                <MenuSeparator />
                <MenuItem danger onSelect={() => openDialog({ kind: 'delete', items: [item] })}>
                  删除
                </MenuItem>
              </Menu>
            </td>
          </tr>
        ))}
      </tbody>
    </Table>
  );
}
