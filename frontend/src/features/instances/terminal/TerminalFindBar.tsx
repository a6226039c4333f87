/** The terminal pane's find bar: the text, case and pattern switches, the result and stepping through it. */
import { X } from 'lucide-react';
import { Button } from '../../../ui';
import type { TerminalPaneState } from './useTerminalPane';
import s from '../instances.module.css';

export function TerminalFindBar({ terminal }: { terminal: TerminalPaneState }) {
  const { pane, find, setFind, search } = terminal;
  return (
    <div className={s.findBar}>
      <input
        className={s.input}
        aria-label="在终端中查找"
        placeholder="在终端中查找"
        // eslint-disable-next-line jsx-a11y/no-autofocus -- the find bar exists to type into
        autoFocus
        value={find.text}
        onChange={(e) => search(false, { ...find, text: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === 'Enter') search(e.shiftKey);
          if (e.key === 'Escape') {
            pane.handle?.clearSearch();
            setFind({ ...find, open: false, result: '' });
            pane.handle?.focusTerminal();
          }
        }}
      />
      <Button aria-label="区分大小写" aria-pressed={find.caseSensitive} onClick={() => search(false, { ...find, caseSensitive: !find.caseSensitive })}>
        Aa
      </Button>
      <Button aria-label="使用正则表达式" aria-pressed={find.regex} onClick={() => search(false, { ...find, regex: !find.regex })}>
        .*
      </Button>
      <span className={s.sub}>{find.result}</span>
      <Button aria-label="上一个结果" onClick={() => search(true)}>
        ↑
      </Button>
      <Button aria-label="下一个结果" onClick={() => search(false)}>
        ↓
      </Button>
      <Button
        aria-label="关闭查找"
        onClick={() => {
          pane.handle?.clearSearch();
          setFind({ ...find, open: false, result: '' });
          pane.handle?.focusTerminal();
        }}
      >
        <X size={14} aria-hidden />
      </Button>
    </div>
  );
}
