import { useEffect, useMemo } from 'react';
import { buildScopeEntries, resolveCurrentScope, type CurrentScope, type ScopeEntry } from '../../lib/scope';
import { chooseScope, useSelection } from '../../stores/selection';
import { useSession } from '../../stores/session';

export interface CurrentScopeView extends CurrentScope {
  entries: ScopeEntry[];
}

/**
 * The header's current scope, region and line, recomputed whenever the
 * profile or the selection changes; a result that differs from the stored
 * selection is selected at once.
 */
export function useCurrentScope(): CurrentScopeView {
  const user = useSession((s) => s.user);
  const selection = useSelection();
  const entries = useMemo(() => buildScopeEntries(user), [user]);
  const current = useMemo(
    () =>
      resolveCurrentScope(
        entries,
        {
          scopeType: selection.scopeType,
          teamId: selection.teamId,
          domain: selection.domain,
          line: selection.line,
          hasSelection: selection.hasSelection,
        },
        user?.user?.domain,
      ),
    [entries, selection.scopeType, selection.teamId, selection.domain, selection.line, selection.hasSelection, user],
  );

  const ready = selection.status === 'ready' && user !== null;
  const toSelect = ready ? current.toSelect : null;
  useEffect(() => {
    if (toSelect) chooseScope(toSelect);
  }, [toSelect]);

  return { ...current, entries };
}
