import { DropdownMenu } from 'radix-ui';
import { ChevronDown } from 'lucide-react';
import { openConsolePage } from '../app/console';
import { accountName, avatarNumber } from '../lib/account';
import { CONSOLE_PAGES } from '../lib/webconsole';
import { useSession } from '../stores/session';
import neutralAvatar from '../assets/avatar-neutral.svg';

const avatarModules = import.meta.glob<string>('../assets/avatars/*.svg', { eager: true, import: 'default' });
const AVATARS = Array.from({ length: 10 }, (_, i) => avatarModules[`../assets/avatars/${i + 1}.svg`]);

function avatarFor(userId: number | null | undefined): string {
  const n = avatarNumber(userId);
  return n === null ? neutralAvatar : AVATARS[n - 1];
}

export function AccountMenu() {
  const user = useSession((s) => s.user?.user);
  const logout = useSession((s) => s.logout);
  const name = accountName(user);
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger className="account-trigger" data-testid="account-menu">
        <img className="avatar" src={avatarFor(user?.id)} alt="" width={28} height={28} />
        <span className="account-name">{name}</span>
        <ChevronDown size={14} aria-hidden />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu" align="end" sideOffset={6}>
          <DropdownMenu.Item className="menu-item" onSelect={() => void openConsolePage(CONSOLE_PAGES.user)}>
            个人中心
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu-item" onSelect={() => void openConsolePage(CONSOLE_PAGES.help)}>
            使用帮助
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="menu-separator" />
          <DropdownMenu.Item className="menu-item menu-item-danger" onSelect={() => void logout()}>
            退出登录
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
