/**
 * The operations offered on an instance: their titles and descriptions, the
 * checks of what the dialogs ask, the prices they show and the wording of
 * the service's refusals.
 */
import { codedErrorOf, serverCode, userMessage } from '../../lib/failure';
import { list, num, obj, text, type InstanceRecord, type Json } from './record';

export type OperationAction =
  | 'remark'
  | 'pause'
  | 'release'
  | 'resume'
  | 'clone'
  | 'reset-password'
  | 'save-personal'
  | 'save-team'
  | 'cancel-save'
  | 'renew-package'
  | 'switch-billing'
  | 'reset-system'
  | 'switch-image'
  | 'cancel-migration'
  | 'sync-storage';

export const OPERATION_TITLES: Record<OperationAction, string> = {
  remark: '修改备注',
  pause: '停止实例并创建临时快照',
  release: '释放实例',
  resume: '恢复实例',
  clone: '再次租用',
  'reset-password': '重置密码',
  'save-personal': '保存到个人环境',
  'save-team': '保存到团队环境',
  'cancel-save': '取消保存',
  'renew-package': '立即续费',
  'switch-billing': '修改到期策略',
  'reset-system': '重置系统',
  'switch-image': '切换镜像',
  'cancel-migration': '取消迁移',
  'sync-storage': '迁移实例快照',
};

const DESCRIPTIONS: Partial<Record<OperationAction, string>> = {
  remark: '为实例设置一个便于识别的名称。',
  release: '释放后停止计费，未保存的数据无法恢复。请确认重要文件已保存到环境或网盘。',
  pause: '停止实例并创建免费临时快照，24 小时内可恢复。若快照创建失败，将恢复实例运行并继续计费。',
  'reset-password': '系统将生成新的随机密码，实例无需重启。',
  clone: '使用原有配置再次租用实例，创建后将按当前价格计费。',
  resume: '沿用上次的系统镜像和快照内容，选择恢复数量、计费方式及启动配置。',
  'save-personal': '保存期间暂停使用且不计费，完成后恢复连接。请确认没有运行中的进程，且个人网盘空间充足。',
  'save-team': '保存期间暂停使用且不计费，环境存入实例所在区域的团队子网盘。请确认团队网盘空间和写入权限。',
  'cancel-save': '取消当前正在进行的环境保存。',
  'reset-system': '原环境中的所有修改和数据将不会保存，请提前备份到网盘。重置系统与切换镜像共用套餐的可用次数。',
  'switch-image': '原环境中的所有修改和数据将不会保存。切换期间实例暂时不可用，请提前备份。',
  'cancel-migration': '取消快照迁移后，请在临时快照有效期内及时恢复实例。',
  'sync-storage': '当前机器资源不足。迁移快照后可恢复实例，迁移速度取决于集群网络和快照大小，期间可以取消迁移。',
  'renew-package': '确认续费周期和费用后，将从账户余额中扣款。',
};

export const operationDescription = (action: OperationAction): string =>
  DESCRIPTIONS[action] ?? '修改当前套餐到期后的处理方式。';

export const isDestructive = (action: OperationAction): boolean =>
  action === 'release' || action === 'reset-system' || action === 'switch-image';

/** The actions sent through `Operate`; every other goes through `ExecuteOperation`. */
export const usesOperate = (action: OperationAction): boolean =>
  action === 'remark' || action === 'pause' || action === 'release';

/** The actions that read `GetOperationData` before the dialog shows its fields. */
export const needsOperationData = (action: OperationAction): boolean =>
  action === 'resume' || action === 'renew-package' || action === 'save-team' || action === 'switch-image';

export interface OperationFacts {
  saving: boolean;
  released: boolean;
  syncing: boolean;
  canSavePersonal: boolean;
  canSaveTeam: boolean;
  canCancelSave: boolean;
  canCancelMigration: boolean;
  canClone: boolean;
  canReset: boolean;
  canResetPassword: boolean;
  releasesAtExpiry: boolean;
  renewalPriceCent: number;
  unitStep: number;
}

/** What the operations menu may offer for a record. */
export function operationFacts(r: InstanceRecord): OperationFacts {
  const n = r.entry;
  const node = obj(n.node);
  const hw = obj(node.hardware ?? n.hardware);
  const attrs = obj(hw.attributes);
  const snap = list(n.snapshots).length > 0 ? obj(list(n.snapshots).at(-1)) : obj(n.snapshot);
  const saving = num(snap.status) === 1;
  const snapReleases = obj(snap.attributes).isReleaseNode === true;
  const ownerName = text(snap.ownerName);
  const snapEnabled = (attrs.isSnapEnabled === true || hw.isSnapEnabled === true) && (r.status === 2 || r.status === -1);
  const image = obj(node.image ?? n.image);
  const released = r.rawStatus === 3 || r.rawStatus === 4 || r.rawStatus === 6;
  const migration = obj(n.migration);
  const order = obj(n.order);
  const extra = obj(order.extra);
  return {
    saving,
    released,
    syncing: r.syncing,
    canSavePersonal: snapEnabled && (!saving || (!snapReleases && ownerName === '')),
    canSaveTeam: snapEnabled && num(image.ownerType) !== 3 && (!saving || (!snapReleases && ownerName !== '')),
    canCancelSave: saving,
    canCancelMigration: released && r.syncing,
    canClone: released && !r.syncing && !r.canResume,
    canReset: migration.supported === true && num(migration.availableTimes) > 0,
    canResetPassword: !released,
    releasesAtExpiry: r.packaged && extra.orderToBilling !== true && order.extra !== undefined,
    renewalPriceCent: num(order.renewPrice),
    unitStep: num(hw.unitStep) || 1,
  };
}

export interface PortEntry {
  protocol: number;
  srcPort: number;
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

/**
 * Custom ports: "1:{port}" (SSH) or "2:{port}" (HTTP), one per line or
 * comma; none the image already exports, none repeated, and at most twelve
 * together with the image's own.
 */
export function parsePorts(input: string, imagePorts: readonly PortEntry[], vnc: boolean): Checked<PortEntry[]> {
  const entries = input
    .split(/[\n,]/)
    .map((e) => e.trim())
    .filter((e) => e !== '');
  const provided = imagePorts.filter((p) => p.protocol === 1 || p.protocol === 2 || (vnc && p.protocol === 3));
  const seen = new Set<number>();
  const ports: PortEntry[] = [];
  for (const entry of entries) {
    const match = /^([12]):(\d+)$/.exec(entry);
    if (!match) return { ok: false, error: `端口配置“${entry}”无效，请使用“协议:端口”，例如 2:8888` };
    const protocol = Number(match[1]);
    const port = Number(match[2]);
    if (port < 1 || port > 65535 || seen.has(port)) return { ok: false, error: '端口无效或重复' };
    if (provided.some((p) => p.srcPort === port)) return { ok: false, error: `端口 ${entry} 已由镜像提供` };
    seen.add(port);
    ports.push({ protocol, srcPort: port });
  }
  if (ports.length + provided.length > 12) return { ok: false, error: '默认端口和自定义端口总数不能超过12个' };
  return { ok: true, value: ports };
}

export interface MountEntry {
  source: string;
  dest: string;
  readOnly: boolean;
}

/** Mounts: "{source}:{absolute target}[:ro|rw]", one per line or comma; read-write by default. */
export function parseMounts(input: string): Checked<MountEntry[]> {
  const mounts: MountEntry[] = [];
  for (const raw of input.split(/[\n,]/)) {
    const entry = raw.trim();
    if (entry === '') continue;
    const parts = entry.split(':');
    const [source, dest, mode = 'rw'] = parts;
    if (parts.length < 2 || parts.length > 3 || source.trim() === '' || !dest.startsWith('/') || (mode !== 'ro' && mode !== 'rw')) {
      return { ok: false, error: `挂载配置“${entry}”无效，请使用“源路径:绝对目标路径:ro|rw”` };
    }
    mounts.push({ source, dest, readOnly: mode === 'ro' });
  }
  return { ok: true, value: mounts };
}

export const COMMAND_PREFIX = '#!/bin/bash\n';

/** The start command must open with the bash line. */
export function checkCommand(command: string): string {
  return command.startsWith(COMMAND_PREFIX) ? '' : '入口命令必须以 #!/bin/bash 换行开头';
}

/** The command prefilled from the instance's, with the bash line added when missing. */
export function prefillCommand(command: string): string {
  return command.startsWith(COMMAND_PREFIX) ? command : `${COMMAND_PREFIX}${command}`;
}

export interface QuantityRule {
  step: number;
  available: number;
  max: number;
}

/** The resume quantity rule read from the target machine. */
export function quantityRule(machine: Json, instanceStep: number, maxRentable: number): QuantityRule {
  const block = obj(machine.gpu ?? machine.cpu ?? machine.npu);
  const unitTotal = num(obj(machine.unit).total);
  const step = num(machine.unitStep) || (unitTotal > 0 ? Math.floor(num(block.total) / unitTotal) : 0) || instanceStep || 1;
  const available = num(block.available);
  const total = num(block.total);
  const rawMax = block.max;
  let max: number;
  if (rawMax === undefined || (num(rawMax) === available && available < total)) max = total;
  else max = num(rawMax) || available || total || maxRentable || 1;
  if (max <= 0) max = maxRentable || 1;
  return { step, available, max };
}

/** The first quantity: the instance's rounded up to the step, capped at max, at least one step. */
export function startQuantity(rule: QuantityRule, instanceQuantity: number): number {
  const up = Math.ceil(instanceQuantity / rule.step) * rule.step;
  const capped = Math.min(up, Math.floor(rule.max / rule.step) * rule.step);
  return Math.max(rule.step, capped);
}

export function checkQuantity(rule: QuantityRule, quantity: number): string {
  const ok = Number.isInteger(quantity) && quantity >= rule.step && quantity <= rule.max && quantity % rule.step === 0;
  return ok ? '' : '恢复数量超出当前机器的可用范围';
}

export function quantityHint(rule: QuantityRule): string {
  if (rule.available <= 0) return `本机暂无空闲资源，恢复时将自动迁移到其他机器，最多可选 ${rule.max}，步长 ${rule.step}`;
  if (rule.available < rule.max) return `本机空闲 ${rule.available}，选得更多时恢复将自动迁移到其他机器，最多可选 ${rule.max}，步长 ${rule.step}`;
  return `当前最多可用 ${rule.max}，步长 ${rule.step}`;
}

export interface PackageItem {
  id: number;
  paymentType: number;
  priceCent: number;
}

export function readPackages(machine: Json): PackageItem[] {
  return list(machine.items)
    .map(obj)
    .filter((i) => num(i.id) > 0 && [1, 3, 5].includes(num(i.paymentType)))
    .map((i) => {
      const prices = list(i.prices).map(obj);
      const last = prices.length > 0 ? prices[prices.length - 1] : {};
      return { id: num(i.id), paymentType: num(i.paymentType), priceCent: num(last.priceCent ?? last.price) };
    });
}

const PACKAGE_LABELS: Record<number, string> = { 1: '包月', 2: '15 天', 3: '包周', 4: '3 天', 5: '包日' };
export const packageLabel = (paymentType: number): string => PACKAGE_LABELS[paymentType] ?? '套餐';

/** The resume price in cents: by the hour from the machine's price, or the package's. */
export function resumePriceCent(machine: Json, rule: QuantityRule, quantity: number, pkg: PackageItem | null): number {
  if (pkg) return Math.round((pkg.priceCent * quantity) / rule.step);
  const hw = obj(machine.hardware);
  const millicent = num(hw.discountPriceMillicent) || num(hw.priceMillicent);
  return Math.round((Math.round(millicent / 1000) * quantity) / rule.step);
}

export function checkBalance(balanceCent: number | null, priceCent: number): string {
  return balanceCent !== null && balanceCent >= priceCent ? '' : '余额不足，请充值后再付款。';
}

export function readBalance(reply: Json): number | null {
  const info = obj(reply.accountInfo);
  const candidates = [obj(info.account).balance, info.balance, obj(reply.account).balance, reply.balance];
  for (const c of candidates) if (c !== undefined && c !== null && c !== '') return num(c);
  return null;
}

/** A name for a remark or a saved environment: non-blank, at most 32 characters. */
export function checkName(name: string): string {
  const trimmed = name.trim();
  if (trimmed === '') return '名称不能为空';
  if ([...trimmed].length > 32) return '名称最长 32 个字符';
  return '';
}

/** Whether a resume or renewal pays, so the shown price must travel with it. */
export function paysNow(action: OperationAction, paymentType: number): boolean {
  return action === 'renew-package' || (action === 'resume' && [1, 3, 5].includes(paymentType));
}

const CLONE_CODES: Record<number, string> = {
  46: '当前账户余额不足，请先充值',
  53: '当前没有同款主机可选，请到主机市场查看更多',
  55: '当前没有同款主机可选，请到主机市场查看更多',
  57: '当前没有同款主机可选，请到主机市场查看更多',
  109: '当前镜像不支持 VNC，请重试，如有疑问请联系客服',
  132: '上次租用所使用的环境已被删除，请前往主机市场重新选择环境',
};

const OTHER_CODES: Record<number, string> = {
  20: '网盘容量不足，请扩容后重试',
  46: '账户余额不足，请充值后重试',
  55: '目标机器已不可用，请刷新实例后重新选择',
  57: '目标机器当前资源不足，请稍后重试',
  94: '父环境或团队环境已被删除',
  105: '当前实例暂不支持切换镜像',
  109: '当前镜像不支持 VNC，请关闭后重试',
  114: '当前环境无保存权限',
  132: '上次租用所使用的环境已被删除，请前往主机市场重新选择环境',
  148: '保存环境所需容量超出限制',
  149: '保存环境失败，请检查网盘容量和权限',
  219: '实例快照正在迁移或已在其他区域恢复，请刷新后查看',
  220: '当前可租用的实例数已满，如需更多资源请联系客服',
};

/** The server code of a failure (code − 200000), or null. */
export function failureServerCode(err: unknown): number | null {
  const coded = codedErrorOf(err);
  return coded ? serverCode(coded.code) : null;
}

/** How an operation's failure reads inside its dialog. */
export function operationFailureText(action: OperationAction, err: unknown): string {
  const code = failureServerCode(err);
  const table = action === 'clone' ? CLONE_CODES : OTHER_CODES;
  if (code !== null && table[code]) return table[code];
  return userMessage(err, { showText: true });
}
