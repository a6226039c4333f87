import { describe, expect, it } from 'vitest';
import { decodeProfile } from './profile';

describe('profile reply', () => {
  it.each([
    { name: 'not an object', reply: 'x', expected: {} },
    { name: 'no user', reply: { user: null, registerableDomains: null }, expected: { user: null, registerableDomains: null } },
    {
      name: 'a user ID given as text is left out, the rest kept',
      reply: { user: { id: '10001', name: '演示', domain: 3 } },
      expected: { user: { name: '演示', domain: 3 } },
    },
    {
      name: 'region numbers that are not numbers are dropped from the list',
      reply: { registerableDomains: [2, '3', null, 5] },
      expected: { registerableDomains: [2, 5] },
    },
    {
      name: 'a team list that is not a list is absent',
      reply: { teamSelectors: { groupId: 1 } },
      expected: {},
    },
    {
      name: 'lines inside a region are checked too',
      reply: {
        domainServicesVolume: [
          { domain: 2, services: { disk: { accessableServices: [{ value: 'https://a', weight: '9' }, 'junk'] } } },
          'junk',
        ],
      },
      expected: { domainServicesVolume: [{ domain: 2, services: { disk: { accessableServices: [{ value: 'https://a' }] } } }] },
    },
    {
      name: 'a team with a text status keeps its other members',
      reply: { teamSelectors: [{ groupId: 7, name: '实验室', teamStatus: 'expired', isOwner: true }] },
      expected: { teamSelectors: [{ groupId: 7, name: '实验室', isOwner: true }] },
    },
  ])('$name', ({ reply, expected }) => {
    expect(decodeProfile(reply)).toEqual(expected);
  });
});
