/** Opening pages of the web console in the system browser. */
import { AuthService } from '../bindings';
import { buildSettings } from '../config';
import { frontendLog } from '../lib/log';
import { consolePageUrl, normalizeConsolePath } from '../lib/webconsole';
import { openInSystemBrowser } from '../runtime/shell';
import { useSelection } from '../stores/selection';

/**
 * Opens a console page with the source tag, the login token and the selected
 * region. The URL exists only here: it is never logged or kept.
 */
export async function openConsolePage(path: string): Promise<void> {
  let token = '';
  try {
    token = await AuthService.GetLoginToken();
  } catch {
    token = '';
  }
  const selection = useSelection.getState();
  const domain = selection.hasSelection ? selection.domain : null;
  try {
    openInSystemBrowser(
      consolePageUrl(buildSettings.consoleBaseUrl, path, { from: buildSettings.consoleFrom, token, domain }),
    );
  } catch (err) {
    frontendLog('warn', 'web_console_open_failed', {
      path: normalizeConsolePath(path),
      error: err instanceof Error ? err.name : 'error',
    });
  }
}
