/**
 * The route table: every view of the signed-in frame, once. The router, the
 * side bar, the header's titles, the deep-link rules and the frame's
 * kept-mounted views are all derived from it, so a new view is one entry
 * here plus its folder under src/features/.
 */
import type { ComponentType } from 'react';
import { ArrowLeftRight, Boxes, FolderOpen, Server, Settings, type LucideIcon } from 'lucide-react';
import { HOME_PATH, LOGIN_PATH } from '../shared/paths';

export interface ViewModule {
  default: ComponentType;
}

export interface AppRoute {
  /** The path; a view with `nested` also owns every path below it. */
  path: string;
  nested?: boolean;
  /** The header's title and description. */
  title: string;
  description: string;
  /** The side-bar link: its text, icon and place; none when the view has no link. */
  nav?: { label: string; icon: LucideIcon; group: 'workspace' | 'footer' };
  /** The view's own chunk, loaded when the view first renders. */
  load: () => Promise<ViewModule>;
  /** A kept-mounted view that mounts with the frame, before its first visit. */
  mountWithFrame?: boolean;
  /** What shows while the view's module loads. */
  loadingText?: string;
  /** Deep links may lead here (and, for nested views, to the sub-paths this pattern accepts). */
  deepLink: boolean;
  deepLinkBelow?: RegExp;
  /** The view stays mounted, only hidden, once visited, so its state survives navigation. */
  keepMounted: boolean;
}

export { HOME_PATH, LOGIN_PATH };

export const appRoutes: readonly AppRoute[] = [
  {
    path: '/files',
    title: '我的文件',
    description: '云端文件与目录管理',
    nav: { label: '我的文件', icon: FolderOpen, group: 'workspace' },
    // The view's body (table, dialogs) is a chunk of its own: it loads beside the view, not after it.
    load: () => Promise.all([import('../features/files/FilesView'), import('../features/files/FilesBody')]).then(([view]) => view),
    mountWithFrame: true,
    deepLink: true,
    keepMounted: true,
  },
  {
    path: '/instances/rent',
    title: '主机市场',
    description: '选择算力资源并租用实例',
    load: () => import('../features/rental/RentalPage'),
    deepLink: false,
    keepMounted: false,
  },
  {
    path: '/instances',
    nested: true,
    title: '我的实例',
    description: '实例状态、监控与远程终端',
    nav: { label: '我的实例', icon: Server, group: 'workspace' },
    load: () => import('../features/instances/InstancesView'),
    loadingText: '正在加载实例管理…',
    deepLink: true,
    deepLinkBelow: /^\/instances\/[1-9][0-9]*(?:\/(?:overview|files|terminal|monitor))?$/,
    keepMounted: true,
  },
  {
    path: '/environments',
    title: '我的环境',
    description: '已保存的环境与跨区迁移',
    nav: { label: '我的环境', icon: Boxes, group: 'workspace' },
    load: () => import('../features/environments/EnvironmentsView'),
    deepLink: true,
    keepMounted: false,
  },
  {
    path: '/transport',
    title: '传输任务',
    description: '上传、下载与导入进度',
    nav: { label: '传输任务', icon: ArrowLeftRight, group: 'workspace' },
    load: () => import('../features/transfers/TransfersView'),
    deepLink: true,
    keepMounted: false,
  },
  {
    path: '/storage-plan',
    title: '网盘套餐',
    description: '网盘扩容、续费与自动续费',
    load: () => import('../features/storage-plan/StoragePlanView'),
    deepLink: false,
    keepMounted: false,
  },
  {
    path: '/billing',
    title: '账单明细',
    description: '余额、消费与Pellix流水',
    load: () => import('../features/billing/BillingView'),
    deepLink: false,
    keepMounted: false,
  },
  {
    path: '/recharge',
    title: '充值',
    description: '余额充值与扫码支付',
    load: () => import('../features/recharge/RechargeView'),
    deepLink: false,
    keepMounted: false,
  },
  {
    path: '/setting',
    title: '偏好设置',
    description: '外观、传输与应用设置',
    nav: { label: '偏好设置', icon: Settings, group: 'footer' },
    load: () => import('../features/settings/SettingsView'),
    deepLink: true,
    keepMounted: false,
  },
];

/** The route a path belongs to, or null. */
export function routeOf(pathname: string): AppRoute | null {
  return appRoutes.find((r) => pathname === r.path || (r.nested === true && pathname.startsWith(`${r.path}/`))) ?? null;
}

const SETTINGS = appRoutes.find((r) => r.path === '/setting')!;

/** The header's title and description for a path; any path without a view has the settings' title. */
export function pageTitle(pathname: string): [string, string] {
  const route = routeOf(pathname) ?? SETTINGS;
  return [route.title, route.description];
}

/** Whether a deep link may lead to this in-app path. */
export function deepLinkAccepts(path: string): boolean {
  if (path === LOGIN_PATH) return true;
  return appRoutes.some((r) => r.deepLink && (path === r.path || (r.deepLinkBelow?.test(path) ?? false)));
}

export const navRoutes = (group: 'workspace' | 'footer') => appRoutes.filter((r) => r.nav?.group === group);
