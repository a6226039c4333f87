import { create } from 'zustand';
import { logFailure } from '../lib/action';
import { DomainService } from '../bindings';
import type { DomainInfo } from '../bindings/types';

export interface RegionNames {
  displayName: string;
  name: string;
  label: string;
}

export interface RegionsState {
  domains: DomainInfo[];
  /** The name sources of each region in the list. */
  names: Record<number, RegionNames>;
  status: 'idle' | 'loading' | 'ready';
  /** Reads the region list once per run. */
  load(): Promise<void>;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function regionNamesOf(domains: DomainInfo[]): Record<number, RegionNames> {
  const names: Record<number, RegionNames> = {};
  for (const d of domains) {
    if (names[d.domain]) continue;
    names[d.domain] = { displayName: text(d.displayName), name: text(d.name), label: text(d.label) };
  }
  return names;
}

/** The first non-blank of displayName, name and label, else "{n}区"; no region "--". */
export function regionLabel(names: Record<number, RegionNames>, domain: number | null | undefined): string {
  if (typeof domain !== 'number' || !Number.isFinite(domain)) return '--';
  const entry = names[domain];
  const label = entry && [entry.displayName, entry.name, entry.label].map((s) => s.trim()).find((s) => s !== '');
  return label || `${domain}区`;
}

export const useRegions = create<RegionsState>()((set, get) => ({
  domains: [],
  names: {},
  status: 'idle',
  async load() {
    if (get().status !== 'idle') return;
    set({ status: 'loading' });
    try {
      const domains = await DomainService.ListDomains();
      set({ domains, names: regionNamesOf(domains), status: 'ready' });
    } catch (err) {
      logFailure('regions.load', err);
      set({ status: 'ready' });
    }
  },
}));

export function useRegionLabel(): (domain: number | null | undefined) => string {
  const names = useRegions((s) => s.names);
  return (domain) => regionLabel(names, domain);
}
