import { Cloud, FolderOpen, Server, Zap } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from '../../lib/notify';
import { reportFailure } from '../../lib/action';
import { isQuiet, userMessage } from '../../lib/failure';
import { openConsolePage } from '../../shared/console';
import { Redirect } from '../../shared/Redirect';
import { useTheme } from '../../shared/ThemeProvider';
import { HOME_PATH } from '../../shared/paths';
import { analytics } from '../../shared/services';
import { readLocal, removeLocal, STORAGE_KEYS, writeLocal } from '../../lib/storage';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { usePreferences } from '../../stores/preferences';
import { useSession } from '../../stores/session';
import { Button } from '../../ui/Button';
import { Checkbox, Field } from '../../ui/Field';
import logoLight from '../../assets/logo-light.svg';
import logoDark from '../../assets/logo-dark.svg';
import { login } from './api';
import { useLoginForm, type LoginForm } from './useLoginForm';
import s from './login.module.css';

function SidePanel() {
  return (
    <aside className={s.loginSide} aria-hidden>
      <div className={s.loginSideInner}>
        <p className={s.loginSideKicker}>你的云端工作台</p>
        <div className={s.loginCards}>
          <div className={s.loginCard}>
            <Server size={18} />
            <span>云端实例</span>
          </div>
          <div className={`${s.loginCard} ${s.loginCardWide}`}>
            <FolderOpen size={18} />
            <div>
              <strong>我的工作空间</strong>
              <span>文件、数据与每一个灵感</span>
            </div>
          </div>
          <div className={s.loginCard}>
            <Cloud size={18} />
            <div>
              <strong>云端文件，随时访问</strong>
              <span>连接每一份可能</span>
            </div>
          </div>
        </div>
        <h2 className={s.loginSideHeading}>
          文件与算力，
          <br />
          在这里相遇。
        </h2>
        <p className={s.loginSideText}>从数据到灵感，让每一次云端工作更从容。</p>
        <div className={s.loginTags}>
          <span>
            <Cloud size={13} />
            云端文件
          </span>
          <span>
            <Server size={13} />
            实例管理
          </span>
          <span>
            <Zap size={13} />
            高效传输
          </span>
        </div>
      </div>
    </aside>
  );
}

export default function LoginPage() {
  const user = useSession((s) => s.user);
  const appVersion = usePreferences((s) => s.appVersion);
  const { resolved } = useTheme();
  const navigate = useNavigate();
  const [remembered] = useState(() => readLocal(STORAGE_KEYS.rememberedIdentifier));
  const [remember, setRemember] = useState(remembered !== null);
  // A refused login is also said in the form, beside the fields it is about.
  const [failure, setFailure] = useState<string | null>(null);
  const onSubmit = async (form: LoginForm) => {
    setFailure(null);
    const rule = { name: 'login', fallback: '登录失败', showText: true };
    try {
      await login(form.identifier, form.password);
    } catch (err) {
      if (!isQuiet(reportFailure(rule, err))) setFailure(userMessage(err, rule));
      return;
    }
    analytics.event('login');
    useSession.getState().setSession(true);
    toast.success('登录成功');
    void navigate(HOME_PATH, { replace: true });
  };
  const form = useLoginForm({ identifier: remembered ?? '', password: '' }, onSubmit);

  const identifier = form.values.identifier;
  useEffect(() => {
    if (!remember) return;
    if (identifier === '') removeLocal(STORAGE_KEYS.rememberedIdentifier);
    else writeLocal(STORAGE_KEYS.rememberedIdentifier, identifier);
  }, [identifier, remember]);

  if (user) return <Redirect to={HOME_PATH} />;

  const onRememberChange = (checked: boolean) => {
    setRemember(checked);
    if (!checked) removeLocal(STORAGE_KEYS.rememberedIdentifier);
    else if (identifier !== '') writeLocal(STORAGE_KEYS.rememberedIdentifier, identifier);
  };

  return (
    <div className={s.login}>
      <SidePanel />
      <main className={s.loginMain}>
        <div className={s.loginBrand}>
          <img src={resolved === 'dark' ? logoDark : logoLight} alt="" height={34} />
          <div>
            <div className={s.loginBrandName}>Quorrel</div>
            <div className={s.loginBrandSub}>QUORREL CLOUD</div>
          </div>
        </div>
        <form className={s.loginForm} onSubmit={(event) => void form.onSubmit(event)} noValidate aria-labelledby="login-heading">
          <p className={s.loginGreeting}>欢迎回来</p>
          <h1 id="login-heading" className={s.loginHeading}>
            登录你的工作空间
          </h1>
          <p className={s.loginSub}>连接云端文件，继续手边的工作。</p>

          <Field label="账号" error={form.errors.identifier} reserveError>
            <input
              placeholder="请输入账号"
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              autoComplete="username"
              {...form.field('identifier')}
            />
          </Field>
          <Field label="密码" error={form.errors.password} reserveError>
            <input type="password" placeholder="请输入密码" autoComplete="current-password" {...form.field('password')} />
          </Field>

          <div className={s.loginRow}>
            <Checkbox label="记住用户名" checked={remember} onChange={onRememberChange} />
            <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.findPassword)}>
              忘记密码
            </Button>
          </div>

          {failure && (
            <p className={s.loginFailure} role="alert">
              {failure}
            </p>
          )}
          <Button type="submit" variant="primary" block disabled={form.submitting}>
            {form.submitting ? '登录中…' : '登录'}
          </Button>

          <p className={s.loginRegister}>
            还没有账号？
            <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.register)}>
              立即注册
            </Button>
          </p>
        </form>
        <footer className={s.loginFooter}>
          Quorrel · 让计算更简单{appVersion ? ` v${appVersion}` : ''}
        </footer>
      </main>
    </div>
  );
}
