import { describe, expect, it } from 'vitest';
import { joinRemote, newFolderNameProblem, newNameProblem, remoteCrumbs, remoteFolderForm } from './remoteNames';

describe('remote names', () => {
  it.each([
    ['blank', '  ', '请输入文件夹名称'],
    ['dot dot', '..', '文件夹名称不合法'],
    ['colon', 'a:b', '文件夹名称不能包含以下字符：\\ / : * ? " < > |'],
    ['control', 'a\u0007b', '文件夹名称不能包含控制字符'],
    ['trailing dot', 'a.', '文件夹名称不能以空格或点结尾'],
    ['reserved device', 'nul.txt', '文件夹名称不合法'],
    ['too long', 'x'.repeat(256), '文件夹名称过长'],
    ['not reserved', 'con1', null],
  ])('a new folder named %s', (_case, name, expected) => {
    expect(newFolderNameProblem(name)).toBe(expected);
  });

  it.each([
    ['blank', ' ', '请输入新名称'],
    ['a climb out of the folder', '../x', '文件夹名称不能包含以下字符：\\ / : * ? " < > |'],
    ['a plain name', 'report.csv', null],
  ])('a new name that is %s', (_case, name, expected) => {
    expect(newNameProblem(name)).toBe(expected);
  });

  it('joins, folds and splits paths', () => {
    expect(joinRemote('/', 'a')).toBe('/a');
    expect(joinRemote('/a/', '/b')).toBe('/a/b');
    expect(remoteFolderForm('/a/b//')).toBe('/a/b/');
    expect(remoteFolderForm(' ')).toBe('/');
    expect(remoteCrumbs('/a/b').map((c) => c.path)).toEqual(['/', '/a', '/a/b']);
  });
});
