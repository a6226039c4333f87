import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { toast } from '../../lib/notify';
import { logFailure, reportFailure } from '../../lib/action';
import { Button, Switch } from '../../ui';
import { copyText, mcpApi, type McpStatus } from './api';
import { installPrompt, maskToken, toolCountText } from './rules';
import s from './settings.module.css';
import { settingsKeys } from './keys';

async function copy(label: string, value: string): Promise<void> {
  try {
    await copyText(value);
    toast.success(`${label}已复制到剪贴板`);
  } catch (err) {
    logFailure('settings.mcp.copy', err);
    toast.error('复制失败');
  }
}

const MCP_STATUS_KEY = settingsKeys.mcpStatus();

/** The local tool server: its switches, its address and the ways to register it with an AI client. */
export function McpPanel() {
  const client = useQueryClient();
  const query = useQuery({ queryKey: MCP_STATUS_KEY, queryFn: () => mcpApi.status(), staleTime: 0 });
  const status = query.data ?? null;
  const setStatus = (next: McpStatus) => client.setQueryData(MCP_STATUS_KEY, next);
  const [busy, setBusy] = useState(false);
  const [tab, setTab] = useState<'auto' | 'manual'>('auto');

  useEffect(() => {
    if (query.isError) reportFailure({ name: 'settings.mcp.status', fallback: '读取 AI 助手状态失败' }, query.error);
  }, [query.isError, query.error]);

  const read = async (announce: boolean) => {
    const r = await query.refetch();
    if (announce && r.isSuccess) toast.success('已刷新 AI 助手状态');
  };

  const change = async (name: string, call: () => Promise<McpStatus>, done: string, fallback: string) => {
    setBusy(true);
    try {
      setStatus(await call());
      toast.success(done);
    } catch (err) {
      reportFailure({ name, fallback, showText: true }, err);
      await read(false);
    } finally {
      setBusy(false);
    }
  };
  const setEnabled = (on: boolean) =>
    change('settings.mcp.enabled', () => mcpApi.setEnabled(on), on ? 'AI 助手已开启' : 'AI 助手已关闭', 'AI 助手设置保存失败');
  const setAllowWrite = (on: boolean) =>
    change(
      'settings.mcp.write',
      () => mcpApi.setAllowWrite(on),
      on ? '已允许 AI 助手修改数据' : 'AI 助手已回到只读模式',
      '权限设置保存失败',
    );
  const renewToken = () =>
    change('settings.mcp.token', () => mcpApi.renewToken(), '访问令牌已重置，旧令牌已失效', '重置访问令牌失败');

  const locked = busy || status === null;
  const running = status?.running === true;
  const prompt = status ? installPrompt(status) : '';
  const count = status ? toolCountText(status) : '';

  return (
    <section className={s.section} aria-labelledby="settings-mcp">
      <header className={s.sectionHeader}>
        <h2 id="settings-mcp">AI 助手（MCP）</h2>
        <p>让 AI 客户端直接使用客户端的实例、网盘与传输能力</p>
      </header>
      <div className={s.row}>
        <div className={s.rowText}>
          <span className={s.rowTitle}>本地 MCP 服务</span>
          <span className={s.rowHint}>
            {running
              ? `运行中 · ${status?.transport || 'streamable-http'}`
              : status !== null
                ? '未运行'
                : query.isError
                  ? '状态读取失败'
                  : '正在读取状态…'}
          </span>
        </div>
        <div className={s.rowControl}>
          {status === null && query.isError && (
            <Button disabled={query.isFetching} onClick={() => void read(true)}>
              重试
            </Button>
          )}
          <Switch label="本地 MCP 服务" checked={running} disabled={locked} onChange={(on) => void setEnabled(on)} />
        </div>
      </div>
      {status !== null && !running && (
        <div className={s.notice}>
          <span>本地 MCP 服务未运行，开启后 AI 客户端才能连接到客户端。</span>
          <Button variant="primary" disabled={locked} onClick={() => void setEnabled(true)}>
            开启
          </Button>
        </div>
      )}
      {status?.error && (
        <div className={s.errorBox} role="alert">
          <span>{status.error}</span>
          <Button disabled={busy} onClick={() => void read(true)}>
            重试
          </Button>
        </div>
      )}
      {running && status && (
        <>
          <div className={s.row}>
            <div className={s.rowText}>
              <span className={s.rowTitle}>允许 AI 助手修改数据</span>
              <span className={s.rowHint}>{count || '关闭时 AI 助手只能读取数据'}</span>
            </div>
            <Switch label="允许 AI 助手修改数据" checked={status.allowWrite} disabled={locked} onChange={(on) => void setAllowWrite(on)} />
          </div>
          <div className={s.row}>
            <div className={s.rowText}>
              <span className={s.rowTitle}>访问令牌</span>
              <span className={s.rowHint}>重置后旧令牌立即失效，使用它的 AI 客户端需要重新复制接入地址或安装提示词</span>
            </div>
            <div className={s.rowControl}>
              <Button disabled={locked} onClick={() => void renewToken()}>
                重置访问令牌
              </Button>
            </div>
          </div>
          <div className={s.tabs} role="tablist" aria-label="安装方式">
            <button type="button" role="tab" aria-selected={tab === 'auto'} onClick={() => setTab('auto')}>
              自动安装
            </button>
            <button type="button" role="tab" aria-selected={tab === 'manual'} onClick={() => setTab('manual')}>
              手动安装
            </button>
          </div>
          {tab === 'auto' ? (
            <div role="tabpanel" aria-label="自动安装" className={s.tabPanel}>
              <textarea className={s.prompt} readOnly value={maskToken(prompt)} aria-label="安装提示词" rows={8} />
              <div>
                <Button variant="primary" onClick={() => void copy('安装提示词', prompt)}>
                  复制安装提示词
                </Button>
              </div>
            </div>
          ) : (
            <div role="tabpanel" aria-label="手动安装" className={s.tabPanel}>
              <CopyLine title="streamable HTTP 地址（推荐）" label="接入地址" value={status.url} />
              <CopyLine title="stdio 命令（客户端不支持 streamable HTTP 时使用）" label="stdio 命令" value={status.stdioCommand} />
            </div>
          )}
        </>
      )}
    </section>
  );
}

function CopyLine({ title, label, value }: { title: string; label: string; value: string }) {
  return (
    <div className={s.copyLine}>
      <span className={s.rowTitle}>{title}</span>
      <div className={s.copyValue}>
        <code aria-label={label}>{maskToken(value)}</code>
        <Button aria-label={`复制${label}`} onClick={() => void copy(label, value)}>
          复制
        </Button>
      </div>
    </div>
  );
}
