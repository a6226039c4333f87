import { Plus, X } from 'lucide-react';
import { useState } from 'react';
import { Button, ContextMenu, ContextMenuItem, ContextMenuSeparator, ContextSubMenu, Dialog } from '../../../ui';
import type { InstanceRecord } from '../record';
import { clampFontSize, DEFAULT_FONT_SIZE } from './rules';
import { TerminalFindBar } from './TerminalFindBar';
import { useTerminalPane } from './useTerminalPane';
import s from '../instances.module.css';

export { openTerminalLink } from './PaneController';

const MAX_TERMINALS = 6;

function TerminalPane({ nodeId, shown }: { nodeId: number; shown: boolean }) {
  const terminal = useTerminalPane(nodeId, shown);
  const { pane, session, fontSize, setFontSize, hasSelection, find, view, copySelection, paste, areaRef, connected, openFind } = terminal;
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
      {find.open && <TerminalFindBar terminal={terminal} />}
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
