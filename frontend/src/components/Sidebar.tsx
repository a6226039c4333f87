import { ArrowLeftRight, Boxes, FolderOpen, HelpCircle, Server, Settings } from 'lucide-react';
import { NavLink } from 'react-router';
import { openConsolePage } from '../app/console';
import { hasUnfinishedTransfers } from '../lib/transfers';
import { CONSOLE_PAGES } from '../lib/webconsole';
import { useTransfers } from '../stores/transfers';
import { useTheme } from './ThemeProvider';
import { WalletBlock } from './WalletBlock';
import logoLight from '../assets/logo-light.svg';
import logoDark from '../assets/logo-dark.svg';

const linkClass = ({ isActive }: { isActive: boolean }) => (isActive ? 'nav-link active' : 'nav-link');

export function Sidebar() {
  const { resolved } = useTheme();
  const unfinished = useTransfers(hasUnfinishedTransfers);
  return (
    <aside className="sidebar">
      <div className="sidebar-logo">
        <img src={resolved === 'dark' ? logoDark : logoLight} alt="Quorrel" height={30} />
      </div>
      <nav className="sidebar-nav" aria-label="工作空间">
        <div className="nav-heading">工作空间</div>
        <NavLink to="/files" className={linkClass}>
          <FolderOpen size={17} aria-hidden />
          我的文件
        </NavLink>
        <NavLink to="/instances" className={linkClass}>
          <Server size={17} aria-hidden />
          我的实例
        </NavLink>
        <NavLink to="/environments" className={linkClass}>
          <Boxes size={17} aria-hidden />
          我的环境
        </NavLink>
        <NavLink to="/transport" className={linkClass}>
          <ArrowLeftRight size={17} aria-hidden />
          传输任务
          {unfinished && <span className="nav-dot" title="有未完成的传输" aria-label="有未完成的传输" data-testid="transfer-dot" />}
        </NavLink>
      </nav>
      <div className="sidebar-bottom">
        <WalletBlock />
        <button type="button" className="nav-link" onClick={() => void openConsolePage(CONSOLE_PAGES.help)}>
          <HelpCircle size={17} aria-hidden />
          使用帮助
        </button>
        <NavLink to="/setting" className={linkClass}>
          <Settings size={17} aria-hidden />
          偏好设置
        </NavLink>
      </div>
    </aside>
  );
}
