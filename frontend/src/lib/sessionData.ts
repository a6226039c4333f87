/**
 * What the page holds for the signed-in user (the transfer lists, the wallet
 * summary, the cached server reads): each holder registers how it is emptied
 * when its module loads, and the session empties them all at login and
 * logout. A holder whose module never loaded holds nothing, so the login page
 * need not load the frame's stores to clear them.
 */
const clearers = new Set<() => void>();

/** Registers a holder's clearing; runs at every login and logout from now on. */
export function clearedWithSession(clear: () => void): void {
  clearers.add(clear);
}

/** Empties every registered holder. */
export function clearSessionData(): void {
  for (const clear of clearers) clear();
}
