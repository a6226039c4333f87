import { describe, expect, it } from 'vitest';
import { viewKeys } from './queryKeys';
import { scopeKey } from './scopedQuery';

const team = scopeKey({ scopeType: 'team', teamId: 7, domain: 3, line: 'https://l' });
const instance = scopeKey({ scopeType: 'instance', teamId: null, domain: 3, line: '' });

describe('view query keys', () => {
  const instances = viewKeys('instances');
  it.each([
    { name: 'a list in a team scope', key: [...team, ...instances.read('list', 1, '', '')], reads: ['list'], match: true },
    { name: 'a list without a scope', key: instances.read('list', 2), reads: ['list'], match: true },
    { name: 'a detail asked for among lists and details', key: [...team, ...instances.read('detail', 9)], reads: ['list', 'detail'], match: true },
    { name: 'a detail when only lists are asked for', key: [...team, ...instances.read('detail', 9)], reads: ['list'], match: false },
    { name: 'any read of the view', key: instances.read('charts', 'n1', 'gpu'), reads: [], match: true },
    // The instance scope's own name in the key is no read of the instances view.
    { name: "another view's read in the instance scope", key: [...instance, ...viewKeys('files').read('list', '/', true)], reads: [], match: false },
    { name: "another view's read named like the view", key: ['files', 'instances'], reads: [], match: false },
  ])('$name: $match', ({ key, reads, match }) => {
    expect(instances.matches(...reads)({ queryKey: key })).toBe(match);
  });
});
