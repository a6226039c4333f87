import { describe, expect, it } from 'vitest';
import { pageTitle } from './routes';

describe('header titles', () => {
  it.each([
    ['/instances', '我的实例'],
    ['/instances/12/terminal', '我的实例'],
    ['/instances-old', '偏好设置'],
    ['/files', '我的文件'],
    ['/billing', '账单明细'],
    ['/setting', '偏好设置'],
  ])('%s', (path, title) => {
    expect(pageTitle(path)[0]).toBe(title);
  });
});
