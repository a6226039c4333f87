import { useEffect, useRef } from 'react';
import { useLocation } from 'react-router';
import { pageTitle } from '../routes';
import { AccountMenu } from './AccountMenu';
import f from './frame.module.css';
import { ScopeMenus } from './ScopeMenus';

/** The page's title and description, the scope menus and the account menu. */
export function Header() {
  const { pathname } = useLocation();
  const [title, description] = pageTitle(pathname);
  const heading = useRef<HTMLHeadingElement>(null);
  const shownPath = useRef(pathname);
  useEffect(() => {
    // After a navigation, focus goes to the new page's heading so that a
    // screen reader announces it and the keyboard starts from there.
    if (shownPath.current === pathname) return;
    shownPath.current = pathname;
    heading.current?.focus();
  }, [pathname]);
  return (
    <header className={f.header}>
      <div className={f.headerTitle}>
        <h1 ref={heading} tabIndex={-1}>
          {title}
        </h1>
        <p>{description}</p>
      </div>
      <div className={f.headerControls}>
        <ScopeMenus />
        <AccountMenu />
      </div>
    </header>
  );
}
