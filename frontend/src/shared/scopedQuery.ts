/**
 * Reads in the current scope. Every key of a read that depends on where the
 * user works starts with the current scope (scope type, team or course,
 * region, line), so switching scope never shows another scope's data; the
 * query's abort signal goes to the bound call, which cancels it in the back
 * end. Only views use it, so it and the query observer load with them.
 */
import { useQuery, type QueryKey } from '@tanstack/react-query';
import type { CallOptions } from '../runtime/transport';
import type { ReadKey } from './queryKeys';
import { useSelection } from '../stores/selection';

export interface Scope {
  scopeType: string;
  teamId: number | null;
  domain: number | null;
  line: string;
}

/** The key prefix of everything read in a scope. */
export const scopeKey = (scope: Scope): QueryKey => ['scope', scope.scopeType, scope.teamId ?? 0, scope.domain ?? 0, scope.line];

/** The current scope, as the header chose it. */
export function useScope(): Scope {
  const scopeType = useSelection((s) => s.scopeType);
  const teamId = useSelection((s) => s.teamId);
  const domain = useSelection((s) => s.domain);
  const line = useSelection((s) => s.line);
  return { scopeType, teamId, domain, line };
}

/** A bound call as a query function: the query's signal cancels the call. */
export type ScopedRead<T> = (scope: Scope, options: CallOptions) => Promise<T>;

/**
 * Reads `key` (from the view's key factory) in the current scope. Disabled
 * until a region is chosen, since no scoped call can run without one.
 */
export function useScopedQuery<T>(key: ReadKey, read: ScopedRead<T>, enabled = true) {
  const scope = useScope();
  return useQuery({
    queryKey: [...scopeKey(scope), ...key],
    queryFn: ({ signal }) => read(scope, { signal }),
    enabled: enabled && scope.domain !== null,
  });
}
