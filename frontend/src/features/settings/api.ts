/**
 * The settings view's calls beyond the preferences state: the tool server,
 * log export and feedback. Replies are decoded in the bindings.
 */
import { FeedbackService, LogService, McpService } from '../../bindings';
import type { McpStatus, Screenshot } from '../../bindings/types';

export type { McpStatus, Screenshot };

export const mcpApi = {
  status: () => McpService.GetStatus(),
  setEnabled: (on: boolean) => McpService.SetEnabled(on),
  setAllowWrite: (on: boolean) => McpService.SetAllowWrite(on),
  /** A new access token: the old one and its sessions stop working. */
  renewToken: () => McpService.RenewAccessToken(),
};

export const logsApi = {
  exportLogs: () => LogService.ExportLogs(),
  reveal: (path: string) => LogService.OpenLogExport(path),
};

export const feedbackApi = {
  /** The native picker; the chosen paths (empty when cancelled). */
  pick: () => FeedbackService.SelectScreenshots(),
  load: (path: string) => FeedbackService.LoadScreenshot(path),
  submit: (description: string, includeLogs: boolean, screenshots: Screenshot[]) =>
    FeedbackService.Submit({ description, includeLogs, screenshots }),
};

/** Writes a text to the clipboard; the page's own clipboard, else a hidden text area's copy. */
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Not allowed here (an insecure origin, no focus): the copy command below.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}
