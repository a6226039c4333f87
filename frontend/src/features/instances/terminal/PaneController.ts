/** One terminal pane's state kept outside React: its session over the instance's terminal calls, its emulator, the clipboard keys and links. */
import { toast } from '../../../lib/notify';
import { InstanceService } from '../../../bindings';
import { openWebLink } from '../../../runtime/shell';
import { isWebLink } from '../record';
import { createXterm, type XtermHandle } from './xterm';
import { clipboardKey, DEFAULT_FONT_SIZE } from './rules';
import { TerminalSession, type TerminalApi } from './session';

const api = (nodeId: number): TerminalApi => ({
  open: (cols, rows, fp) => InstanceService.OpenTerminal(nodeId, cols, rows, fp),
  read: (id) => InstanceService.ReadTerminal(id),
  write: (id, text) => InstanceService.WriteTerminal(id, text),
  resize: (id, c, r) => InstanceService.ResizeTerminal(id, c, r),
  close: (id) => InstanceService.CloseTerminal(id),
});

const realClock = {
  now: () => Date.now(),
  setTimeout: (fn: () => void, ms: number) => window.setTimeout(fn, ms),
  clearTimeout: (h: unknown) => window.clearTimeout(h as number),
};

const isMac = () => /Mac/.test(navigator.platform);

/** Opens a link from terminal output in the system browser, only for http and https; says so when that fails. */
export async function openTerminalLink(url: string): Promise<boolean> {
  const opened = isWebLink(url) && (await openWebLink(url));
  if (!opened) toast.error('无法打开链接');
  return opened;
}

/** What one pane keeps outside React: its session, its emulator and the key handling. */
export class PaneController {
  readonly session: TerminalSession;
  handle: XtermHandle | null = null;
  private area: HTMLElement | null = null;
  private shown = false;
  /** The font size chosen in this pane; a reconnect's new emulator keeps it. */
  private fontSize = DEFAULT_FONT_SIZE;
  private onSelection: (has: boolean) => void = () => undefined;
  private onFind: () => void = () => undefined;

  constructor(nodeId: number) {
    this.session = new TerminalSession(api(nodeId), () => this.createEmulator(), realClock, () => this.shown);
  }

  attach(area: HTMLElement | null) {
    this.area = area;
  }

  observe(observer: ResizeObserver) {
    if (this.area) observer.observe(this.area);
  }

  setShown(shown: boolean) {
    this.shown = shown;
  }

  bind(onSelection: (has: boolean) => void, onFind: () => void) {
    this.onSelection = onSelection;
    this.onFind = onFind;
  }

  private async createEmulator() {
    this.handle?.dispose();
    this.handle = null;
    if (!this.area) throw new Error('终端区域不可用');
    this.handle = await createXterm(this.area, {
      fontSize: this.fontSize,
      dark: document.documentElement.classList.contains('dark'),
      onData: (text) => void this.session.input(text),
      onLink: (url) => void openTerminalLink(url),
      onSelection: (has) => this.onSelection(has),
      onKey: (e) => this.onKey(e),
    });
    return this.handle;
  }

  copySelection() {
    const text = this.handle?.selection() ?? '';
    if (text) void navigator.clipboard.writeText(text).catch(() => undefined);
  }

  async paste() {
    let text = '';
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = '';
    }
    if (text) await this.session.input(text);
  }

  private onKey(e: KeyboardEvent): boolean {
    const key = clipboardKey(e, isMac(), this.handle?.hasSelection() ?? false);
    if (key === 'copy') this.copySelection();
    else if (key === 'paste') void this.paste();
    else if (key === 'find') this.onFind();
    else return true;
    e.preventDefault();
    return false;
  }

  setFontSize(size: number) {
    this.fontSize = size;
    this.handle?.setFontSize(size);
  }

  fitAndResize() {
    if (this.handle?.fit()) this.session.resize();
  }
}
