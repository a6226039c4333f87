import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { toast } from 'sonner';
import { logFailure } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { analytics } from '../../shared/services';
import { InstanceService } from '../../bindings';
import { userMessage } from '../../lib/failure';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { openInSystemBrowser } from '../../runtime/shell';
import { walletStore } from '../../stores/wallet';
import { Button, Checkbox, Dialog, Field } from '../../ui';
import {
  checkBalance,
  checkCommand,
  checkName,
  checkQuantity,
  failureServerCode,
  isDestructive,
  needsOperationData,
  OPERATION_TITLES,
  operationDescription,
  operationFacts,
  operationFailureText,
  packageLabel,
  parseMounts,
  parsePorts,
  paysNow,
  prefillCommand,
  quantityHint,
  quantityRule,
  readBalance,
  readPackages,
  resumePriceCent,
  startQuantity,
  usesOperate,
  type OperationAction,
  type PortEntry,
} from './operations';
import { flatten, isWebLink, list, num, obj, text, timeText, type InstanceRecord, type Json } from './record';
import s from './instances.module.css';
import { instanceKeys } from './keys';

const money = (cent: number | null) => (cent === null ? '--' : `¥${(cent / 100).toFixed(2)}`);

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

interface ImageEntry {
  id: number;
  snapshotId: number;
  name: string;
  description: string;
  usable: boolean;
  licenseURL: string;
  needsLicense: boolean;
}

const IMAGE_SOURCES = [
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

export function OperationDialog({ record, initialAction, onClose }: { record: InstanceRecord; initialAction: OperationAction; onClose: () => void }) {
  const queryClient = useQueryClient();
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

  const submit = async () => {
    setBusy(true);
    setFailure('');
    if (action === 'release') analytics.event('release_node', { id: record.id });
    else analytics.event('instance_operation', { action, id: record.id });
    try {
      if (usesOperate(action)) {
        await InstanceService.Operate(record.id, action, name.trim());
      } else {
        const options: Json = kept
          ? { ...kept, action }
          : {
              action,
              subject: savingAction ? name.trim() : '',
              releaseAfterSave: savingAction && !record.packaged && releaseAfterSave,
              volumeID: action === 'save-team' ? chosenVolume : '',
              imageID: action === 'switch-image' ? (chosenImage?.id ?? 0) : 0,
              snapshotID: action === 'switch-image' ? (chosenImage?.snapshotId ?? 0) : 0,
              hardwareQty: action === 'resume' ? qty : 0,
              paymentType: action === 'resume' ? paymentType : 0,
              autoSwitch: (action === 'resume' && paymentType !== 0) || action === 'renew-package' || action === 'switch-billing' ? autoSwitch : false,
              command: action === 'resume' ? command : '',
              envs: action === 'resume' ? envs : '',
              ports: (action === 'resume' || action === 'switch-image') && ports.ok ? ports.value : [],
              mounts: action === 'resume' && mounts.ok ? mounts.value : [],
              vncSupport: action === 'resume' || action === 'switch-image' ? vnc : false,
              tmuxSupport: action === 'switch-image' ? tmux : false,
              expectedPriceCent: paysNow(action, paymentType) ? price : 0,
            };
        const result = obj(await InstanceService.ExecuteOperation(record.id, options));
        if (action !== 'sync-storage' && result.migrationRequired === true) {
          setKept(options);
          setAction('sync-storage');
          setBusy(false);
          return;
        }
        if (action === 'sync-storage' && !num(obj(result.node).id) && !text(result.syncTaskID)) {
          throw new Error('快照迁移响应异常，请刷新后重试');
        }
      }
      toast.success(
        action === 'pause'
          ? '已提交暂停请求，请等待临时快照创建完成'
          : action === 'sync-storage'
            ? '已提交快照迁移请求，请在实例详情查看进度'
            : `${OPERATION_TITLES[action]}请求已完成`,
      );
      void queryClient.invalidateQueries({ predicate: instanceKeys.listsAndDetails });
      // An operation may have paid or stopped a charge: the side bar's balance must not stay behind.
      void walletStore.getState().refresh(true);
      onClose();
    } catch (err) {
      logFailure(`instances.${action}`, err);
      setFailure(err instanceof Error && err.message === '快照迁移响应异常，请刷新后重试' ? err.message : operationFailureText(action, err));
      if (failureServerCode(err) === 219) void queryClient.invalidateQueries({ predicate: instanceKeys.lists });
      setBusy(false);
    }
  };

  const body = (
    <>
      <p className={s.sub}>{`${record.displayID} · ${record.region || '--'}`}</p>
      {loading && <p role="status">正在获取操作信息…</p>}
      {data.isError && (
        <div className={s.alert} role="alert">
          {userMessage(data.error, { fallback: '获取操作信息失败', showText: true })}
          <Button onClick={() => void data.refetch()}>重新获取</Button>
        </div>
      )}
      {needsName && (
        <Field label={action === 'remark' ? '实例备注' : '环境名称'} error={nameError}>
          <input value={name} maxLength={32} readOnly={savingAction && facts.saving} onChange={(e) => setName(e.target.value)} />
        </Field>
      )}
      {action === 'save-team' && drives.length > 0 && (
        <Field label="子网盘">
          <select value={chosenVolume} onChange={(e) => setVolume(e.target.value)}>
            {drives.map((d) => (
              <option key={`${d.teamId}-${d.volumeID}`} value={d.volumeID}>{`${d.teamName} · ${d.name}`}</option>
            ))}
          </select>
        </Field>
      )}
      {savingAction && !record.packaged && (
        <>
          <Checkbox label="保存成功后自动释放机器" checked={releaseAfterSave} onChange={setReleaseAfterSave} />
          <p className={s.sub}>若环境保存失败，将自动恢复机器运行，请注意费用消耗。</p>
        </>
      )}
      {action === 'resume' && machine && (
        <>
          <Field label="租赁数量" error={quantityError}>
            <input type="number" min={rule.step} max={rule.max} step={rule.step} value={qty} onChange={(e) => setQuantity(Number(e.target.value))} />
          </Field>
          <p className={s.sub}>{quantityHint(rule)}</p>
          <Field label="计费方式">
            <select value={paymentType} onChange={(e) => setPaymentType(Number(e.target.value))}>
              <option value={0}>按时计费</option>
              {packages.map((p) => (
                <option key={p.id} value={p.paymentType}>
                  {packageLabel(p.paymentType)}
                </option>
              ))}
            </select>
          </Field>
          <p>
            {`${chosenPackage ? '套餐费用' : '每小时费用'} ${money(price)} · 账户余额 ${money(balance)}`}
          </p>
          {chosenPackage && <Checkbox label="到期后自动转按时计费" checked={autoSwitch} onChange={setAutoSwitch} />}
          <p className={s.sub}>{`将使用实例${record.displayID} 的临时快照恢复。`}</p>
          {obj(machine.attributes).isXEnabled === true && imagePorts.some((p) => p.protocol === 3) && (
            <Checkbox label="开启 VNC" checked={vnc} onChange={setVnc} />
          )}
          <details>
            <summary>高级配置</summary>
            <Field label="入口命令" error={commandError}>
              <textarea rows={3} value={command} onChange={(e) => setCommand(e.target.value)} />
            </Field>
            <Field label="环境变量（以分号分隔）">
              <input value={envs} onChange={(e) => setEnvs(e.target.value)} />
            </Field>
            <Field label="挂载配置（源路径:目标路径:ro|rw）" error={mountError}>
              <textarea rows={2} value={mountText} onChange={(e) => setMountText(e.target.value)} />
            </Field>
            <Field label="自定义端口（1 为 SSH，2 为 HTTP）" error={portError}>
              <textarea rows={2} value={portText} onChange={(e) => setPortText(e.target.value)} />
            </Field>
          </details>
        </>
      )}
      {action === 'renew-package' && (
        <dl className={s.rows}>
          {[
            ['续费费用', money(price)],
            ['账户余额', money(balance)],
            ['当前有效期', record.packageDeadline ? timeText(record.packageDeadline) : '--'],
          ].map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
      {(action === 'renew-package' || action === 'switch-billing') && (
        <Checkbox label="到期后自动转按时计费" checked={autoSwitch} onChange={setAutoSwitch} />
      )}
      {action === 'switch-billing' && (
        <p>
          {`系统将在${record.packageDeadline ? timeText(record.packageDeadline) : '--'} 套餐到期时`}
          {autoSwitch
            ? `转为按时计费（¥${record.hourlyPrice}/小时）。请保证余额充足，余额不足时实例将被自动释放。`
            : '自动释放本实例，请提前保存环境和数据，释放后无法找回。'}
        </p>
      )}
      {action === 'switch-image' && (
        <>
          <Field label="镜像来源">
            <select
              value={source}
              onChange={(e) => {
                setSource(e.target.value);
                setImagePage(1);
                setChosenImage(null);
              }}
            >
              {IMAGE_SOURCES.map((o) => (
                <option key={o.mode} value={o.mode}>
                  {o.label}
                </option>
              ))}
            </select>
          </Field>
          <form
            className={s.search}
            onSubmit={(e) => {
              e.preventDefault();
              setImageKeywords(imageDraft.trim());
              setImagePage(1);
            }}
          >
            <input className={s.input} aria-label="搜索镜像或环境" placeholder="搜索镜像或环境" value={imageDraft} onChange={(e) => setImageDraft(e.target.value)} />
            <Button type="submit">搜索</Button>
          </form>
          {imageError && <p role="alert">{imageError}</p>}
          {data.data && !imageError && images.length === 0 && <p>暂无可用镜像或环境</p>}
          <div role="radiogroup" aria-label="镜像或环境" className={s.imageList}>
            {images.map((img) => (
              <label key={`${img.id}-${img.snapshotId}`} className={s.imageItem} title={img.usable ? undefined : '该环境状态或基础镜像与当前主机不匹配，无法使用'}>
                <input
                  aria-label={img.name}
                  type="radio"
                  name="image"
                  disabled={!img.usable}
                  checked={chosenImage?.id === img.id && chosenImage.snapshotId === img.snapshotId}
                  onChange={() => {
                    setChosenImage(img);
                    setLicenseAccepted(false);
                  }}
                />
                <span>
                  <strong>{img.name}</strong>
                  <span className={s.sub}> {img.description}</span>
                </span>
              </label>
            ))}
          </div>
          <div className={s.rowActions}>
            <Button disabled={imagePage <= 1} onClick={() => setImagePage(imagePage - 1)}>
              上一页
            </Button>
            <Button disabled={images.length < 12} onClick={() => setImagePage(imagePage + 1)}>
              下一页
            </Button>
          </div>
          {chosenImage && <p>{`已选择：${chosenImage.name}`}</p>}
          {chosenImage?.needsLicense && (
            <div className={s.licence}>
              <Checkbox label="我已阅读并同意所选镜像的许可协议" checked={licenseAccepted} onChange={setLicenseAccepted} />
              <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.modelLicenses)}>
                查看镜像 License 说明
              </Button>
              {isWebLink(chosenImage.licenseURL) && (
                <Button variant="link" onClick={() => openInSystemBrowser(chosenImage.licenseURL)}>
                  查看许可协议
                </Button>
              )}
            </div>
          )}
          <Checkbox label="开启 VNC" checked={vnc} onChange={setVnc} />
          <Checkbox label="开启 tmux" checked={tmux} onChange={setTmux} />
          <Field label="自定义端口（协议:端口）" error={portError}>
            <textarea rows={2} value={portText} onChange={(e) => setPortText(e.target.value)} />
          </Field>
          <p className={s.sub}>{`剩余切换镜像 / 重置系统次数：${num(obj(n.migration).availableTimes)}`}</p>
        </>
      )}
      {blockingText && <p className={s.fieldNote}>{blockingText}</p>}
      {failure && (
        <p className={s.alert} role="alert">
          {failure}
        </p>
      )}
    </>
  );

  return (
    <Dialog open onClose={onClose} title={title} description={operationDescription(action)} busy={busy} size="medium" body={body}>
      <Button disabled={busy} onClick={onClose}>
        取消
      </Button>
      <Button variant={isDestructive(action) ? 'danger' : 'primary'} disabled={blocked} onClick={() => void submit()}>
        {busy ? '正在提交…' : '确认'}
      </Button>
    </Dialog>
  );
}
