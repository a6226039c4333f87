import { useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { toast } from '../../lib/notify';
import { runAction } from '../../lib/action';
import { asTheme, useTheme } from '../../shared/ThemeProvider';
import { updateFlow, updateStore } from '../../shared/services';
import { usePreferences } from '../../stores/preferences';
import { Button, Switch } from '../../ui';
import { logsApi } from './api';
import { FeedbackDialog } from './FeedbackDialog';
import { McpPanel } from './McpPanel';
import { DeveloperClicks } from './rules';
import s from './settings.module.css';

function Section({ id, title, hint, children }: { id: string; title: string; hint: string; children: ReactNode }) {
  return (
    <section className={s.section} aria-labelledby={id}>
      <header className={s.sectionHeader}>
        <h2 id={id}>{title}</h2>
        <p>{hint}</p>
      </header>
      {children}
    </section>
  );
}

function Row({ title, hint, children }: { title: string; hint: string; children: ReactNode }) {
  return (
    <div className={s.row}>
      <div className={s.rowText}>
        <span className={s.rowTitle}>{title}</span>
        <span className={s.rowHint}>{hint}</span>
      </div>
      <div className={s.rowControl}>{children}</div>
    </div>
  );
}

const useUpdateState = () => useSyncExternalStore(updateStore.subscribe, updateStore.getState);

export default function SettingsView() {
  const prefs = usePreferences();
  const theme = useTheme();
  const update = useUpdateState();
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  // Each opening gets a fresh form.
  const [feedbackKey, setFeedbackKey] = useState(0);
  const clicks = useRef(new DeveloperClicks());
  const loading = prefs.status !== 'ready';

  const save = (name: string, fallback: string, change: () => Promise<unknown>, done?: string) =>
    runAction({ name, fallback }, change).then((r) => {
      if (r.ok && done) toast.success(done);
      return r.ok;
    });

  const setDeveloperMode = (on: boolean) =>
    save(
      'settings.developer',
      on ? '启用开发者模式失败' : '关闭开发者模式失败',
      () => prefs.setDeveloperMode(on),
      on ? '开发者模式已启用' : '开发者模式已关闭',
    );

  const onVersionClick = () => {
    if (clicks.current.click(prefs.loaded && !prefs.developerMode)) void setDeveloperMode(true);
  };

  const exportLogs = async () => {
    const r = await runAction({ name: 'settings.logs.export', fallback: '日志导出失败' }, () => logsApi.exportLogs());
    if (!r.ok) return;
    toast.success('日志导出成功', {
      action: {
        label: '查看',
        onClick: () => void runAction({ name: 'settings.logs.reveal', fallback: '打开日志失败' }, () => logsApi.reveal(r.value)),
      },
    });
  };

  const updateLabel = update.installing
    ? '正在重启...'
    : update.downloaded
      ? '立即重启'
      : update.checking
        ? '检查中...'
        : '检查更新';
  const onUpdate = () => void (update.downloaded ? updateFlow.install() : updateFlow.requestCheck('manual'));

  return (
    <div className={s.page}>
      {prefs.developerMode && (
        <div className={s.banner} role="status">
          <span>开发者模式已启用（更新渠道：测试）</span>
          <Button variant="link" onClick={() => void setDeveloperMode(false)}>
            关闭
          </Button>
        </div>
      )}

      <Section id="settings-general" title="通用" hint="外观与应用更新">
        <Row title="版本信息" hint="当前应用版本">
          <button type="button" className={s.version} aria-label="当前应用版本" disabled={loading} onClick={onVersionClick}>
            v{prefs.appVersion || '--'}
            {update.downloaded && <span className={s.versionNote}>已下载 v{update.downloaded.latestVersion}</span>}
          </button>
          <Button disabled={loading || update.checking || update.installing} onClick={onUpdate}>
            {updateLabel}
          </Button>
        </Row>
        <Row title="外观" hint="选择应用主题">
          <select
            aria-label="外观"
            className={s.select}
            value={prefs.loaded ? asTheme(prefs.theme) : ''}
            disabled={loading}
            onChange={(e) => {
              const next = asTheme(e.target.value);
              void save('settings.theme', '主题设置保存失败', async () => {
                await prefs.setTheme(next);
                theme.setTheme(next);
              });
            }}
          >
            <option value="" disabled>
              选择主题
            </option>
            <option value="system">跟随系统</option>
            <option value="light">浅色</option>
            <option value="dark">深色</option>
          </select>
        </Row>
      </Section>

      <Section id="settings-transfer" title="文件与传输" hint="存储位置与传输偏好">
        <Row title="下载目录" hint="设置默认下载目录">
          <input
            className={s.pathInput}
            readOnly
            aria-label="下载目录"
            placeholder="请选择下载目录"
            value={prefs.downloadDir}
          />
          <Button
            disabled={loading}
            onClick={() => void save('settings.download-dir', '下载目录设置失败', () => prefs.pickDownloadDir())}
          >
            选择
          </Button>
        </Row>
        <Row title="同时传输数量" hint="同时进行的传输任务数">
          <select
            aria-label="同时传输数量"
            className={s.select}
            value={prefs.loaded ? String(prefs.transferConcurrency) : ''}
            disabled={loading}
            onChange={(e) => {
              const value = Number(e.target.value);
              if (!Number.isInteger(value) || value < 1 || value > 5) {
                toast.error('并发数量不合法');
                return;
              }
              void save('settings.concurrency', '并发数量保存失败', () => prefs.setTransferConcurrency(value));
            }}
          >
            <option value="" disabled>
              选择并发数
            </option>
            {[1, 2, 3, 4, 5].map((n) => (
              <option key={n} value={n}>
                {n} 个任务
              </option>
            ))}
          </select>
        </Row>
        <Row title="启动时继续传输" hint="打开应用后自动继续未完成任务">
          <Switch
            label="启动时继续传输"
            checked={prefs.autoResumeTransfers}
            disabled={loading}
            onChange={(on) => void save('settings.auto-resume', '设置保存失败', () => prefs.setAutoResumeTransfers(on))}
          />
        </Row>
      </Section>

      <Section id="settings-terminal" title="实例终端" hint="SSH 连接与主机密钥">
        <Row
          title="自动信任实例主机密钥"
          hint="首次连接直接保存指纹，不再逐台确认；已保存的密钥发生变化时仍会拒绝连接"
        >
          <Switch
            label="自动信任实例主机密钥"
            checked={prefs.autoTrustHostKey}
            disabled={loading}
            onChange={(on) => void save('settings.host-key', '设置保存失败', () => prefs.setAutoTrustHostKey(on))}
          />
        </Row>
      </Section>

      <McpPanel />

      <Section id="settings-help" title="帮助与诊断" hint="遇到问题时提供诊断信息">
        <Row title="问题反馈" hint="描述问题并附上截图与今日日志，提交给开发团队">
          <Button disabled={loading} onClick={() => {
              setFeedbackKey((k) => k + 1);
              setFeedbackOpen(true);
            }}>
            反馈
          </Button>
        </Row>
        <Row title="日志导出" hint="导出日志到下载目录">
          <Button disabled={loading} onClick={() => void exportLogs()}>
            导出
          </Button>
        </Row>
      </Section>

      <FeedbackDialog key={feedbackKey} open={feedbackOpen} onClose={() => setFeedbackOpen(false)} />
    </div>
  );
}
