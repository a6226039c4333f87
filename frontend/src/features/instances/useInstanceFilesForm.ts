/** The instance files tab's state: the folder, the selection, the sort, the open dialog with its name, progress, failures and problem, and the listing read in that order. */
import { useQueryClient } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import type { FileItem } from '../../bindings/types';
import { joinRemote, remoteFolderForm } from '../../lib/remoteNames';
import { NEWEST_FIRST, sortEntries, useFolderListing, type Sort } from './folderListing';
import type { InstanceRecord } from './record';
import { instanceKeys } from './keys';

type DialogState =
  | { kind: 'none' }
  | { kind: 'new-folder' }
  | { kind: 'rename'; item: FileItem }
  | { kind: 'move'; items: FileItem[] }
  | { kind: 'delete'; items: FileItem[] };

export function useInstanceFilesForm(record: InstanceRecord, shown: boolean) {
  const id = record.id;
  const domain = record.domain;
  const line = record.sshURL;
  const queryClient = useQueryClient();
  const [folder, setFolder] = useState('/');
  const [selection, setSelection] = useState<{ of: unknown; names: Set<string> }>({ of: null, names: new Set() });
  const [dialog, setDialog] = useState<DialogState>({ kind: 'none' });
  const [name, setName] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [failures, setFailures] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  // Newest first at the start; a header click sorts by its column, a second one reverses it.
  const [sort, setSort] = useState<Sort>(NEWEST_FIRST);

  const listing = useFolderListing({ id, domain, line }, folder, { enabled: shown, failures: 'toast' });
  const relist = () => queryClient.invalidateQueries({ queryKey: instanceKeys.files(id) });

  const items = useMemo(() => sortEntries(listing.entries ?? [], sort), [listing.entries, sort]);
  const selected = selection.of === listing.entries ? selection.names : new Set<string>();
  const select = (names: Set<string>) => setSelection({ of: listing.entries, names });
  const chosen = items.filter((i) => selected.has(i.name));
  const pathOf = (item: FileItem) => (item.isDir ? remoteFolderForm(joinRemote(folder, item.name)) : joinRemote(folder, item.name));

  const openDialog = (next: DialogState) => {
    setName(next.kind === 'rename' ? next.item.name : '');
    setProblem(null);
    setFailures([]);
    setDialog(next);
  };
  const closeDialog = () => {
    if (busy === null) setDialog({ kind: 'none' });
  };

  return { id, domain, line, folder, setFolder, selected, select, chosen, items, pathOf, listing, relist, sort, setSort, dialog, setDialog, name, setName, busy, setBusy, failures, setFailures, problem, setProblem, openDialog, closeDialog };
}

export type InstanceFilesForm = ReturnType<typeof useInstanceFilesForm>;
