/** An in-memory back end for store tests: answers bound calls by method name. */
import { boundMethods } from '../bindings';
import { CallError, setTransport } from '../runtime/transport';

type Handler = (args: unknown[]) => unknown | Promise<unknown>;

export function fakeBackend(handlers: Record<string, Handler>) {
  const calls: Array<[string, unknown[]]> = [];
  const byId = new Map(boundMethods.map((m) => [m.id, `${m.pkg}.${m.type}.${m.method}`]));
  setTransport(async (methodId, args) => {
    const name = byId.get(methodId) ?? `#${methodId}`;
    calls.push([name, args]);
    const handler = handlers[name];
    if (!handler) throw new CallError(`no handler for ${name}`);
    try {
      return await handler(args);
    } catch (err) {
      throw err instanceof CallError ? err : new CallError(String(err instanceof Error ? err.message : err));
    }
  });
  return { calls, names: () => calls.map((c) => c[0]) };
}
