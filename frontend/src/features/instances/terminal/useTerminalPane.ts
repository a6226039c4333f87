/** A terminal pane's state and actions: its controller, font size, selection, find bar and connection view, tied to the pane being shown. */
import { useEffect, useState, useSyncExternalStore } from 'react';
import { DEFAULT_FONT_SIZE } from './rules';
import { PaneController } from './PaneController';

export function useTerminalPane(nodeId: number, shown: boolean) {
  const [pane] = useState(() => new PaneController(nodeId));
  const session = pane.session;
  const [fontSize, setFontSize] = useState(DEFAULT_FONT_SIZE);
  const [hasSelection, setHasSelection] = useState(false);
  const [find, setFind] = useState<{ open: boolean; text: string; caseSensitive: boolean; regex: boolean; result: string }>({
    open: false,
    text: '',
    caseSensitive: false,
    regex: false,
    result: '',
  });
  const view = useSyncExternalStore(
    (fn) => session.subscribe(fn),
    session.snapshot,
    session.snapshot,
  );
  const copySelection = () => pane.copySelection();
  const paste = () => pane.paste();

  useEffect(() => {
    pane.bind(setHasSelection, () => setFind((f) => ({ ...f, open: true })));
  }, [pane]);

  const areaRef = (el: HTMLDivElement | null) => pane.attach(el);

  useEffect(() => {
    void session.connect();
    const observer = new ResizeObserver(() => pane.fitAndResize());
    pane.observe(observer);
    return () => {
      observer.disconnect();
      void session.end();
    };
  }, [pane, session]);

  useEffect(() => {
    pane.setShown(shown);
    if (!shown) return;
    const frame = requestAnimationFrame(() => pane.fitAndResize());
    return () => cancelAnimationFrame(frame);
  }, [shown, pane]);

  useEffect(() => {
    pane.setFontSize(fontSize);
    pane.fitAndResize();
  }, [fontSize, pane]);

  const search = (backwards = false, next = find) => {
    const result = pane.handle ? pane.handle.find(next.text, { caseSensitive: next.caseSensitive, regex: next.regex, backwards }) : '';
    setFind({ ...next, result });
  };

  const connected = view.state === 'connected';
  const openFind = () => setFind((f) => ({ ...f, open: true }));

  return { pane, session, fontSize, setFontSize, hasSelection, find, setFind, view, copySelection, paste, areaRef, search, connected, openFind };
}

export type TerminalPaneState = ReturnType<typeof useTerminalPane>;
