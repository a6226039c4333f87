/** The instance files tab's dialogs: naming a new folder or a rename, moving, and deleting with its progress and failures. */
import { Button, Dialog, Field } from '../../ui';
import { InstanceMoveDialog } from './InstanceMoveDialog';
import { FailedItems } from './parts';
import type { InstanceFileActions } from './useInstanceFileActions';
import type { InstanceFilesForm } from './useInstanceFilesForm';

export function InstanceFileDialogs({ form, actions }: { form: InstanceFilesForm; actions: InstanceFileActions }) {
  const { id, domain, line, folder, dialog, setDialog, closeDialog, busy, name, setName, problem, failures, relist } = form;
  const { createFolder, rename, remove } = actions;
  return (
    <>
      <Dialog
        open={dialog.kind === 'new-folder' || dialog.kind === 'rename'}
        onClose={closeDialog}
        busy={busy !== null}
        title={dialog.kind === 'rename' ? '重命名' : '新建文件夹'}
        description={dialog.kind === 'rename' ? '请输入新的名称' : '请输入文件夹名称'}
        body={
          <form
            id="instance-files-name"
            onSubmit={(e) => {
              e.preventDefault();
              if (dialog.kind === 'rename') void rename(dialog.item);
              else void createFolder();
            }}
          >
            <Field label={dialog.kind === 'rename' ? '新名称' : '文件夹名称'} error={problem ?? undefined}>
              <input
                value={name}
                placeholder={dialog.kind === 'rename' ? '请输入新名称' : '请输入文件夹名称'}
                onChange={(e) => setName(e.target.value)}
              />
            </Field>
          </form>
        }
      >
        <Button onClick={closeDialog} disabled={busy !== null}>
          取消
        </Button>
        <Button variant="primary" type="submit" form="instance-files-name" disabled={busy !== null}>
          {dialog.kind === 'rename' ? '确定' : '创建'}
        </Button>
      </Dialog>

      {dialog.kind === 'move' && (
        <InstanceMoveDialog
          space={{ id, domain, line }}
          from={folder}
          items={dialog.items}
          onClose={() => setDialog({ kind: 'none' })}
          onMoved={() => void relist()}
        />
      )}

      <Dialog
        open={dialog.kind === 'delete'}
        onClose={closeDialog}
        busy={busy !== null}
        title="确认删除"
        description="删除后将无法恢复，确定要删除选中的文件吗？"
        body={
          busy || failures.length > 0 ? (
            <div>
              {busy && <p>{busy}</p>}
              <FailedItems title="以下项目删除失败：" names={failures} />
            </div>
          ) : undefined
        }
      >
        <Button onClick={closeDialog} disabled={busy !== null}>
          取消
        </Button>
        <Button variant="danger" disabled={busy !== null} onClick={() => dialog.kind === 'delete' && void remove(dialog.items)}>
          删除
        </Button>
      </Dialog>
    </>
  );
}
