import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { EVENT_NAMES } from '../runtime/events';
import { eventDecoders } from './events';
import { boundMethods } from './index';

interface RegistryEntry {
  name: string;
  id: number;
  arity: number;
}

interface Listing {
  methods: RegistryEntry[];
  events?: Array<{ name: string; payload: string }>;
}

/** The back end's registry, from `quorrel --list-methods` or a saved copy of its output. */
function backEndListing(): Listing | null {
  const file = process.env.QUORREL_METHOD_LIST;
  const bin = process.env.QUORREL_BIN;
  let text: string;
  if (file) text = readFileSync(file, 'utf8');
  else if (bin) text = execFileSync(bin, ['--list-methods'], { encoding: 'utf8', timeout: 30_000 });
  else if (process.env.CI === 'true') throw new Error('QUORREL_BIN or QUORREL_METHOD_LIST is required in CI');
  else return null;
  return JSON.parse(text) as Listing;
}

const serviceOf = (name: string) => name.replace(/^zentora\/services\//, '').replace(/\.[^.]+$/, '');

// Methods of services the back end binds only in part so far: the cloud file
// service's imports arrive with their own work.
// Remove a name here once the back end binds it.
const pendingMethods = new Set<string>([]);

describe('bound method table', () => {
  it('has one entry per name and no two names sharing an ID', () => {
    const names = new Set(boundMethods.map((m) => m.name));
    const ids = new Set(boundMethods.map((m) => m.id));
    expect(names.size).toBe(boundMethods.length);
    expect(ids.size).toBe(boundMethods.length);
  });

  it('covers the 13 services, all 17 settings operations and all six update operations', () => {
    const services = new Set(boundMethods.map((m) => `${m.pkg}.${m.type}`));
    expect(services.size).toBe(13);
    expect(boundMethods.filter((m) => m.pkg === 'setting')).toHaveLength(17);
    expect(boundMethods.filter((m) => m.pkg === 'update')).toHaveLength(6);
  });

  const listing = backEndListing();
  const registry = listing?.methods ?? null;

  it.runIf(registry !== null)('knows every method the back end registers, with its ID and argument count', () => {
    const ours = new Map(boundMethods.map((m) => [m.name, m]));
    const mismatches = registry!
      .map((r) => ({ r, m: ours.get(r.name) }))
      .filter(({ r, m }) => !m || m.id !== r.id || m.arity !== r.arity)
      .map(({ r, m }) => `${r.name}: back end id ${r.id} arity ${r.arity}, front end ${m ? `id ${m.id} arity ${m.arity}` : 'none'}`);
    expect(mismatches).toEqual([]);
  });

  it.runIf(registry !== null)('binds nothing the back end lacks, for every service the back end registers', () => {
    // Services still to be built are left out until the back end binds them.
    const registered = new Set(registry!.map((r) => r.name));
    const services = new Set(registry!.map((r) => serviceOf(r.name)));
    const missing = boundMethods
      .filter((m) => services.has(`${m.pkg}.${m.type}`) && !registered.has(m.name) && !pendingMethods.has(m.name))
      .map((m) => m.name);
    expect(missing).toEqual([]);
    if (services.size < 13) {
      const unbound = [...new Set(boundMethods.map((m) => `${m.pkg}.${m.type}`))].filter((s) => !services.has(s));
      console.info(`services not bound by the back end yet: ${unbound.join(', ')}`);
    }
  });
});

describe('event names', () => {
  const listing = backEndListing();

  it('every event the page listens to has one decoder', () => {
    expect(Object.keys(eventDecoders).sort()).toEqual([...EVENT_NAMES].sort());
  });

  it.runIf(listing !== null)('are exactly the events the back end lists', () => {
    const sent = (listing!.events ?? []).map((e) => e.name).sort();
    expect([...EVENT_NAMES].sort()).toEqual(sent);
  });
});
