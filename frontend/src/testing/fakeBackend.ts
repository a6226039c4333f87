/**
 * An in-memory back end for store and component tests: answers bound calls by
 * method name. Front-end log entries are kept apart in `logs` (answered
 * unless a test gives its own handler), so call lists show only the calls
 * under test.
 */
import { boundMethods } from '../bindings';
import { CallError, setTransport, type CallOptions } from '../runtime/transport';

type Handler = (args: unknown[], options?: CallOptions) => unknown | Promise<unknown>;

const LOG = 'logging.LogService.Log';

export function fakeBackend(handlers: Record<string, Handler>) {
  const calls: Array<[string, unknown[]]> = [];
  const logs: unknown[][] = [];
  const byId = new Map(boundMethods.map((m) => [m.id, `${m.pkg}.${m.type}.${m.method}`]));
  setTransport(async (methodId, args, options) => {
    const name = byId.get(methodId) ?? `#${methodId}`;
    const handler = handlers[name];
    if (name === LOG && !handler) {
      logs.push(args);
      return null;
    }
    calls.push([name, args]);
    if (!handler) throw new CallError(`no handler for ${name}`);
    try {
      return await handler(args, options);
    } catch (err) {
      throw err instanceof CallError ? err : new CallError(String(err instanceof Error ? err.message : err));
    }
  });
  return { calls, logs, names: () => calls.map((c) => c[0]) };
}
