/**
 * Imports from another cloud space ("跨区导入"): the source spaces a profile
 * offers, the form's source values and how they are kept valid, the source
 * browser's order and the items to queue.
 */
import type { FileItem, TeamSubvolume, UserProfile } from '../../../bindings/types';
import { buildScopeEntries, type RegionOption, type ScopeEntry } from '../../../lib/scope';
import { toRemote } from '../paths';
import { buildItems, sourceOptions, type Built, type ImportForm, type Source } from './rules';

/** One source space: the personal space, a team or a course, with its opened regions (never region 1). */
export interface SourceScope {
  key: string;
  scopeType: 'personal' | 'team' | 'course';
  id: number;
  label: string;
  regions: RegionOption[];
  entry: ScopeEntry;
}

const LABEL_PREFIX = { personal: '', team: '团队 · ', course: '课程 · ' } as const;

export const scopeKeyOf = (scopeType: string, id: number | string): string => `${scopeType}:${scopeType === 'personal' ? 0 : Number(id) || 0}`;

/** The source spaces of a profile: "个人", then "团队 · {name}" and "课程 · {name}" entries that have opened regions. */
export function sourceScopes(profile: UserProfile | null | undefined): SourceScope[] {
  const out: SourceScope[] = [];
  for (const entry of buildScopeEntries(profile)) {
    const regions = entry.regions.filter((r) => r.opened && r.domain >= 0);
    if (regions.length === 0) continue;
    out.push({
      key: scopeKeyOf(entry.scopeType, entry.id),
      scopeType: entry.scopeType,
      id: entry.id,
      label: entry.scopeType === 'personal' ? '个人' : `${LABEL_PREFIX[entry.scopeType]}${entry.label}`,
      regions,
      entry,
    });
  }
  return out;
}

/** The netdisk fields of a choice: a space, one of its regions and a line. */
export type NetdiskFields = Pick<ImportForm, 'netdiskScopeType' | 'netdiskTeamID' | 'netdiskDomain' | 'netdiskLine'>;

function fieldsFor(scope: SourceScope, region: RegionOption | undefined, line?: string): NetdiskFields {
  return {
    netdiskScopeType: scope.scopeType,
    netdiskTeamID: scope.scopeType === 'personal' ? '' : String(scope.id),
    netdiskDomain: region ? String(region.domain) : '',
    netdiskLine: line ?? region?.lines[0]?.value ?? '',
  };
}

/**
 * The values the dialog opens with: the personal space (else the first
 * offered), its region whose label names the first region ("1区" or "一区"),
 * else its first region, and that region's best line.
 */
export function defaultNetdisk(scopes: readonly SourceScope[], label: (domain: number) => string): NetdiskFields {
  const scope = scopes.find((s) => s.scopeType === 'personal') ?? scopes[0];
  if (!scope) return { netdiskScopeType: 'personal', netdiskTeamID: '', netdiskDomain: '', netdiskLine: '' };
  const region = scope.regions.find((r) => /1区|一区/.test(label(r.domain))) ?? scope.regions[0];
  return fieldsFor(scope, region);
}

/** Choosing a space takes its first region and that region's best line. */
export function chooseScope(scopes: readonly SourceScope[], key: string): NetdiskFields | null {
  const scope = scopes.find((s) => s.key === key);
  return scope ? fieldsFor(scope, scope.regions[0]) : null;
}

/** Choosing a region keeps the space and takes the region's best line. */
export function chooseRegion(scope: SourceScope, domain: number): NetdiskFields | null {
  const region = scope.regions.find((r) => r.domain === domain);
  return region ? fieldsFor(scope, region) : null;
}

export interface CurrentSource {
  scope: SourceScope | null;
  region: RegionOption | null;
}

export function currentSource(scopes: readonly SourceScope[], f: NetdiskFields): CurrentSource {
  const scope = scopes.find((s) => s.key === scopeKeyOf(f.netdiskScopeType, f.netdiskTeamID)) ?? null;
  const region = scope?.regions.find((r) => String(r.domain) === f.netdiskDomain) ?? null;
  return { scope, region };
}

/**
 * The corrected fields when the form's space, region or line is no longer
 * offered (the profile changed), else null: a lost space falls back to the
 * defaults, a lost region to the space's first, a lost line to the best one.
 */
export function correctNetdisk(scopes: readonly SourceScope[], f: NetdiskFields, label: (domain: number) => string): NetdiskFields | null {
  const { scope, region } = currentSource(scopes, f);
  let fixed: NetdiskFields;
  if (!scope) fixed = defaultNetdisk(scopes, label);
  else if (!region) fixed = fieldsFor(scope, scope.regions[0]);
  else if (!region.lines.some((l) => l.value === f.netdiskLine)) fixed = fieldsFor(scope, region);
  else return null;
  const same = (Object.keys(fixed) as (keyof NetdiskFields)[]).every((k) => fixed[k] === f[k]);
  return same ? null : fixed;
}

/** The source browser's order: folders first, then by name without regard to case; environment files hidden. */
export function browserItems(items: readonly FileItem[]): FileItem[] {
  return items
    .filter((i) => i.isDir || !i.name.toLowerCase().endsWith('.snap'))
    .slice()
    .sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : a.name.toLowerCase().localeCompare(b.name.toLowerCase())));
}

/** The target of an import, as the files view sees it. */
export interface ImportTarget {
  scopeType: string;
  teamId: number | null;
  domain: number | null;
  /** The chosen sub-drive of a team target, once the sub-drives are known. */
  subdrive: TeamSubvolume | null;
  /** The remote form of the current folder. */
  remoteFolder: string;
  /** Names already in the current folder. */
  existing: readonly string[];
}

/** Two team sub-drives are one when their default flags and directories agree (none counts as the default). */
const sameSubdrive = (a: TeamSubvolume | null, b: TeamSubvolume | null): boolean =>
  (a?.isDefault ?? true) === (b?.isDefault ?? true) && (a?.directory ?? '') === (b?.directory ?? '');

export type NetdiskBuilt = Built | { ok: false; warning: string };

/**
 * The items of a netdisk import: `chosen` are view paths of the source
 * browser (folders in folder form) with their listed sizes; `subdrive` is the
 * source sub-drive of a team source.
 */
export function netdiskItems(f: ImportForm, subdrive: TeamSubvolume | null, chosen: readonly Source[], target: ImportTarget): NetdiskBuilt {
  const domain = Number(f.netdiskDomain);
  if (f.netdiskDomain.trim() === '' || !Number.isInteger(domain) || domain < 0 || f.netdiskLine.trim() === '') {
    return { ok: false, message: '源空间信息无效，请重新选择区域和线路' };
  }
  const scopeType = f.netdiskScopeType;
  const id = scopeType === 'personal' ? 0 : Number(f.netdiskTeamID);
  if (scopeType !== 'personal' && !(Number.isInteger(id) && id > 0)) return { ok: false, message: '源空间信息无效，请重新选择源空间' };
  const sameSpace =
    scopeType === target.scopeType &&
    id === (target.teamId ?? 0) &&
    domain === target.domain &&
    (scopeType !== 'team' || sameSubdrive(subdrive, target.subdrive));
  if (sameSpace) return { ok: false, warning: '当前源和目标是同空间同区域网盘，建议直接使用移动功能' };
  const unique = [...new Map(chosen.map((c) => [c.path.trim(), { ...c, path: c.path.trim() }])).values()].filter((c) => c.path !== '');
  if (unique.length === 0) return { ok: false, message: '请先在源文件列表中选择文件或文件夹' };
  const mapped = scopeType === 'team' ? subdrive : null;
  return buildItems(unique, target.remoteFolder, target.existing, (path) => sourceOptions('netdisk', f, { netdiskPath: toRemote(path, mapped) }));
}
