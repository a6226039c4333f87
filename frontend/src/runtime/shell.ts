/**
 * The two window operations the page asks of the shell without a bound
 * method: opening a link in the system browser (the shell sends any
 * navigation away from the app origin there, and only for http and https),
 * and quitting after the user confirmed it.
 */

export function openInSystemBrowser(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return;
  window.open(parsed.href, '_blank', 'noopener,noreferrer');
}

export function quitApplication(): void {
  window.close();
}
