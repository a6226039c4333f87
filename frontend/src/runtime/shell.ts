/**
 * The window operations the page asks of the shell on the runtime endpoint:
 * opening a link in the system browser (http and https only) and quitting
 * the application after the user confirmed it.
 */

async function postRuntime(op: string, body: unknown): Promise<Response> {
  return fetch(`/__runtime/${op}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
    cache: 'no-store',
  });
}

/**
 * Opens a web link in the system browser. A failure is swallowed without a
 * trace: links may carry the login token and must not reach any log.
 */
export function openInSystemBrowser(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return;
  postRuntime('open-url', { url: parsed.href }).catch(() => undefined);
}

/**
 * Opens a web link in the system browser and says whether the shell took it:
 * false for a link that is not http or https, or that the shell refused.
 * Like `openInSystemBrowser`, it leaves no trace of the link anywhere.
 */
export async function openWebLink(url: string): Promise<boolean> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return false;
  try {
    return (await postRuntime('open-url', { url: parsed.href })).ok;
  } catch {
    return false;
  }
}

/** Ends the application whatever the window's closing hook would answer. */
export function quitApplication(): void {
  postRuntime('quit', {}).catch(() => undefined);
}
