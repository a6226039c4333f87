/**
 * The web console's team drive page. Apart from the other console pages so
 * that the Hashids library loads only when this page is opened.
 */
import Hashids from 'hashids';

/** The team drive management page; the team number is encoded as the console does. */
export function teamBoxPath(teamId: number, salt: string): string {
  return `/teams/${new Hashids(salt, 8).encode(teamId)}/box`;
}
