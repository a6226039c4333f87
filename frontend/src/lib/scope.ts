/**
 * The header's choice of storage space: the scope entries a profile offers,
 * the lines of a region, and which scope, region and line are current.
 */
import type { DomainServicesVolume, UserProfile } from '../bindings/types';
import { isTeamExpired, isTeamOffered, teamRole, type TeamRole } from './team';

export type ScopeType = 'personal' | 'team' | 'course' | 'instance';

export interface Line {
  value: string;
  label: string;
  weight: number;
}

export interface RegionOption {
  domain: number;
  opened: boolean;
  lines: Line[];
}

export interface ScopeEntry {
  scopeType: 'personal' | 'team' | 'course';
  /** Team or course number; 0 for the personal space. */
  id: number;
  label: string;
  regions: RegionOption[];
  role?: TeamRole;
  expired?: boolean;
}

/** The one region the front end never offers. */
export const HIDDEN_REGION = 1;

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const trimmed = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

/** Lines of a region, best (highest weight) first; equal weights keep their order. */
export function linesOf(region: DomainServicesVolume): Line[] {
  const lines: Line[] = [];
  for (const access of Object.values(region.services ?? {})) {
    for (const endpoint of access?.accessableServices ?? []) {
      const value = trimmed(endpoint?.value);
      if (value === '') continue;
      const label = trimmed(endpoint?.label);
      lines.push({ value, label: label || value, weight: isFiniteNumber(endpoint?.weight) ? endpoint.weight : 0 });
    }
  }
  return lines.sort((a, b) => b.weight - a.weight);
}

function openedRegions(list: DomainServicesVolume[] | null | undefined): RegionOption[] {
  const seen = new Set<number>();
  const out: RegionOption[] = [];
  for (const region of list ?? []) {
    if (!isFiniteNumber(region?.domain) || region.domain === HIDDEN_REGION || seen.has(region.domain)) continue;
    seen.add(region.domain);
    out.push({ domain: region.domain, opened: true, lines: linesOf(region) });
  }
  return out.sort((a, b) => a.domain - b.domain);
}

function withRegisterable(regions: RegionOption[], registerable: number[] | null | undefined): RegionOption[] {
  const listed = new Set(regions.map((r) => r.domain));
  const out = [...regions];
  for (const domain of registerable ?? []) {
    if (!isFiniteNumber(domain) || domain < 0 || domain === HIDDEN_REGION || listed.has(domain)) continue;
    listed.add(domain);
    out.push({ domain, opened: false, lines: [] });
  }
  return out.sort((a, b) => a.domain - b.domain);
}

/** The entries of the scope menus, in the order personal, teams, courses. */
export function buildScopeEntries(profile: UserProfile | null | undefined): ScopeEntry[] {
  if (!profile) return [];
  const entries: ScopeEntry[] = [];
  const personal = withRegisterable(openedRegions(profile.domainServicesVolume), profile.registerableDomains);
  if (personal.length > 0) entries.push({ scopeType: 'personal', id: 0, label: '个人', regions: personal });
  for (const team of profile.teamSelectors ?? []) {
    if (!team || !isTeamOffered(team)) continue;
    const regions = openedRegions(team.domainServicesVolume);
    if (regions.length === 0 || !isFiniteNumber(team.groupId)) continue;
    entries.push({
      scopeType: 'team',
      id: team.groupId,
      label: trimmed(team.name) || '--',
      regions,
      role: teamRole(team),
      expired: isTeamExpired(team),
    });
  }
  for (const course of profile.courseSelectors ?? []) {
    if (!course || !isFiniteNumber(course.courseId)) continue;
    const regions = withRegisterable(openedRegions(course.domainServicesVolume), profile.registerableDomains);
    if (regions.length === 0) continue;
    entries.push({ scopeType: 'course', id: course.courseId, label: trimmed(course.name) || '--', regions });
  }
  return entries;
}

export interface SelectionValue {
  scopeType: ScopeType;
  teamId: number | null;
  domain: number | null;
  line: string;
  hasSelection: boolean;
}

/** The selection as the front end keeps it: unknown types are personal, numbers only above 0. */
export function normalizeSelection(raw: { scopeType?: unknown; teamId?: unknown; domain?: unknown; line?: unknown; hasSelection?: unknown }): SelectionValue {
  const type = trimmed(raw.scopeType);
  const scopeType: ScopeType = type === 'team' || type === 'course' || type === 'instance' ? type : 'personal';
  const id = raw.teamId;
  const teamId = scopeType !== 'personal' && isFiniteNumber(id) && id > 0 ? id : null;
  return {
    scopeType,
    teamId,
    domain: isFiniteNumber(raw.domain) ? raw.domain : null,
    line: typeof raw.line === 'string' ? raw.line : '',
    hasSelection: raw.hasSelection === true,
  };
}

export interface ScopeChoice {
  scopeType: ScopeType;
  teamId: number;
  domain: number;
  line: string;
}

export interface CurrentScope {
  entry: ScopeEntry | null;
  region: RegionOption | null;
  line: Line | null;
  /** The choice to store when it differs from the selection, else null. */
  toSelect: ScopeChoice | null;
}

const entryMatches = (entry: ScopeEntry, selection: SelectionValue) =>
  entry.scopeType === selection.scopeType && (entry.scopeType === 'personal' || entry.id === selection.teamId);

/** The current scope entry, region and line for a profile's entries and the stored selection. */
export function resolveCurrentScope(
  entries: ScopeEntry[],
  selection: SelectionValue,
  userDomain: number | null | undefined,
): CurrentScope {
  const stored = selection.hasSelection;
  const personal = entries.find((e) => e.scopeType === 'personal') ?? null;
  const matched = stored ? (entries.find((e) => entryMatches(e, selection)) ?? null) : null;

  let entry: ScopeEntry | null;
  let region: RegionOption | null = null;
  if (stored && !matched && personal) {
    // A stored scope the header does not offer (an instance, a team left):
    // back to the personal space's first opened region.
    entry = personal;
    region = personal.regions.find((r) => r.opened) ?? personal.regions[0] ?? null;
  } else {
    entry = matched ?? personal ?? entries[0] ?? null;
    if (!entry) return { entry: null, region: null, line: null, toSelect: null };
    if (matched && selection.domain !== null) region = entry.regions.find((r) => r.domain === selection.domain) ?? null;
    if (!region && entry === personal && isFiniteNumber(userDomain)) {
      region = entry.regions.find((r) => r.domain === userDomain) ?? null;
    }
    region ??= entry.regions[0] ?? null;
  }

  let line: Line | null = null;
  if (region && region.opened) {
    if (stored) line = region.lines.find((l) => l.value === selection.line) ?? null;
    line ??= region.lines[0] ?? null;
  }

  const choice: ScopeChoice | null = region
    ? { scopeType: entry.scopeType, teamId: entry.scopeType === 'personal' ? 0 : entry.id, domain: region.domain, line: line?.value ?? '' }
    : null;
  const differs =
    choice !== null &&
    (!stored ||
      selection.scopeType !== choice.scopeType ||
      (selection.teamId ?? 0) !== choice.teamId ||
      selection.domain !== choice.domain ||
      selection.line !== choice.line);
  const toSelect = differs && region?.opened ? choice : null;
  return { entry, region, line, toSelect };
}

/** The choice made by picking a region of an entry: its best line. */
export function choiceFor(entry: ScopeEntry, region: RegionOption): ScopeChoice {
  return {
    scopeType: entry.scopeType,
    teamId: entry.scopeType === 'personal' ? 0 : entry.id,
    domain: region.domain,
    line: region.lines[0]?.value ?? '',
  };
}
