/** View paths, remote paths and the mapping of team sub-drives onto the team space. */
import type { TeamSubvolume } from '../../bindings/types';

export const TEAM_DRIVE_FOLDER = '.quorrel_teamdrive';

/** Joins a view folder and a name: "/" + name at the root, else folder + "/" + name. */
export function joinPath(folder: string, name: string): string {
  const base = folder.trim() || '/';
  const leaf = name.replace(/^\/+/, '');
  return base === '/' ? `/${leaf}` : `${base.replace(/\/+$/, '')}/${leaf}`;
}

/** The folder form: "/" for the root, else the path with one trailing "/". */
export function folderForm(path: string): string {
  const p = path.trim();
  if (p === '' || p === '/') return '/';
  return `${p.replace(/\/+$/, '')}/`;
}

/** Whether `path` is `folder` or lies inside it. */
export const isInside = (path: string, folder: string): boolean => folderForm(path).startsWith(folderForm(folder));

/** "/" + the path trimmed of slashes at both ends; one trailing "/" when it is a folder. */
export function normalRemote(path: string, isFolder: boolean): string {
  const core = path.trim().replace(/^\/+|\/+$/g, '');
  if (core === '') return '/';
  return `/${core}${isFolder ? '/' : ''}`;
}

/** The folder of a non-default sub-drive, or null when it maps to the team root. */
export function subdriveFolder(sub: TeamSubvolume | null | undefined): string | null {
  if (!sub || sub.isDefault) return null;
  const d = sub.directory.replace(/^\/+|\/+$/g, '');
  return /^[A-Za-z0-9_-]+$/.test(d) ? d : null;
}

/** The remote path of a view path; `sub` is null outside team spaces (the path is used as is). */
export function toRemote(viewPath: string, sub: TeamSubvolume | null): string {
  const d = subdriveFolder(sub);
  if (d === null) return viewPath;
  const isFolder = viewPath === '/' || viewPath.endsWith('/');
  return normalRemote(`/${TEAM_DRIVE_FOLDER}/${d}${normalRemote(viewPath, false)}`, isFolder);
}

export interface ViewLocation {
  sub: TeamSubvolume | null;
  path: string;
  /** Set when the path lies in a sub-drive the user cannot see. */
  denied: boolean;
}

/** Maps a remote path of a team space back to a sub-drive and a view path. */
export function fromRemote(remote: string, subs: readonly TeamSubvolume[]): ViewLocation {
  const fallback = subs.find((s) => s.isDefault) ?? subs[0] ?? null;
  for (const sub of subs) {
    const d = subdriveFolder(sub);
    if (d === null) continue;
    const prefix = `/${TEAM_DRIVE_FOLDER}/${d}`;
    if (isInside(remote, prefix)) {
      const rest = normalRemote(remote, false).slice(prefix.length);
      return { sub, path: rest === '' ? '/' : rest, denied: false };
    }
  }
  if (isInside(remote, `/${TEAM_DRIVE_FOLDER}`)) return { sub: fallback, path: '/', denied: true };
  return { sub: fallback, path: remote, denied: false };
}

/** Whether a listing entry is the team drive folder (hidden at the default sub-drive's root). */
export const isTeamDriveEntry = (name: string): boolean => name.replace(/\/+$/, '') === TEAM_DRIVE_FOLDER;

/** The folders of a view path, for breadcrumbs: [{name, path}]. */
export function crumbsOf(path: string): { name: string; path: string }[] {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.map((name, i) => ({ name, path: `/${parts.slice(0, i + 1).join('/')}` }));
}
