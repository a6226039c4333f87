/**
 * The import dialog: another cloud space, an HTTP link, or an S3 or SSH
 * source with saved profiles and a remote browser.
 */
import { useState } from 'react';
import type { TeamSubvolume } from '../../../bindings/types';
import type { Scope } from '../../../shared/scopedQuery';
import { Dialog } from '../../../ui';
import { RemoteBrowser } from './RemoteBrowser';
import type { ImportKind } from './rules';
import { SourceForm } from './SourceForm';
import { useImportActions } from './useImportActions';
import { useImportForm } from './useImportForm';

const TEXTS: Record<ImportKind, [string, string]> = {
  netdisk: ['跨区导入', '从其他空间 / 区域的网盘选择文件或文件夹导入到当前目录。'],
  http: ['从 HTTP 导入', '粘贴一个可直接访问的文件直链，导入到当前目录。'],
  s3: ['从 S3 导入', '填写或选择对象存储连接，下一步浏览并选择要导入的对象。'],
  ssh: ['从 SSH 导入', '填写或选择 SSH 连接，下一步通过 SFTP 浏览并选择远端文件。'],
};
const BROWSER_TITLES = { s3: '选择 S3 远端文件', ssh: '选择 SSH 远端文件' } as const;
const BROWSER_HINT = '双击进入文件夹，勾选要导入的文件或文件夹；不勾选则导入当前路径。';

interface Props {
  kind: ImportKind | null;
  onClose(): void;
  scope: Scope;
  /** The chosen sub-drive of a team space, once known. */
  subdrive: TeamSubvolume | null;
  /** The current view folder and its remote form. */
  folder: string;
  remoteFolder: string;
  existing: readonly string[];
  mayWrite(): boolean;
}

export function ImportDialog(props: Props) {
  const [busy, setBusy] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const kind = props.kind;
  const [openedKind, setOpenedKind] = useState(kind);
  if (openedKind !== kind) {
    // Every opening starts on the form.
    setOpenedKind(kind);
    setBrowsing(false);
  }
  const remote = browsing && (kind === 's3' || kind === 'ssh');
  const [title, description] = remote ? [BROWSER_TITLES[kind], BROWSER_HINT] : kind ? TEXTS[kind] : ['', ''];
  return (
    <Dialog open={kind !== null} onClose={props.onClose} title={title} description={description} busy={busy} size="medium">
      {kind && <ImportBody {...props} kind={kind} busy={busy} setBusy={setBusy} browsing={remote} setBrowsing={setBrowsing} />}
    </Dialog>
  );
}

interface BodyProps extends Props {
  kind: ImportKind;
  busy: boolean;
  setBusy(b: boolean): void;
  browsing: boolean;
  setBrowsing(b: boolean): void;
}

function ImportBody(props: BodyProps) {
  const { kind, folder, onClose, busy, browsing, setBrowsing } = props;
  const state = useImportForm(kind);
  const actions = useImportActions(props, state);
  if (browsing) return <RemoteBrowser state={state} actions={actions} busy={busy} onClose={onClose} setBrowsing={setBrowsing} />;
  return <SourceForm kind={kind} folder={folder} state={state} actions={actions} busy={busy} onClose={onClose} />;
}
