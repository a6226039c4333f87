import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';
import { reportFailure } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { analytics } from '../../shared/services';
import { AuthService } from '../../bindings';
import { userMessage } from '../../lib/failure';
import { formatDateTime, formatMoneyCent } from '../../lib/formats';
import { readLocal, writeLocal } from '../../lib/storage';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useRegionLabel } from '../../stores/regions';
import { useSession } from '../../stores/session';
import { walletStore } from '../../stores/wallet';
import { Button, Checkbox, Dialog, Field } from '../../ui';
import { ImagePicker } from './ImagePicker';
import { listPools, rentalAccount, rentInstance, type ImageChoice, type ImagePort } from './api';
import {
  affordableHours,
  checkPorts,
  checkQuantity,
  DEFAULT_COMMAND,
  environmentQuantity,
  envText,
  isAvailable,
  MAX_PORTS,
  MODE_ORDER,
  MODES,
  modePrice,
  priceText,
  pickHost,
  rentalFailureText,
  SCOPES,
  sortRegions,
  unitText,
  warningsFor,
  type RentalWarning,
  WARNING_KEYS,
  type BillingMode,
  type ComputeScope,
  type Pool,
  type PortRow,
} from './rules';
import s from './rental.module.css';
import { rentalKeys } from './keys';
import { answeredAt, usePolling } from '../../shared/usePolling';

const REFRESH_MS = 60_000;
const yuan = (v: number) => `¥${v.toFixed(2)}`;
const nowMs = () => Date.now();

interface Config {
  ports: PortRow[];
  envs: Array<{ key: string; value: string }>;
  command: string;
  vnc: boolean;
  tmux: boolean;
}

const emptyConfig = (): Config => ({ ports: [], envs: [], command: DEFAULT_COMMAND, vnc: false, tmux: false });


export default function RentalPage() {
  const navigate = useNavigate();
  const label = useRegionLabel();
  const user = useSession((st) => st.user);
  const [scope, setScope] = useState<ComputeScope>('gpu');
  const [regionFilter, setRegionFilter] = useState<string | null>(null);
  const [modelFilter, setModelFilter] = useState('');
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [quantityText, setQuantityText] = useState('1');
  const [quantity, setQuantity] = useState(1);
  const [mode, setMode] = useState<BillingMode>('hourly');
  const [image, setImage] = useState<ImageChoice | null>(null);
  const [config, setConfig] = useState<Config>(emptyConfig);
  const [advanced, setAdvanced] = useState(false);
  const [licenceAccepted, setLicenceAccepted] = useState(false);
  const [picker, setPicker] = useState(false);
  const [payDetails, setPayDetails] = useState(false);
  const [autoSwitch, setAutoSwitch] = useState(false);
  const [warnings, setWarnings] = useState<RentalWarning[]>([]);
  const warning = warnings[0] ?? null;
  const [dontShow, setDontShow] = useState(false);
  const [openRegion, setOpenRegion] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [diskNeed, setDiskNeed] = useState<number | null>(null);

  const pools = useQuery({
    queryKey: rentalKeys.pools(scope, regionFilter),
    queryFn: ({ signal }) => listPools(scope, regionFilter === null ? [] : [regionFilter], { signal }),
    refetchOnWindowFocus: 'always',
  });
  usePolling(pools.refetch, answeredAt(pools), REFRESH_MS, true);
  const account = useQuery({
    queryKey: rentalKeys.account(),
    queryFn: ({ signal }) => rentalAccount({ signal }),
    refetchOnWindowFocus: 'always',
  });
  usePolling(account.refetch, answeredAt(account), REFRESH_MS, true);

  const refetchPools = pools.refetch;
  const refetchAccount = account.refetch;
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === 'visible') {
        void refetchPools();
        void refetchAccount();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [refetchPools, refetchAccount]);

  const all = useMemo(() => pools.data?.pools ?? [], [pools.data]);
  const regions = useMemo(() => {
    const byKey = new Map<string, string>();
    for (const r of pools.data?.regions ?? []) byKey.set(r.key, r.label);
    // The loaded pools name the regions; a filtered load (or an empty one) also
    // offers the reply's region list, so another region stays one choice away.
    const keys = new Set(all.map((p) => p.domainKey));
    if (keys.size === 0 || regionFilter !== null) for (const k of byKey.keys()) keys.add(k);
    const entries = [...keys].map((key) => ({
      key,
      label: /^\d+$/.test(key) ? label(Number(key)) || byKey.get(key) || key : byKey.get(key) || key,
    }));
    return sortRegions(entries);
  }, [all, pools.data, label, regionFilter]);
  const models = useMemo(
    () =>
      [...new Set(all.map((p) => p.model))].sort((a, b) => a.localeCompare(b, 'zh-CN', { numeric: true })),
    [all],
  );
  const shown = all.filter((p) => modelFilter === '' || p.model === modelFilter);
  const chosenPool = shown.find((p) => p.id === chosenId && isAvailable(p)) ?? shown.find(isAvailable) ?? null;

  const required = chosenPool && image?.kind === 'env' ? environmentQuantity(chosenPool, image.diskBytes, image.quantity) : 0;
  const price = chosenPool ? modePrice(chosenPool, quantity, mode) : null;
  const hourly = chosenPool ? modePrice(chosenPool, quantity, 'hourly') : null;
  const acct = account.data ?? null;
  const hours =
    acct && hourly ? affordableHours(acct.balanceCent, acct.bonusMoneyCent, hourly.expectedCent, acct.rentingHourlyCostCent) : null;
  const defaultPorts = 2 + (config.vnc ? 1 : 0);
  const openedRegions = (user?.domainServicesVolume ?? []).map((v) => v.domain);

  const resetChoice = () => {
    setMode('hourly');
    setConfig(emptyConfig());
    setImage(null);
    setLicenceAccepted(false);
    setQuantity(1);
    setQuantityText('1');
  };

  const choosePool = (pool: Pool) => {
    if (pool.id === chosenPool?.id) return;
    setChosenId(pool.id);
    setQuantity(pool.step);
    setQuantityText(String(pool.step));
    setMode('hourly');
    setConfig(emptyConfig());
  };

  const chooseScope = (next: ComputeScope) => {
    setScope(next);
    setRegionFilter(null);
    setModelFilter('');
    setChosenId(null);
    resetChoice();
  };

  const acceptQuantity = (textValue: string) => {
    if (!chosenPool) return;
    const check = checkQuantity(textValue, chosenPool, required);
    if (check.message) toast.warning(check.message);
    if (check.value !== null) {
      setQuantity(check.value);
      setQuantityText(String(check.value));
    } else setQuantityText(String(quantity));
  };
  const stepQuantity = (delta: number) => {
    if (!chosenPool) return;
    acceptQuantity(String(quantity + delta * chosenPool.step));
  };

  const applyImage = (choice: ImageChoice) => {
    setImage(choice);
    setLicenceAccepted(false);
    const windows = chosenPool?.flags.windows ?? false;
    setConfig((c) => ({
      ...c,
      command: choice.command || c.command,
      envs: choice.envs.length > 0 ? choice.envs : c.envs,
      ports: choice.kind === 'env' ? choice.ports : c.ports,
      vnc: choice.vnc && (chosenPool?.flags.vnc ?? false) && !windows,
      tmux: choice.tmux && !windows,
    }));
    if (chosenPool && choice.kind === 'env') {
      const need = environmentQuantity(chosenPool, choice.diskBytes, choice.quantity);
      if (need > quantity) setDiskNeed(need);
    }
  };

  const expandDisk = () => {
    if (!chosenPool || diskNeed === null) return;
    setDiskNeed(null);
    if (diskNeed > chosenPool.maxUnits) {
      toast.error(`当前无可用主机满足 ${diskNeed}${unitText(chosenPool)} 申请`);
      return;
    }
    setQuantity(diskNeed);
    setQuantityText(String(diskNeed));
  };

  /** Step 1 of ordering: what must hold before anything is asked or sent. */
  const validate = (): string | null => {
    if (!image) return '请选择镜像';
    if (!chosenPool || !isAvailable(chosenPool)) return '当前资源暂时无可用库存';
    if (required > quantity) return `当前环境要求配置不低于 ${required}${unitText(chosenPool)}`;
    if (image.licence && !licenceAccepted) return '请先确认镜像 License';
    const ports = checkPorts(config.ports, defaultPorts);
    if (ports) return ports;
    if (!config.command.startsWith('#!/bin/bash\n')) return '入口命令请以 #!/bin/bash 为首行';
    if (!pickHost(chosenPool.hosts, quantity, image.id)) return `当前无可用主机满足 ${quantity}${unitText(chosenPool)} 申请`;
    if (!price || price.expectedCent <= 0) return '请先确认费用后再支付';
    return null;
  };

  const order = () => {
    if (submitting) return;
    const problem = validate();
    if (problem) {
      toast.error(problem);
      return;
    }
    if (!openedRegions.includes(chosenPool!.domain)) {
      setOpenRegion(true);
      return;
    }
    continueOrder();
  };

  const continueOrder = () => {
    const pool = chosenPool!;
    if (mode !== 'hourly') {
      if (!pool.packages[mode]) {
        toast.error('当前型号暂不支持该包时计费方式，请切换为按时计费');
        return;
      }
      setAutoSwitch(false);
      setPayDetails(true);
      return;
    }
    const ws = warningsFor(pool, (key) => readLocal(key) !== null);
    if (ws.length > 0) {
      setDontShow(false);
      setWarnings(ws);
      return;
    }
    void submit(false);
  };

  const confirmOpenRegion = async () => {
    const pool = chosenPool;
    if (!pool) return;
    setSubmitting(true);
    try {
      await AuthService.RegisterUserDomain(pool.domain);
    } catch (err) {
      setSubmitting(false);
      reportFailure({ name: 'rental.open-region', fallback: '开通区域失败，请重试或联系客服', showText: true }, err);
      return;
    }
    const ok = await useSession.getState().refresh();
    setSubmitting(false);
    setOpenRegion(false);
    if (!ok) {
      toast.error('区域已开通，但登录状态已失效，请重新登录后再试');
      return;
    }
    const opened = (useSession.getState().user?.domainServicesVolume ?? []).some((v) => v.domain === pool.domain);
    if (!opened) {
      toast.error('暂未获取到已开通区域，请稍后重新确认');
      return;
    }
    continueOrder();
  };

  // Each warning in turn; the order goes out after the last one.
  const acknowledge = () => {
    if (!warning) return;
    if (dontShow) writeLocal(WARNING_KEYS[warning], String(nowMs()));
    const rest = warnings.slice(1);
    setDontShow(false);
    setWarnings(rest);
    if (rest.length === 0) void submit(false);
  };

  const submit = async (switchToHourly: boolean) => {
    const pool = chosenPool;
    // Only the price the page showed is ever paid; without one nothing is sent.
    if (!pool || !image || !price || price.expectedCent <= 0 || submitting) return;
    setSubmitting(true);
    analytics.event('create_node', { hardware_qty: quantity, machine_category: SCOPES[scope].category, resource_pool_id: pool.id });
    try {
      await rentInstance({
        resourcePoolID: pool.id,
        category: SCOPES[scope].category,
        quantity,
        imageID: image.kind === 'image' ? image.id : 0,
        snapshotID: image.kind === 'env' ? image.id : 0,
        paymentType: MODES[mode].paymentType,
        expectedPriceCent: price.expectedCent,
        autoSwitch: switchToHourly,
        command: config.command,
        envs: envText(config.envs),
        ports: config.ports.map((p) => ({ protocol: p.protocol === 'http' ? 2 : 1, srcPort: Number(p.port) })),
        mounts: pool.flags.thirdParty
          ? []
          : image.kind === 'env' && image.mounts.length > 0
            ? image.mounts
            : [{ source: '/', dest: '/mnt', readOnly: false }],
        vncSupport: config.vnc,
        tmuxSupport: config.tmux,
      });
      setPayDetails(false);
      toast.success('恭喜您，租用成功！');
      void walletStore.getState().refresh(true);
      void account.refetch();
      void navigate('/instances');
    } catch (err) {
      const failure = reportFailure(
        { name: 'rental.rent', fallback: '租用失败', showText: true, codeText: (code) => rentalFailureText(code, mode !== 'hourly') },
        err,
      );
      if (failure.kind === 'coded' && (failure.code === 200053 || failure.code === 53)) void pools.refetch();
    } finally {
      setSubmitting(false);
    }
  };

  const unit = chosenPool ? unitText(chosenPool) : '';
  const balance = acct?.balanceCent ?? null;
  const balanceShort = price !== null && balance !== null && price.totalYuan * 100 > balance;

  return (
    <div className={s.page}>
      <div className={s.toolbar}>
        <Button variant="link" onClick={() => void navigate('/instances')}>
          返回我的实例
        </Button>
        <div role="tablist" aria-label="算力类型" className={s.tabs}>
          {(Object.keys(SCOPES) as ComputeScope[]).map((sc) => (
            <button key={sc} type="button" role="tab" aria-selected={scope === sc} className={s.tab} onClick={() => chooseScope(sc)}>
              {SCOPES[sc].label}
            </button>
          ))}
        </div>
        <Field label="选择区域">
          <select
            value={regionFilter ?? ''}
            onChange={(e) => {
              setRegionFilter(e.target.value === '' ? null : e.target.value);
              setModelFilter('');
            }}
          >
            <option value="">全部区域</option>
            {regions.map((r) => (
              <option key={r.key} value={r.key}>
                {r.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="选择型号">
          <select value={modelFilter} onChange={(e) => setModelFilter(e.target.value)}>
            <option value="">全部型号</option>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <p className={s.note}>{SCOPES[scope].description}</p>

      {pools.isPending ? (
        <p className={s.state}>正在加载…</p>
      ) : pools.isError && !pools.data ? (
        <div className={s.state} role="alert">
          <strong>资源加载失败</strong>
          <span>{userMessage(pools.error, { fallback: '获取主机列表失败，请稍后重试', showText: true })}</span>
          <Button onClick={() => void pools.refetch()}>重试</Button>
        </div>
      ) : shown.length === 0 ? (
        <p className={s.state}>{SCOPES[scope].empty}</p>
      ) : (
        <div className={s.pools} role="radiogroup" aria-label="资源">
          {shown.map((p) => (
            <PoolCard
              key={p.id}
              pool={p}
              chosen={p.id === chosenPool?.id}
              quantity={p.id === chosenPool?.id ? quantity : p.step}
              mode={p.id === chosenPool?.id ? mode : 'hourly'}
              regionName={label(p.domain)}
              onChoose={() => choosePool(p)}
            />
          ))}
        </div>
      )}

      {chosenPool && (
        <section className={s.panel} aria-label="租用配置">
          <div className={s.quantity}>
            <span className={s.label}>租用数量</span>
            <Button aria-label="减少数量" onClick={() => stepQuantity(-1)}>
              −
            </Button>
            <input
              aria-label="租用数量"
              className={s.quantityInput}
              inputMode="numeric"
              value={quantityText}
              onChange={(e) => setQuantityText(e.target.value)}
              onBlur={() => acceptQuantity(quantityText)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') acceptQuantity(quantityText);
              }}
            />
            <Button aria-label="增加数量" onClick={() => stepQuantity(1)}>
              +
            </Button>
            <span className={s.note}>
              最多{chosenPool.maxUnits}
              {unit}可用
            </span>
          </div>

          <div className={s.modes} role="radiogroup" aria-label="计费方式">
            {MODE_ORDER.map((m) => {
              const mp = modePrice(chosenPool, quantity, m);
              const disabled = m !== 'hourly' && !mp.available;
              const title = m === 'hourly' ? '按时' : m === 'monthly' ? '包月' : m === 'weekly' ? '包周' : '包日';
              return (
                <button
                  key={m}
                  type="button"
                  role="radio"
                  aria-checked={mode === m}
                  aria-label={MODES[m].label}
                  disabled={disabled}
                  title={disabled ? '当前型号暂不支持' : undefined}
                  className={s.mode}
                  onClick={() => setMode(m)}
                >
                  <span className={s.modeTitle}>{title}</span>
                  <span className={s.modePrice}>{yuan(mp.totalYuan)}</span>
                  <span className={s.note}>
                    {m === 'hourly' ? '灵活使用' : disabled ? '暂不可用' : `约 ${mp.perHourYuan.toFixed(2)} 元/小时`}
                  </span>
                </button>
              );
            })}
          </div>

          <div className={s.imageRow}>
            <span className={s.label}>镜像</span>
            <span>{image ? image.name : '暂未选择镜像'}</span>
            <Button onClick={() => setPicker(true)}>选择镜像</Button>
          </div>
          {image?.licence && (
            <div className={s.notice}>
              <strong>使用规范</strong>
              <span>
                使用本镜像前，请确认已阅读并同意遵守发布方
                <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.modelLicenses)}>
                  《镜像 License 说明》
                </Button>
              </span>
              <Checkbox label="我已阅读并同意遵守 License" checked={licenceAccepted} onChange={setLicenceAccepted} />
            </div>
          )}
          {chosenPool.domain === 11 && (
            <div className={s.notice}>
              <strong>性能提示</strong>
              <span>亚太2区网盘读写速度较慢。如需进行模型训练，建议将数据直接存储在计算实例中。</span>
            </div>
          )}

          {!chosenPool.flags.windows && (image?.vnc || image?.tmux) && (
            <div className={s.imageRow}>
              <span className={s.label}>预设工具</span>
              {image.vnc && chosenPool.flags.vnc && (
                <Button onClick={() => setConfig((c) => ({ ...c, vnc: !c.vnc }))}>{config.vnc ? '关闭 VNC' : '开启 VNC'}</Button>
              )}
              {image.tmux && (
                <Button onClick={() => setConfig((c) => ({ ...c, tmux: !c.tmux }))}>{config.tmux ? '关闭 Tmux' : '开启 Tmux'}</Button>
              )}
            </div>
          )}

          <div className={s.advanced}>
            <div className={s.imageRow}>
              <span className={s.label}>高级配置</span>
              <Button variant="link" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
                {advanced ? '收起' : '展开'}
              </Button>
            </div>
            {advanced && (
              <AdvancedConfig config={config} setConfig={setConfig} defaultPorts={defaultPorts} imagePorts={image?.defaultPorts ?? []} showEnvs={!chosenPool.flags.windows && !chosenPool.flags.hyper} />
            )}
          </div>
          <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.billingFaq)}>
            计费说明
          </Button>
        </section>
      )}

      <div className={s.summary}>
        <span>
          租用确认：区域 {chosenPool ? label(chosenPool.domain) : '--'} · {MODES[mode].label} · {image?.name ?? '暂未选择镜像'} · 容器实例{' '}
          {quantity}
          {unit}
        </span>
        <span className={s.note}>
          {mode === 'hourly'
            ? hours !== null && (
                <span title="（账户余额 + Pellix）÷（当前所选机器每小时费用 + 已在租机器每小时费用），向下取整到整小时。不含优惠券和时长卡。">
                  预估可租用 {hours} 小时
                </span>
              )
            : price && price.savingYuan > 0 && `为您节省${yuan(price.savingYuan)}`}
        </span>
        {price && <strong className={s.total}>{mode === 'hourly' ? `${yuan(price.totalYuan)}/小时` : yuan(price.totalYuan)}</strong>}
        <Button variant="primary" disabled={submitting} onClick={order}>
          {submitting ? '提交中…' : '下单'}
        </Button>
      </div>
      {mode === 'hourly' && hours !== null && (
        <p className={s.note}>（账户余额 + Pellix）÷（当前所选机器每小时费用 + 已在租机器每小时费用），向下取整到整小时。不含优惠券和时长卡。</p>
      )}

      {chosenPool && (
        <ImagePicker
          open={picker}
          pool={chosenPool}
          category={SCOPES[scope].category}
          teamTab={chosenPool.domain !== 0}
          onClose={() => setPicker(false)}
          onChoose={(choice) => {
            setPicker(false);
            applyImage(choice);
          }}
        />
      )}

      <Dialog
        open={diskNeed !== null}
        onClose={() => setDiskNeed(null)}
        title="磁盘扩容提示"
        description="当前环境依赖的磁盘容量超过已选配置。"
        body={
          <div className={s.notice}>
            <strong>需要增加租用数量</strong>
            <span>
              本环境依赖更大的磁盘容量，所选机器配置将提升至至少 {diskNeed}
              {unit}。 GPU 卡数、CPU 核数、内存和机器费用也会同步上调。
            </span>
          </div>
        }
      >
        <Button onClick={() => setDiskNeed(null)}>取消</Button>
        <Button variant="primary" onClick={expandDisk}>
          扩容磁盘
        </Button>
      </Dialog>

      <Dialog
        open={openRegion}
        onClose={() => setOpenRegion(false)}
        busy={submitting}
        title="开通运行区域"
        description={`当前资源位于${chosenPool ? label(chosenPool.domain) : ''}，首次使用前需要先开通该区域。`}
        body={<p className={s.note}>实例只能访问其所在区域的网盘或环境。开通后即可继续创建容器实例；区域开通不会立即产生租用费用，实际费用以提交的计费方式为准。</p>}
      >
        <Button onClick={() => setOpenRegion(false)} disabled={submitting}>
          取消
        </Button>
        <Button variant="primary" onClick={() => void confirmOpenRegion()} disabled={submitting}>
          {submitting ? '开通中…' : '确认开通并继续'}
        </Button>
      </Dialog>

      <Dialog
        open={payDetails}
        onClose={() => setPayDetails(false)}
        busy={submitting}
        size="medium"
        title="付款详情"
        description={`${chosenPool?.model ?? ''} · ${MODES[mode].label}`}
        body={
          price && (
            <>
              <div className={s.payRow}>
                <span>支付费用</span>
                <strong>{yuan(price.totalYuan)}</strong>
              </div>
              {balanceShort && (
                <p className={s.warning}>
                  账户余额不足 当前余额 {formatMoneyCent(balance)}，请
                  <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.recharge)}>
                    充值
                  </Button>
                  后继续。
                </p>
              )}
              <Checkbox label="到期后自动转按时计费" checked={autoSwitch} onChange={setAutoSwitch} />
              <div className={s.notice}>
                <strong>温馨提示</strong>
                <span>本服务一经确认后不可退改。</span>
                <span>包日、包周、包月实例累计有 3 次切换镜像或重置系统的机会，操作前请做好数据备份。</span>
                <span>使用期间Quorrel可能会对服务进行升级，升级前会进行通知和公告，升级过程中可能会导致机器使用异常。</span>
                <span>若遇到机器无法访问、掉卡等异常，请及时联系Quorrel客服。</span>
                <span>
                  确认支付即代表您已阅读并同意
                  <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.termsOfUsage)}>
                    《Quorrel服务条款》
                  </Button>
                </span>
              </div>
            </>
          )
        }
      >
        <Button onClick={() => setPayDetails(false)} disabled={submitting}>
          取消
        </Button>
        <Button
          variant="primary"
          disabled={submitting || balanceShort || !price || price.expectedCent <= 0}
          onClick={() => void submit(autoSwitch)}
        >
          {submitting ? '支付中…' : '我已阅读并知晓，立即付款'}
        </Button>
      </Dialog>

      <Dialog
        open={warning !== null}
        onClose={() => undefined}
        busy
        title={warning === 'offline' ? '2区使用风险提示' : '风险提示'}
        description={warning === 'offline' ? '请确认已了解 2 区的使用限制。' : '请确认已了解第三方资源的使用限制。'}
        body={
          <>
            {warning === 'offline' ? (
              <div className={s.notice}>
                <strong>2区使用风险</strong>
                <span>2区将整体下线，届时实例将回收，个人网盘数据将清空，请做好备份。</span>
                <span>系统将自动迁移2区的网盘数据至6区；迁移启动后，您将无法继续使用2区。</span>
              </div>
            ) : (
              <div className={s.notice}>
                <strong>第三方资源</strong>
                <span>该机器为第三方机器。</span>
                <span>不支持个人、团队版、课程版网盘挂载；不支持访问Quorrel公开数据集和预训练模型；不支持保存或者使用环境。</span>
                <span>第三方机器因所在机房等问题稳定性不可控，请知晓。</span>
                <span>使用中请及时保存您的数据（可使用 Scp 命令保存至您的本地）。机器释放后数据不再保存。</span>
              </div>
            )}
            <Checkbox label="下次不再提示" checked={dontShow} onChange={setDontShow} />
          </>
        }
      >
        <Button variant="primary" onClick={acknowledge}>
          我知道了
        </Button>
      </Dialog>
    </div>
  );
}

interface PoolCardProps {
  pool: Pool;
  chosen: boolean;
  quantity: number;
  mode: BillingMode;
  regionName: string;
  onChoose: () => void;
}

function PoolCard({ pool, chosen, quantity, mode, regionName, onChoose }: PoolCardProps) {
  const unit = unitText(pool);
  const available = isAvailable(pool);
  const units = pool.scope === 'gpu' ? quantity : Math.max(1, Math.floor(quantity / pool.step));
  const times = units > 1 ? ` ×${units}` : '';
  const amount = (n: number, suffix: string) => (n > 0 ? `${n}${suffix}${times}` : '--');
  const price = modePrice(pool, quantity, mode);
  const perHour = price.perHourYuan;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      aria-label={`${pool.model} ${regionName}`}
      disabled={!available}
      className={s.pool}
      onClick={onChoose}
    >
      <span className={s.poolHead}>
        <span className={s.poolModel}>{pool.model}</span>
        <span className={s.tags}>
          {pool.flags.isNew && <span className={s.tag}>新品</span>}
          {pool.proprietary && <span className={s.tag}>{pool.proprietary}</span>}
          {pool.flags.hyper && <span className={s.tag}>虚拟机</span>}
          {pool.flags.beta && <span className={s.tag}>公测中</span>}
          {pool.flags.thirdParty && <span className={s.tag}>不支持网盘</span>}
          {pool.rentableUntilS !== null && <span className={s.tag}>可租用至{formatDateTime(pool.rentableUntilS * 1000)}</span>}
        </span>
      </span>
      <span className={s.note}>
        {pool.scope === 'gpu' ? `${regionName} · ${pool.driver || '--'} 驱动` : `${regionName} · 可用额度 ${pool.maxUnits}${unit}`}
      </span>
      <span className={s.resources}>
        <span>
          {pool.scope === 'gpu' ? `独享显存 ${amount(pool.gpuMemoryGB, 'G')}` : `资源类型 CPU${times}`}
        </span>
        <span>核心数 {amount(pool.cpuCores, '核')}</span>
        <span>系统内存 {amount(pool.memoryGB, 'G')}</span>
        <span>SSD储存 {amount(pool.diskGB, 'G')}</span>
      </span>
      <span className={s.poolPrice}>{pool.hourlyMillicent === null ? priceText(pool) : `${yuan(perHour)}/小时`}</span>
      <span className={s.note}>
        {available ? `最多${pool.maxUnits}${unit}可用` : '售罄'}
        {chosen && available && ` · 已选 ${quantity}${unit}`}
      </span>
    </button>
  );
}

interface AdvancedProps {
  config: Config;
  setConfig: (update: (c: Config) => Config) => void;
  defaultPorts: number;
  imagePorts: ImagePort[];
  showEnvs: boolean;
}

const PROTOCOL_NAMES: Record<number, string> = { 1: 'SSH', 2: 'HTTP', 3: 'VNC' };
/** What an image without its own port list exports. */
const STANDARD_PORTS: ImagePort[] = [
  { protocol: 1, port: 22 },
  { protocol: 2, port: 8888 },
  { protocol: 3, port: 5901 },
];

function AdvancedConfig({ config, setConfig, defaultPorts, imagePorts, showEnvs }: AdvancedProps) {
  const shownDefaults = (imagePorts.length > 0 ? imagePorts : STANDARD_PORTS).filter((p) => p.protocol !== 3 || config.vnc);
  const atLimit = config.ports.length + defaultPorts >= MAX_PORTS;
  const setPort = (i: number, patch: Partial<PortRow>) =>
    setConfig((c) => ({ ...c, ports: c.ports.map((p, j) => (j === i ? { ...p, ...patch } : p)) }));
  const setEnv = (i: number, patch: Partial<{ key: string; value: string }>) =>
    setConfig((c) => ({ ...c, envs: c.envs.map((e, j) => (j === i ? { ...e, ...patch } : e)) }));
  return (
    <div className={s.advancedBody}>
      <span className={s.label}>端口映射</span>
      {shownDefaults.map((p) => (
        <div key={`${p.protocol}:${p.port}`} className={s.portRow}>
          <span>
            {PROTOCOL_NAMES[p.protocol] ?? p.protocol} {p.port}
          </span>
          <span className={s.note}>{p.protocol === 3 ? '默认' : '镜像默认 · 不可编辑'}</span>
        </div>
      ))}
      {config.ports.map((p, i) => (
        <div key={i} className={s.portRow}>
          <select aria-label="协议" value={p.protocol} onChange={(e) => setPort(i, { protocol: e.target.value as PortRow['protocol'] })}>
            <option value="ssh">SSH</option>
            <option value="http">HTTP</option>
          </select>
          <input aria-label="容器端口" placeholder="容器端口 (如 8080)" value={p.port} onChange={(e) => setPort(i, { port: e.target.value })} />
          <span className={s.note}>映射到 公网随机端口</span>
          <Button variant="link" onClick={() => setConfig((c) => ({ ...c, ports: c.ports.filter((_, j) => j !== i) }))}>
            删除
          </Button>
        </div>
      ))}
      {atLimit ? (
        <span className={s.note}>端口总数最多 {MAX_PORTS} 个</span>
      ) : (
        <Button onClick={() => setConfig((c) => ({ ...c, ports: [...c.ports, { protocol: 'http', port: '' }] }))}>添加端口</Button>
      )}
      {showEnvs && (
        <>
          <span className={s.label}>自定义环境变量</span>
          {config.envs.map((e, i) => (
            <div key={i} className={s.portRow}>
              <input aria-label="变量名" placeholder="Key (如 EPOCHS)" value={e.key} onChange={(ev) => setEnv(i, { key: ev.target.value })} />
              <input aria-label="变量值" placeholder="Value (如 50)" value={e.value} onChange={(ev) => setEnv(i, { value: ev.target.value })} />
              <Button variant="link" onClick={() => setConfig((c) => ({ ...c, envs: c.envs.filter((_, j) => j !== i) }))}>
                删除
              </Button>
            </div>
          ))}
          <Button onClick={() => setConfig((c) => ({ ...c, envs: [...c.envs, { key: '', value: '' }] }))}>添加环境变量</Button>
        </>
      )}
      <Field label="入口命令">
        <textarea
          placeholder="#!/bin/bash"
          rows={4}
          value={config.command}
          onChange={(e) => setConfig((c) => ({ ...c, command: e.target.value }))}
        />
      </Field>
      <span className={s.note}>指主机启动时执行的 bash 命令，会覆盖镜像中的入口命令；命令执行完毕后主机会自动释放。</span>
      <span className={s.note}>请以 #!/bin/bash 为首行，正式脚本从第二行开始。</span>
    </div>
  );
}
