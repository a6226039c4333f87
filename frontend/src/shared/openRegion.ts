/**
 * Opening a region the user has not opened yet, as every view that offers it
 * does: the account registers the region (a failure is shown with the view's
 * own rule), then the profile is read again so the region shows as opened.
 */
import { AuthService } from '../bindings';
import { runAction, type ActionOptions } from '../lib/action';
import { useSession } from '../stores/session';

/**
 * "failed": not opened, and the user was told why.
 * "stale": opened, but the profile could not be read again (the session ended).
 * "opened": opened, and the session's profile shows it.
 */
export type RegionOpening = 'failed' | 'stale' | 'opened';

export async function openUserRegion(domain: number, failure: ActionOptions): Promise<RegionOpening> {
  const registered = await runAction(failure, () => AuthService.RegisterUserDomain(domain));
  if (!registered.ok) return 'failed';
  return (await useSession.getState().refresh()) ? 'opened' : 'stale';
}
