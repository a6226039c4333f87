/** The name rules of new folders, renames and import targets. */

const FORBIDDEN = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;

interface Words {
  empty: string;
  invalid: string;
  chars: string;
  control: string;
  ending: string;
  long: string;
}

const wordsFor = (noun: string, empty: string): Words => ({
  empty,
  invalid: `${noun}不合法`,
  chars: `${noun}不能包含以下字符：${FORBIDDEN.join(' ')}`,
  control: `${noun}不能包含控制字符`,
  ending: `${noun}不能以空格或点结尾`,
  long: `${noun}过长`,
});

const FOLDER = wordsFor('文件夹名称', '请输入文件夹名称');
const FILE = wordsFor('文件名', '请输入文件名');

function check(raw: string, words: Words, reservedNames: boolean): string | null {
  const name = raw.trim();
  if (name === '') return words.empty;
  if (name === '.' || name === '..') return words.invalid;
  if (FORBIDDEN.some((c) => name.includes(c))) return words.chars;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return words.control;
  if (/[ .]$/.test(name)) return words.ending;
  if ([...name].length > 255) return words.long;
  if (reservedNames && RESERVED.test(name.split('.')[0].toUpperCase())) return words.invalid;
  return null;
}

/** The failure text for a new folder's name, or null when it may be used. */
export const folderNameProblem = (name: string): string | null => check(name, FOLDER, true);

/** The failure text for an import target's file name, or null. */
export const fileNameProblem = (name: string): string | null => check(name, FILE, false);

/**
 * The failure text for a rename. A new name is one path segment: it follows
 * the new-folder rules, so "../x" or "a/b" cannot move the item elsewhere.
 */
export function renameProblem(name: string): string | null {
  if (name.trim() === '') return '请输入新名称';
  return folderNameProblem(name);
}
