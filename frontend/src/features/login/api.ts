/** The login page's calls. */
import { AuthService } from '../../bindings';
import { CallError } from '../../runtime/transport';

/** Signs in; a refusal without an error text fails like any other failure. */
export async function login(identifier: string, password: string): Promise<void> {
  const ok = await AuthService.Login(identifier, password);
  if (!ok) throw new CallError('');
}
