/**
 * The "文件" tab: the disk of a running instance, reached by the file
 * service's instance scope (its node number, its region and, as the line, its
 * SSH address). Browse, sort, new folder, rename, move, delete, upload and
 * download, with the files view's texts; importing is not offered for an
 * instance.
 */
import { InstanceFileDialogs } from './InstanceFileDialogs';
import { InstanceFileTable } from './InstanceFileTable';
import { InstanceFilesToolbar } from './InstanceFilesToolbar';
import type { InstanceRecord } from './record';
import { instanceDropTarget, useInstanceFileActions } from './useInstanceFileActions';
import { useInstanceFilesForm } from './useInstanceFilesForm';
import s from './instances.module.css';

export default function InstanceFiles({ record, shown }: { record: InstanceRecord; shown: boolean }) {
  const form = useInstanceFilesForm(record, shown);
  const actions = useInstanceFileActions(form, shown);
  return (
    <section className={s.files} aria-label="实例文件" data-file-drop-target={instanceDropTarget(form.id)}>
      <InstanceFilesToolbar form={form} actions={actions} />
      <InstanceFileTable form={form} actions={actions} />

      <InstanceFileDialogs form={form} actions={actions} />
    </section>
  );
}
