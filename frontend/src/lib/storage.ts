/**
 * The web view's local storage, the only state the page keeps itself. Every
 * access is guarded: unavailable storage or a failing call reads as no value.
 */

export const STORAGE_KEYS = {
  rememberedIdentifier: 'zentora:remembered-identifier',
  teamSubvolume: (teamId: number) => `zentora:team-subvolume:${teamId}`,
  theme: 'theme',
  offlineAlert: 'offline-alert',
  thirdPartyAlert: 'third-party-alert',
} as const;

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readLocal(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Full or unavailable storage: the value is simply not kept.
  }
}

export function removeLocal(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // Ignored as above.
  }
}
