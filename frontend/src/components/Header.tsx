import { useLocation } from 'react-router';
import { AccountMenu } from './AccountMenu';
import { ScopeMenus } from './ScopeMenus';
import { pageTitle } from '../lib/routes';

export function Header() {
  const { pathname } = useLocation();
  const [title, description] = pageTitle(pathname);
  return (
    <header className="header">
      <div className="header-title">
        <h1>{title}</h1>
        <p>{description}</p>
      </div>
      <div className="header-controls">
        <ScopeMenus />
        <AccountMenu />
      </div>
    </header>
  );
}
