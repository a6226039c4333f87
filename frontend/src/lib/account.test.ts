import { describe, expect, it } from 'vitest';
import { accountName, avatarNumber } from './account';

describe('account menu', () => {
  it.each([
    ['id 7', 7, 8],
    ['id 10', 10, 1],
    ['id 19', 19, 10],
    ['negative id', -23, 4],
    ['fraction', 15.9, 6],
    ['no id', undefined, null],
    ['id 0 counts as none', 0, null],
  ])('avatar of %s', (_name, id, expected) => {
    expect(avatarNumber(id)).toBe(expected);
  });

  it.each([
    ['name', { name: ' Ann ', mobile: '138' }, 'Ann'],
    ['mobile without name', { name: '  ', mobile: '13800000000' }, '13800000000'],
    ['neither', {}, '用户'],
    ['no user', null, '用户'],
  ])('name shown: %s', (_name, user, expected) => {
    expect(accountName(user)).toBe(expected);
  });
});
