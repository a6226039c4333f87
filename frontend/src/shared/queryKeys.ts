/**
 * Query keys, one factory per view. Every key of a view starts with the
 * view's name and the read's name ([view, read, ...params]); a read in the
 * current scope has the scope in front of that (see useScopedQuery). So a
 * view invalidates or cancels its own reads by name, in every scope, without
 * searching keys for a word.
 */
import type { QueryKey } from '@tanstack/react-query';

/** A read's key without the scope: the view, the read, its parameters. */
export type ReadKey = readonly [view: string, read: string, ...params: unknown[]];

/** How many parts the scope adds in front of a scoped read's key. */
export const SCOPE_KEY_PARTS = 5;

export interface ViewKeys {
  /** The key of the view's read `read` with `params`. */
  read(read: string, ...params: unknown[]): ReadKey;
  /** Matches the view's reads with one of these names (every read when none), scoped or not, in every scope. */
  matches(...reads: string[]): (query: { queryKey: QueryKey }) => boolean;
}

export function viewKeys(view: string): ViewKeys {
  return {
    read: (read, ...params) => [view, read, ...params],
    matches:
      (...reads) =>
      ({ queryKey }) => {
        const at = queryKey[0] === 'scope' ? SCOPE_KEY_PARTS : 0;
        return queryKey[at] === view && (reads.length === 0 || reads.includes(queryKey[at + 1] as string));
      },
  };
}
