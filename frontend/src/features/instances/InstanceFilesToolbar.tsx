/** The instance files tab's toolbars: the path with uploads, new folder, import and refresh, and the actions on the selected entries. */
import { RefreshCw } from 'lucide-react';
import { Button } from '../../ui';
import { FolderCrumbs } from './parts';
import type { InstanceFileActions } from './useInstanceFileActions';
import type { InstanceFilesForm } from './useInstanceFilesForm';
import s from './instances.module.css';

export function InstanceFilesToolbar({ form, actions }: { form: InstanceFilesForm; actions: InstanceFileActions }) {
  const { folder, setFolder, openDialog, listing, chosen } = form;
  const { pick, download } = actions;
  return (
    <>
      <div className={s.toolbar}>
        <FolderCrumbs folder={folder} label="当前路径" onOpen={setFolder} />
        <span className={s.spacer} />
        <Button onClick={() => void pick(false)}>上传文件</Button>
        <Button onClick={() => void pick(true)}>上传文件夹</Button>
        <Button onClick={() => openDialog({ kind: 'new-folder' })}>新建文件夹</Button>
        <Button disabled title="实例网盘暂不支持导入">
          导入
        </Button>
        <Button onClick={() => void listing.refetch()}>
          <RefreshCw size={14} aria-hidden /> 刷新
        </Button>
      </div>
      {chosen.length > 0 && (
        <div className={s.toolbar} role="toolbar" aria-label="选中项操作">
          <span>{`已选 ${chosen.length} 项`}</span>
          <Button onClick={() => void download(chosen)}>下载</Button>
          <Button onClick={() => openDialog({ kind: 'move', items: chosen })}>移动</Button>
          <Button variant="danger" onClick={() => openDialog({ kind: 'delete', items: chosen })}>
            删除
          </Button>
        </div>
      )}
    </>
  );
}
