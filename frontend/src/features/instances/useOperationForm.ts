/** The operation dialog's choices: the name, quantity, billing, configuration, drive and image picked, the operation's data fetched, and what blocks confirming. */
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { InstanceService } from '../../bindings';
import {
  checkBalance,
  checkCommand,
  checkName,
  checkQuantity,
  needsOperationData,
  OPERATION_TITLES,
  operationFacts,
  parseMounts,
  parsePorts,
  paysNow,
  prefillCommand,
  quantityRule,
  readBalance,
  readPackages,
  resumePriceCent,
  startQuantity,
  type OperationAction,
  type PortEntry,
} from './operations';
import { flatten, list, num, obj, text, type InstanceRecord, type Json } from './record';
import { instanceKeys } from './keys';

export const money = (cent: number | null) => (cent === null ? '--' : `¥${(cent / 100).toFixed(2)}`);

interface TeamDrive {
  teamId: number;
  teamName: string;
  volumeID: string;
  name: string;
}

/** The writable team sub-drives of a "save-team" reply. */
export function readTeamDrives(reply: Json): TeamDrive[] {
  const drives: TeamDrive[] = [];
  const driveName = (v: Json) =>
    v.public === true || v.isDefault === true || v.is_default === true || (v.parentID !== undefined && num(v.parentID) === 0)
      ? '公共网盘'
      : text(v.name, '未命名子网盘');
  const teams = list(reply.teams ?? reply.groups ?? reply.items ?? reply.team_subvolumes ?? reply.teamSubvolumes).map(obj);
  for (const t of teams) {
    for (const v of list(t.subvolumes ?? t.sub_volumes ?? t.volumes).map(obj)) {
      drives.push({ teamId: num(t.id ?? t.groupID), teamName: text(t.name, '未命名团队'), volumeID: text(v.displayID, v.id), name: driveName(v) });
    }
  }
  if (teams.length === 0) {
    for (const v of list(reply.subvolumes ?? reply.volumes).map(obj)) {
      drives.push({ teamId: num(v.groupID ?? v.groupId ?? v.teamID), teamName: text(v.groupName, v.teamName, '未命名团队'), volumeID: text(v.displayID, v.id), name: driveName(v) });
    }
  }
  return drives.filter((d) => d.volumeID !== '' && d.teamId > 0);
}

export interface ImageEntry {
  id: number;
  snapshotId: number;
  name: string;
  description: string;
  usable: boolean;
  licenseURL: string;
  needsLicense: boolean;
}

export const IMAGE_SOURCES = [
  { mode: 'system', label: '系统镜像' },
  { mode: 'group', label: '共享镜像' },
  { mode: 'personal-env', label: '个人环境' },
  { mode: 'team-env', label: '团队环境' },
];

function readImages(reply: Json, mode: string): ImageEntry[] {
  const env = mode.endsWith('-env');
  const rows = env ? reply.snapshots : reply.images;
  if (!Array.isArray(rows)) throw new Error('镜像列表响应异常，请重试');
  return rows.map(obj).map((e) => {
    const image = obj(e.image);
    const imageId = num(e.imageID ?? e.image_id ?? image.id ?? (env ? 0 : e.id));
    const usable = env
      ? num(e.imageStatus) === 1 && (e.enabled === true || mode === 'team-env') && e.resumable === true && !num(e.mismatchReason) && num(e.status) === 3 && imageId > 0
      : imageId > 0;
    return {
      id: imageId,
      snapshotId: env ? num(e.id) : 0,
      name: text(e.alias, e.subject, e.name, '未命名环境'),
      description: text(e.desc, e.description, '可用于当前实例'),
      usable,
      licenseURL: text(e.licenseURL, e.licenseUrl),
      needsLicense: num(e.licenseType) !== 0,
    };
  });
}
export function useOperationForm(record: InstanceRecord, initialAction: OperationAction) {
  const facts = operationFacts(record);
  const [action, setAction] = useState<OperationAction>(initialAction);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const [kept, setKept] = useState<Json | null>(null);

  const n = record.entry;
  const snap = obj(list(n.snapshots).at(-1) ?? n.snapshot);
  const savingAction = action === 'save-personal' || action === 'save-team';
  const [name, setName] = useState(() => (savingAction && facts.saving ? text(snap.subject, record.name) : record.name));
  const [releaseAfterSave, setReleaseAfterSave] = useState(() => obj(snap.attributes).isReleaseNode === true);
  const [autoSwitch, setAutoSwitch] = useState(() => obj(obj(n.order).extra).orderToBilling === true);
  const [quantity, setQuantity] = useState<number | null>(null);
  const [paymentType, setPaymentType] = useState(0);
  const [command, setCommand] = useState(() => prefillCommand(record.command));
  const [envs, setEnvs] = useState(record.env);
  const [mountText, setMountText] = useState(() => record.mounts.map((m) => `${m.source}:${m.dest}:${m.readOnly ? 'ro' : 'rw'}`).join('\n'));
  const imagePorts: PortEntry[] = list(obj(obj(n.node).image).ports).map(obj).map((p) => ({ protocol: num(p.protocol), srcPort: num(p.srcPort ?? p.port) }));
  const [portText, setPortText] = useState(() =>
    record.ports
      .filter((p) => (p.protocol === 1 || p.protocol === 2) && !imagePorts.some((i) => i.srcPort === p.port))
      .map((p) => `${p.protocol}:${p.port}`)
      .join('\n'),
  );
  const [vnc, setVnc] = useState(() => record.env.includes('USEVNC=1'));
  const [tmux, setTmux] = useState(false);
  const [volume, setVolume] = useState('');
  const [source, setSource] = useState('system');
  const [imagePage, setImagePage] = useState(1);
  const [imageKeywords, setImageKeywords] = useState('');
  const [imageDraft, setImageDraft] = useState('');
  const [chosenImage, setChosenImage] = useState<ImageEntry | null>(null);
  const [licenseAccepted, setLicenseAccepted] = useState(false);

  const dataAction = initialAction;
  const data = useQuery({
    queryKey: instanceKeys.operation(record.id, dataAction, source, imagePage, imageKeywords),
    queryFn: ({ signal }) =>
      InstanceService.GetOperationData.withOptions({ signal }, record.id, {
        action: dataAction,
        mode: dataAction === 'switch-image' ? source : '',
        page: imagePage,
        keywords: imageKeywords,
        displayNodeID: record.displayID,
      }).then(flatten),
    enabled: needsOperationData(dataAction),
    staleTime: Infinity,
    gcTime: 0,
  });
  const reply = data.data ?? {};
  const loading = needsOperationData(dataAction) && data.isPending;

  // Resume: the target machine and what it allows.
  const machine = reply.machine === undefined || reply.machine === null ? null : obj(reply.machine);
  const hw = obj(obj(n.node).hardware ?? n.hardware);
  const rule = quantityRule(machine ?? {}, facts.unitStep, num(hw.maxRentableNum));
  const qty = quantity ?? startQuantity(rule, record.quantity);
  const packages = machine ? readPackages(machine) : [];
  const chosenPackage = paymentType === 0 ? null : (packages.find((p) => p.paymentType === paymentType) ?? null);
  const balance = readBalance(reply);
  const drives = action === 'save-team' ? readTeamDrives(reply) : [];
  const chosenVolume = volume || drives[0]?.volumeID || '';
  let images: ImageEntry[] = [];
  let imageError = '';
  if (action === 'switch-image' && data.data) {
    try {
      images = readImages(reply, source);
    } catch (err) {
      imageError = (err as Error).message;
    }
  }

  const ports = parsePorts(portText, imagePorts, vnc);
  const mounts = parseMounts(mountText);
  const price =
    action === 'renew-package' ? facts.renewalPriceCent : action === 'resume' && machine ? resumePriceCent(machine, rule, qty, chosenPackage) : 0;

  const errors: string[] = [];
  let quantityError = '';
  let commandError = '';
  if (action === 'resume') {
    if (!machine && !loading && !data.isError) errors.push('目标机器已不可用，请刷新后重试');
    quantityError = checkQuantity(rule, qty);
    commandError = checkCommand(command);
    if (paymentType !== 0 && !chosenPackage) errors.push('所选套餐不可用');
    if (chosenPackage) errors.push(checkBalance(balance, price));
  }
  if (action === 'renew-package' && !loading) errors.push(checkBalance(balance, price));
  // A paying action without a price to show cannot pay.
  if (paysNow(action, paymentType) && !loading && price <= 0) errors.push('请先确认费用后再支付');
  const needsName = action === 'remark' || savingAction;
  const nameError = needsName ? checkName(name) : '';
  if (action === 'save-team' && chosenVolume === '') errors.push('当前区域没有可写入的团队子网盘');
  const imageIncomplete =
    action === 'switch-image' && (!chosenImage || !chosenImage.usable || (chosenImage.needsLicense && !licenseAccepted));
  const portError = action === 'resume' || action === 'switch-image' ? (ports.ok ? '' : ports.error) : '';
  const mountError = action === 'resume' ? (mounts.ok ? '' : mounts.error) : '';
  const blockingText = errors.find((e) => e !== '') ?? '';
  const blocked = blockingText !== '' || imageIncomplete || !!quantityError || !!commandError || !!nameError || !!portError || !!mountError || loading || busy || data.isError;

  const title = action === 'switch-billing' ? `修改到期策略（${facts.releasesAtExpiry ? '到期后自动释放' : '到期后按时计费'}）` : OPERATION_TITLES[action];

  return {
    record,
    action,
    setAction,
    busy,
    setBusy,
    failure,
    setFailure,
    kept,
    setKept,
    facts,
    n,
    savingAction,
    name,
    setName,
    releaseAfterSave,
    setReleaseAfterSave,
    autoSwitch,
    setAutoSwitch,
    setQuantity,
    paymentType,
    setPaymentType,
    command,
    setCommand,
    envs,
    setEnvs,
    mountText,
    setMountText,
    imagePorts,
    portText,
    setPortText,
    vnc,
    setVnc,
    tmux,
    setTmux,
    setVolume,
    source,
    setSource,
    imagePage,
    setImagePage,
    setImageKeywords,
    imageDraft,
    setImageDraft,
    chosenImage,
    setChosenImage,
    licenseAccepted,
    setLicenseAccepted,
    data,
    loading,
    machine,
    rule,
    qty,
    packages,
    chosenPackage,
    balance,
    drives,
    chosenVolume,
    images,
    imageError,
    ports,
    mounts,
    price,
    quantityError,
    commandError,
    needsName,
    nameError,
    portError,
    mountError,
    blockingText,
    blocked,
    title,
  };
}

export type OperationForm = ReturnType<typeof useOperationForm>;
