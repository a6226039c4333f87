import { Plus, X } from 'lucide-react';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { toast } from 'sonner';
import { InstanceService } from '../../../bindings';
import { openWebLink } from '../../../runtime/shell';
import { Button, ContextMenu, ContextMenuItem, ContextMenuSeparator, ContextSubMenu, Dialog } from '../../../ui';
import type { InstanceRecord } from '../record';
import { isWebLink } from '../record';
import { createXterm, type XtermHandle } from './xterm';
import { clampFontSize, clipboardKey, DEFAULT_FONT_SIZE } from './rules';
import { TerminalSession, type TerminalApi } from './session';
import s from '../instances.module.css';

const MAX_TERMINALS = 6;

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
class PaneController {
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

function TerminalPane({ nodeId, shown }: { nodeId: number; shown: boolean }) {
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
  return (
    <div className={s.terminalPane}>
      <div className={s.terminalStatus}>
        <span role="status" data-state={view.state}>
          {view.message}
        </span>
        {view.pending && <Button onClick={() => session.reconnectNow()}>立即重连</Button>}
        {(view.state === 'closed' || view.state === 'error') && !view.pending && !view.trust && (
          <Button onClick={() => session.manualReconnect()}>重新连接</Button>
        )}
        <span className={s.spacer} />
        <Button disabled={!hasSelection} onClick={copySelection}>
          复制选中内容
        </Button>
        <Button disabled={!connected} onClick={() => void paste()}>
          粘贴
        </Button>
        <Button disabled={!connected} onClick={openFind}>
          查找
        </Button>
        <Button onClick={() => pane.handle?.clear()}>清屏</Button>
        <Button aria-label="增大字号" onClick={() => setFontSize(clampFontSize(fontSize + 1))}>
          A+
        </Button>
        <Button aria-label="减小字号" onClick={() => setFontSize(clampFontSize(fontSize - 1))}>
          A-
        </Button>
      </div>
      {find.open && (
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
      )}
      <ContextMenu
        menu={
          <>
            <ContextMenuItem disabled={!hasSelection} onSelect={copySelection}>
              复制
            </ContextMenuItem>
            <ContextMenuItem disabled={!connected} onSelect={() => void paste()}>
              粘贴
            </ContextMenuItem>
            <ContextMenuItem onSelect={() => pane.handle?.selectAll()}>全选</ContextMenuItem>
            <ContextMenuSeparator />
            <ContextMenuItem disabled={!connected} onSelect={openFind}>
              查找…
            </ContextMenuItem>
            <ContextMenuItem onSelect={() => pane.handle?.clear()}>清屏</ContextMenuItem>
            <ContextMenuSeparator />
            <ContextSubMenu label="字号">
              <ContextMenuItem onSelect={() => setFontSize(clampFontSize(fontSize + 1))}>增大</ContextMenuItem>
              <ContextMenuItem onSelect={() => setFontSize(clampFontSize(fontSize - 1))}>减小</ContextMenuItem>
              <ContextMenuItem onSelect={() => setFontSize(DEFAULT_FONT_SIZE)}>重置</ContextMenuItem>
            </ContextSubMenu>
          </>
        }
      >
        <div ref={areaRef} className={s.terminalArea} />
      </ContextMenu>
      <Dialog
        open={view.trust !== null && shown}
        onClose={() => session.answerTrust(false)}
        title="信任此实例的 SSH 主机密钥？"
        description="「设置 → 实例终端」已关闭自动信任主机密钥。请核对地址和指纹，确认后会保存在本地。"
        size="medium"
        body={
          <dl className={s.rows}>
            <div>
              <dt>地址</dt>
              <dd>{view.trust?.address}</dd>
            </div>
            <div>
              <dt>指纹</dt>
              <dd className={s.mono}>{view.trust?.fingerprint}</dd>
            </div>
          </dl>
        }
      >
        <Button onClick={() => session.answerTrust(false)}>取消</Button>
        <Button variant="primary" onClick={() => session.answerTrust(true)}>
          信任并连接
        </Button>
      </Dialog>
    </div>
  );
}

/** The terminal tab: up to six terminals, hidden ones keeping their sessions. */
export default function TerminalTab({ record, shown }: { record: InstanceRecord; shown: boolean }) {
  const [terminals, setTerminals] = useState<number[]>([1]);
  const [active, setActive] = useState(1);
  const [next, setNext] = useState(2);

  const add = () => {
    setTerminals([...terminals, next]);
    setActive(next);
    setNext(next + 1);
  };
  const close = (n: number) => {
    const index = terminals.indexOf(n);
    const rest = terminals.filter((t) => t !== n);
    setTerminals(rest);
    if (active === n && rest.length > 0) setActive(rest[Math.min(index, rest.length - 1)]);
  };

  return (
    <div className={s.terminalTab}>
      <div className={s.terminalTabs} role="tablist" aria-label="终端">
        {terminals.map((n) => (
          <span key={n} className={s.terminalTabItem} data-active={active === n || undefined}>
            <button type="button" role="tab" aria-selected={active === n} onClick={() => setActive(n)}>
              {`终端 ${n}`}
            </button>
            <button type="button" aria-label={`关闭终端 ${n}`} className={s.iconButton} onClick={() => close(n)}>
              <X size={12} aria-hidden />
            </button>
          </span>
        ))}
        <Button aria-label="新建终端" disabled={!record.canConnect || terminals.length >= MAX_TERMINALS} onClick={add}>
          <Plus size={14} aria-hidden />
        </Button>
        <span className={s.spacer} />
        <span className={s.sub}>切换页面保持连接</span>
      </div>
      {terminals.length === 0 && <p className={s.note}>点击 + 打开远程终端</p>}
      {terminals.map((n) => (
        <div key={n} hidden={active !== n} className={s.terminalHost}>
          <TerminalPane nodeId={record.id} shown={shown && active === n} />
        </div>
      ))}
    </div>
  );
}
