/**
 * The terminal emulator behind one terminal pane: @xterm/xterm with the fit,
 * web-links, search and Unicode 11 add-ons, loaded when the first terminal opens.
 */
import type { Emulator } from './session';
import { FONT_FAMILY, searchDecorations, terminalTheme } from './rules';

export interface XtermOptions {
  fontSize: number;
  dark: boolean;
  onData: (text: string) => void;
  /** Asked to open a link from the output; answers whether it was opened. */
  onLink: (url: string) => void;
  onSelection: (has: boolean) => void;
  /** Sees every key first; false keeps it from the shell. */
  onKey: (e: KeyboardEvent) => boolean;
}

export interface XtermHandle extends Emulator {
  /** Fits the emulator to its area; true when it has a size. */
  fit(): boolean;
  setFontSize(size: number): void;
  selection(): string;
  hasSelection(): boolean;
  clear(): void;
  selectAll(): void;
  find(text: string, options: { caseSensitive: boolean; regex: boolean; backwards: boolean }): string;
  clearSearch(): void;
  focusTerminal(): void;
}

export async function createXterm(area: HTMLElement, options: XtermOptions): Promise<XtermHandle> {
  const [{ Terminal }, { FitAddon }, { WebLinksAddon }, { SearchAddon }, { Unicode11Addon }] = await Promise.all([
    import('@xterm/xterm'),
    import('@xterm/addon-fit'),
    import('@xterm/addon-web-links'),
    import('@xterm/addon-search'),
    import('@xterm/addon-unicode11'),
    import('@xterm/xterm/css/xterm.css'),
  ]);
  const term = new Terminal({
    cursorBlink: true,
    scrollback: 5000,
    fontSize: options.fontSize,
    fontFamily: FONT_FAMILY,
    theme: terminalTheme(options.dark),
    allowProposedApi: true,
    disableStdin: true,
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  let results = { index: -1, count: 0 };
  search.onDidChangeResults((r) => (results = { index: r.resultIndex, count: r.resultCount }));
  term.loadAddon(fit);
  term.loadAddon(search);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(
    new WebLinksAddon((event, uri) => {
      event.preventDefault();
      options.onLink(uri);
    }),
  );
  term.open(area);
  term.attachCustomKeyEventHandler((e) => (e.type === 'keydown' ? options.onKey(e) : true));
  term.onData(options.onData);
  term.onSelectionChange(() => options.onSelection(term.hasSelection()));
  const doFit = () => {
    if (area.clientWidth === 0 || area.clientHeight === 0) return false;
    fit.fit();
    return true;
  };
  doFit();
  // Colours follow the page's theme while the terminal lives.
  let dark = options.dark;
  const themeWatch = new MutationObserver(() => {
    const now = document.documentElement.classList.contains('dark');
    if (now === dark) return;
    dark = now;
    term.options.theme = terminalTheme(dark);
  });
  themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    write: (data) => new Promise<void>((resolve) => term.write(data, resolve)),
    setInputEnabled: (enabled) => (term.options.disableStdin = !enabled),
    focus: () => term.focus(),
    focusTerminal: () => term.focus(),
    dispose: () => {
      themeWatch.disconnect();
      term.dispose();
    },
    fit: doFit,
    setFontSize: (size) => (term.options.fontSize = size),
    selection: () => term.getSelection(),
    hasSelection: () => term.hasSelection(),
    clear: () => term.clear(),
    selectAll: () => term.selectAll(),
    find: (text, o) => {
      if (text === '') {
        search.clearDecorations();
        return '';
      }
      if (o.regex) {
        try {
          new RegExp(text);
        } catch {
          return '正则无效';
        }
      }
      const opts = { caseSensitive: o.caseSensitive, regex: o.regex, incremental: !o.backwards, decorations: searchDecorations(dark) };
      const found = o.backwards ? search.findPrevious(text, opts) : search.findNext(text, opts);
      if (!found) return '无结果';
      return results.index >= 0 ? `${results.index + 1}/${results.count}` : String(results.count);
    },
    clearSearch: () => search.clearDecorations(),
  };
}
