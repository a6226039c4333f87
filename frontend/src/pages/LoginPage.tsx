import { zodResolver } from '@hookform/resolvers/zod';
import { Cloud, FolderOpen, Server, Zap } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useForm } from 'react-hook-form';
import { Navigate, useLocation, useNavigate } from 'react-router';
import { toast } from 'sonner';
import * as z from 'zod/mini';
import { openConsolePage } from '../app/console';
import { analytics } from '../app/services';
import { AuthService } from '../bindings';
import { useTheme } from '../components/ThemeProvider';
import { failureMessageOrText } from '../lib/failure';
import { readLocal, removeLocal, STORAGE_KEYS, writeLocal } from '../lib/storage';
import { CONSOLE_PAGES } from '../lib/webconsole';
import { usePreferences } from '../stores/preferences';
import { useSession } from '../stores/session';
import logoLight from '../assets/logo-light.svg';
import logoDark from '../assets/logo-dark.svg';

const schema = z.object({
  identifier: z.string().check(z.minLength(1, '请输入账号')),
  password: z.string().check(z.minLength(1, '请输入密码')),
});
type LoginForm = z.infer<typeof schema>;

function SidePanel() {
  return (
    <aside className="login-side" aria-hidden>
      <div className="login-side-inner">
        <p className="login-side-kicker">你的云端工作台</p>
        <div className="login-cards">
          <div className="login-card">
            <Server size={18} />
            <span>云端实例</span>
          </div>
          <div className="login-card login-card-wide">
            <FolderOpen size={18} />
            <div>
              <strong>我的工作空间</strong>
              <span>文件、数据与每一个灵感</span>
            </div>
          </div>
          <div className="login-card">
            <Cloud size={18} />
            <div>
              <strong>云端文件，随时访问</strong>
              <span>连接每一份可能</span>
            </div>
          </div>
        </div>
        <h2 className="login-side-heading">
          文件与算力，
          <br />
          在这里相遇。
        </h2>
        <p className="login-side-text">从数据到灵感，让每一次云端工作更从容。</p>
        <div className="login-tags">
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

export function LoginPage() {
  const user = useSession((s) => s.user);
  const appVersion = usePreferences((s) => s.appVersion);
  const { resolved } = useTheme();
  const navigate = useNavigate();
  const location = useLocation();
  const [remembered] = useState(() => readLocal(STORAGE_KEYS.rememberedIdentifier));
  const [remember, setRemember] = useState(remembered !== null);
  const {
    register,
    handleSubmit,
    watch,
    getValues,
    formState: { errors, isSubmitting },
  } = useForm<LoginForm>({
    resolver: zodResolver(schema),
    mode: 'onSubmit',
    reValidateMode: 'onChange',
    defaultValues: { identifier: remembered ?? '', password: '' },
  });

  const identifier = watch('identifier');
  useEffect(() => {
    if (!remember) return;
    if (identifier === '') removeLocal(STORAGE_KEYS.rememberedIdentifier);
    else writeLocal(STORAGE_KEYS.rememberedIdentifier, identifier);
  }, [identifier, remember]);

  if (user) return <Navigate key={location.key} to="/files" replace />;

  const onRememberChange = (checked: boolean) => {
    setRemember(checked);
    if (!checked) removeLocal(STORAGE_KEYS.rememberedIdentifier);
    else if (getValues('identifier') !== '') writeLocal(STORAGE_KEYS.rememberedIdentifier, getValues('identifier'));
  };

  const onSubmit = async (form: LoginForm) => {
    try {
      const ok = await AuthService.Login(form.identifier, form.password);
      if (!ok) throw new Error('');
    } catch (err) {
      toast.error(failureMessageOrText(err, '登录失败'));
      return;
    }
    analytics.event('login');
    useSession.getState().setSession(true);
    toast.success('登录成功');
    navigate('/files', { replace: true });
  };

  return (
    <div className="login">
      <SidePanel />
      <main className="login-main">
        <div className="login-brand">
          <img src={resolved === 'dark' ? logoDark : logoLight} alt="" height={34} />
          <div>
            <div className="login-brand-name">Quorrel</div>
            <div className="login-brand-sub">QUORREL CLOUD</div>
          </div>
        </div>
        <form className="login-form" onSubmit={handleSubmit(onSubmit)} noValidate data-testid="login-form">
          <p className="login-greeting">欢迎回来</p>
          <h1 className="login-heading">登录你的工作空间</h1>
          <p className="login-sub">连接云端文件，继续手边的工作。</p>

          <label className="field">
            <span className="field-label">账号</span>
            <input
              className="input"
              placeholder="请输入账号"
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              autoComplete="username"
              aria-invalid={errors.identifier ? true : undefined}
              {...register('identifier')}
            />
            {errors.identifier && <span className="field-error">{errors.identifier.message}</span>}
          </label>
          <label className="field">
            <span className="field-label">密码</span>
            <input
              className="input"
              type="password"
              placeholder="请输入密码"
              autoComplete="current-password"
              aria-invalid={errors.password ? true : undefined}
              {...register('password')}
            />
            {errors.password && <span className="field-error">{errors.password.message}</span>}
          </label>

          <div className="login-row">
            <label className="checkbox">
              <input type="checkbox" checked={remember} onChange={(e) => onRememberChange(e.target.checked)} />
              记住用户名
            </label>
            <button type="button" className="link" onClick={() => void openConsolePage(CONSOLE_PAGES.findPassword)}>
              忘记密码
            </button>
          </div>

          <button type="submit" className="button button-primary button-block" disabled={isSubmitting}>
            {isSubmitting ? '登录中…' : '登录'}
          </button>

          <p className="login-register">
            还没有账号？
            <button type="button" className="link" onClick={() => void openConsolePage(CONSOLE_PAGES.register)}>
              立即注册
            </button>
          </p>
        </form>
        <footer className="login-footer">
          Quorrel · 让计算更简单{appVersion ? ` v${appVersion}` : ''}
        </footer>
      </main>
    </div>
  );
}
