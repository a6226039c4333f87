import { create } from 'zustand';
import { SettingService } from '../bindings';
import { logFailure } from '../lib/action';
import { normalizeSelection, type ScopeChoice, type SelectionValue } from '../lib/scope';

export interface SelectionState extends SelectionValue {
  status: 'idle' | 'loading' | 'ready';
  /** Reads the stored selection once per run. */
  load(): Promise<void>;
  /** Sets the selection at once, then stores it in the back end. */
  select(choice: ScopeChoice): Promise<void>;
}

export const useSelection = create<SelectionState>()((set, get) => ({
  scopeType: 'personal',
  teamId: null,
  domain: null,
  line: '',
  hasSelection: false,
  status: 'idle',
  async load() {
    if (get().status !== 'idle') return;
    set({ status: 'loading' });
    try {
      const stored = await SettingService.GetSelection();
      set({ ...normalizeSelection(stored), status: 'ready' });
    } catch (err) {
      logFailure('selection.load', err);
      set({ status: 'ready' });
    }
  },
  async select(choice) {
    set({ ...normalizeSelection({ ...choice, hasSelection: true }) });
    await SettingService.SetSelection(choice.scopeType, choice.teamId, choice.domain, choice.line);
  },
}));

/**
 * Chooses a scope from the header. A failed store is logged, not shown: the
 * header already shows the new choice.
 */
export function chooseScope(choice: ScopeChoice): void {
  useSelection
    .getState()
    .select(choice)
    .catch((err: unknown) => logFailure('selection.store', err));
}
