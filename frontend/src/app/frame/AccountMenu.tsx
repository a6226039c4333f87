import { ChevronDown } from 'lucide-react';
import { openConsolePage } from '../../shared/console';
import { accountName, avatarNumber } from '../../lib/account';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useSession } from '../../stores/session';
import { Menu, MenuItem, MenuLabel, MenuSeparator } from '../../ui';
import f from './frame.module.css';
import neutralAvatar from '../../assets/avatar-neutral.svg';

const avatarModules = import.meta.glob<string>('../../assets/avatars/*.svg', { eager: true, import: 'default' });
const AVATARS = Array.from({ length: 10 }, (_, i) => avatarModules[`../../assets/avatars/${i + 1}.svg`]);

function avatarFor(userId: number | null | undefined): string {
  const n = avatarNumber(userId);
  return n === null ? neutralAvatar : AVATARS[n - 1];
}

export function AccountMenu() {
  const user = useSession((s) => s.user?.user);
  const logout = useSession((s) => s.logout);
  const name = accountName(user);
  // The account's mobile number or mail address, when the name shown is not already that.
  const contact = [user?.mobile, user?.email].find((c) => c && c !== name) ?? '';
  return (
    <Menu
      label={`账户：${name}`}
      align="end"
      triggerClassName={f.accountTrigger}
      trigger={
        <span className={f.pillBody} data-testid="account-menu">
          <img className={f.avatar} src={avatarFor(user?.id)} alt="" width={28} height={28} />
          <span className={f.accountName} title={name}>
            {name}
          </span>
          <ChevronDown size={14} aria-hidden />
        </span>
      }
    >
      <MenuLabel>
        <span className={f.accountWho}>{`已登录：${name}`}</span>
        {contact && <span className={f.accountContact}>{contact}</span>}
      </MenuLabel>
      <MenuSeparator />
      <MenuItem onSelect={() => void openConsolePage(CONSOLE_PAGES.user)}>个人中心</MenuItem>
      <MenuItem onSelect={() => void openConsolePage(CONSOLE_PAGES.help)}>使用帮助</MenuItem>
      <MenuSeparator />
      <MenuItem danger onSelect={() => void logout()}>
        退出登录
      </MenuItem>
    </Menu>
  );
}
