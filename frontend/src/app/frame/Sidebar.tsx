import { HelpCircle } from 'lucide-react';
import { NavLink } from 'react-router';
import { hasUnfinishedTransfers } from '../../lib/transfers';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useTransfers } from '../../stores/transfers';
import { openConsolePage } from '../../shared/console';
import { navRoutes, type AppRoute } from '../routes';
import f from './frame.module.css';
import { useTheme } from '../../shared/ThemeProvider';
import { WalletBlock } from './WalletBlock';
import logoLight from '../../assets/logo-light.svg';
import logoDark from '../../assets/logo-dark.svg';

const linkClass = ({ isActive }: { isActive: boolean }) => (isActive ? `${f.navLink} ${f.active}` : f.navLink);

/** The transfers link's dot: some top-level transfer is neither completed nor failed. */
function UnfinishedDot() {
  const unfinished = useTransfers(hasUnfinishedTransfers);
  if (!unfinished) return null;
  return <span className={f.navDot} role="status" title="有未完成的传输" aria-label="有未完成的传输" data-testid="transfer-dot" />;
}

function RouteLink({ route }: { route: AppRoute }) {
  const Icon = route.nav!.icon;
  return (
    <NavLink to={route.path} className={linkClass}>
      <Icon size={17} aria-hidden />
      {route.nav!.label}
      {route.path === '/transport' && <UnfinishedDot />}
    </NavLink>
  );
}

export function Sidebar() {
  const { resolved } = useTheme();
  return (
    <aside className={f.sidebar}>
      <div className={f.sidebarLogo}>
        <img src={resolved === 'dark' ? logoDark : logoLight} alt="Quorrel" height={30} />
      </div>
      <nav className={f.sidebarNav} aria-labelledby="sidebar-heading">
        <h2 id="sidebar-heading" className={f.navHeading}>
          工作空间
        </h2>
        {navRoutes('workspace').map((r) => (
          <RouteLink key={r.path} route={r} />
        ))}
      </nav>
      <div className={f.sidebarBottom}>
        <WalletBlock />
        <button type="button" className={f.navLink} onClick={() => void openConsolePage(CONSOLE_PAGES.help)}>
          <HelpCircle size={17} aria-hidden />
          使用帮助
        </button>
        {navRoutes('footer').map((r) => (
          <RouteLink key={r.path} route={r} />
        ))}
      </div>
    </aside>
  );
}
