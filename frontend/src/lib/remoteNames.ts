/**
 * Paths and names in a remote file space, shared by every view that browses
 * one: joining a folder and a name, the folder form of a path, the crumbs of
 * a path, and the rules a new folder's name or a new name must follow.
 */

/** Joins a folder and a name: "/" + name at the root, else folder + "/" + name. */
export function joinRemote(folder: string, name: string): string {
  const base = folder.trim() || '/';
  const leaf = name.replace(/^\/+/, '');
  return base === '/' ? `/${leaf}` : `${base.replace(/\/+$/, '')}/${leaf}`;
}

/** The folder form: "/" for the root, else the path with one trailing "/". */
export function remoteFolderForm(path: string): string {
  const p = path.trim();
  if (p === '' || p === '/') return '/';
  return `${p.replace(/\/+$/, '')}/`;
}

/** The folders from the root down to `path`, each with its name: [{"全部文件", "/"}, {"a", "/a"}, ...]. */
export function remoteCrumbs(path: string): { name: string; path: string }[] {
  const parts = path.split('/').filter(Boolean);
  return [{ name: '全部文件', path: '/' }, ...parts.map((name, i) => ({ name, path: `/${parts.slice(0, i + 1).join('/')}` }))];
}

const FORBIDDEN = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;

/** The failure text for a new folder's name, or null when it may be used. */
export function newFolderNameProblem(raw: string): string | null {
  const name = raw.trim();
  if (name === '') return '请输入文件夹名称';
  if (name === '.' || name === '..') return '文件夹名称不合法';
  if (FORBIDDEN.some((c) => name.includes(c))) return `文件夹名称不能包含以下字符：${FORBIDDEN.join(' ')}`;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return '文件夹名称不能包含控制字符';
  if (/[ .]$/.test(name)) return '文件夹名称不能以空格或点结尾';
  if ([...name].length > 255) return '文件夹名称过长';
  if (RESERVED.test(name.split('.')[0].toUpperCase())) return '文件夹名称不合法';
  return null;
}

/**
 * The failure text for a new name. It is one path segment under the
 * new-folder rules, so "../x" or "a/b" cannot move the item elsewhere.
 */
export function newNameProblem(raw: string): string | null {
  if (raw.trim() === '') return '请输入新名称';
  return newFolderNameProblem(raw);
}
