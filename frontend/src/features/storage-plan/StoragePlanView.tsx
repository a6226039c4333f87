import { useEffect, useId, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';
import { logFailure, reportFailure, type ActionOptions } from '../../lib/action';
import { openConsolePage } from '../../shared/console';
import { useScopedQuery } from '../../shared/scopedQuery';
import { analytics } from '../../shared/services';
import { AuthService } from '../../bindings';
import { codedErrorOf, serverCode, userMessage } from '../../lib/failure';
import { formatMoneyCent } from '../../lib/formats';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useRegionLabel } from '../../stores/regions';
import { useSelection } from '../../stores/selection';
import { useSession } from '../../stores/session';
import { useWallet, walletStore } from '../../stores/wallet';
import { Button, Checkbox, Dialog, Field } from '../../ui';
import { listOrders, listPlans, purchase, purchaseWithBonus, updateAutoRenewal, type PlanOrder } from './api';
import { bonusShort, PaymentMethod, usePayment, type PaymentState, type PaymentTarget } from './payment';
import {
  bonusAllowedForPurchase,
  capacityGB,
  checkRenewal,
  DAY_MS,
  defaultPackage,
  FREE_CAPACITY_GB,
  holdsUsage,
  largePlanFor,
  largePlansOf,
  offeredRegions,
  orderPrice,
  packagesOf,
  PERIOD_DAYS,
  shownPriceCent,
  usageOf,
  type PlanPackage,
} from './rules';
import s from './storagePlan.module.css';
import { storagePlanKeys } from './keys';

/** Texts of the server's refusals of a plan payment. */
const CODE_TEXTS: Record<number, string> = {
  46: '余额不足，请充值后再尝试',
  53: '抱歉，当前资源不足，请刷新后重新选择',
  139: '该套餐已下架，请通过「更换套餐」购买新的套餐',
  205: '目标区域网盘未开通',
};

/** How a failed plan payment reads: the code's own text, else the failure's message, else the fallback. */
const planFailure = (name: string, fallback: string): ActionOptions => ({
  name,
  fallback,
  showText: true,
  codeText: (code) => {
    const own = serverCode(code);
    return own === null ? null : CODE_TEXTS[own];
  },
});

const failedServerCode = (err: unknown): number | null => {
  const coded = codedErrorOf(err);
  return coded ? serverCode(coded.code) : null;
};

const shortDate = (ms: number) => new Date(ms).toLocaleDateString('zh-CN');
const nowMs = () => Date.now();

type Dialogs = 'none' | 'purchase' | 'renew' | 'auto';

interface RegionData {
  order: PlanOrder | null;
  plans: Awaited<ReturnType<typeof listPlans>>;
}

export default function StoragePlanView() {
  const navigate = useNavigate();
  const user = useSession((st) => st.user);
  const selectedDomain = useSelection((st) => st.domain);
  const label = useRegionLabel();
  const balance = useWallet((st) => st.balanceCent);

  const volumes = useMemo(() => user?.domainServicesVolume ?? [], [user]);
  const regions = useMemo(
    () =>
      offeredRegions(
        volumes.map((v) => v.domain ?? 0),
        user?.registerableDomains ?? [],
      ),
    [volumes, user],
  );
  const [chosen, setChosen] = useState<number | null>(null);
  const opened = regions.filter((r) => r.opened);
  const region =
    chosen !== null && opened.some((r) => r.domain === chosen)
      ? chosen
      : opened.some((r) => r.domain === selectedDomain)
        ? selectedDomain
        : (opened[0]?.domain ?? null);

  const usage = usageOf(volumes.find((v) => v.domain === region)?.volume);

  useEffect(() => {
    if (region !== null) void walletStore.getState().refresh(true);
  }, [region]);

  const query = useScopedQuery<RegionData>(
    storagePlanKeys.region(region),
    async (_scope, options) => {
      const order = await listOrders(region!, options);
      const plans = await listPlans(region!, order !== null, options);
      return { order, plans };
    },
    region !== null,
  );
  const order = query.data?.order ?? null;
  const packages = useMemo(() => (query.data ? packagesOf(query.data.plans, query.data.order) : []), [query.data]);
  const small = packages.filter((p) => !p.large);
  const large = largePlansOf(packages, usage);

  // The user's choice holds for the load it was made on; each load preselects anew.
  const loadedAt = query.dataUpdatedAt;
  const [choice, setChoice] = useState<{ at: number; id: number; text: string } | null>(null);
  const [typed, setTyped] = useState<{ at: number; text: string } | null>(null);
  const [agreed, setAgreed] = useState(false);
  const [dialog, setDialog] = useState<Dialogs>('none');
  const [risk, setRisk] = useState<'purchase' | 'renew' | null>(null);
  const [paying, setPaying] = useState(false);
  /** When the open dialog opened: dates without an order count from then. */
  const [openedAt, setOpenedAt] = useState(0);
  const [opening, setOpening] = useState<number | null>(null);

  const preselected = defaultPackage(packages, usage);
  const selectedId = choice && choice.at === loadedAt ? choice.id : (preselected?.id ?? null);
  const setSelectedId = (id: number) => setChoice({ at: loadedAt, id, text: '' });
  const selectedLarge = packages.find((p) => p.id === selectedId && p.large) ?? null;
  const largeText =
    typed && typed.at === loadedAt
      ? typed.text
      : String(capacityGB((selectedLarge ?? large[0])?.capacityMB ?? 0));
  const setLargeText = (text: string) => setTyped({ at: loadedAt, text });
  const selected = packages.find((p) => p.id === selectedId) ?? null;
  const selectedTooBig = selected !== null && !selected.large && !holdsUsage(selected, usage);
  const modify = order !== null;
  const purchaseAllowed = bonusAllowedForPurchase(selected, order);
  const renewPriceCent = order ? (orderPrice(order.prices)?.priceCent ?? 0) : 0;

  const purchaseTarget: PaymentTarget | null =
    selected && region !== null ? { itemID: selected.id, domain: region, modify } : null;
  const renewTarget: PaymentTarget | null =
    order && region !== null ? { itemID: order.itemId, domain: region, modify: false } : null;
  const purchasePay = usePayment(dialog === 'purchase', purchaseAllowed, purchaseTarget);
  const renewPay = usePayment(dialog === 'renew', renewPriceCent > 0, renewTarget);

  const closeAll = () => {
    setDialog('none');
    setRisk(null);
  };

  const goRecharge = () => {
    closeAll();
    analytics.event('wallet_recharge_click', { source: 'storage_plan' });
    void navigate('/recharge');
  };

  const afterSuccess = async () => {
    closeAll();
    void walletStore.getState().refresh(true);
    await useSession.getState().refresh();
    await query.refetch();
  };

  const chooseRegion = (value: string) => {
    const domain = Number(value);
    const entry = regions.find((r) => r.domain === domain);
    if (!entry) return;
    if (entry.opened) setChosen(domain);
    else setOpening(domain);
  };

  const openRegion = async () => {
    if (opening === null) return;
    const domain = opening;
    setPaying(true);
    try {
      await AuthService.RegisterUserDomain(domain);
    } catch (err) {
      setPaying(false);
      reportFailure({ name: 'storage-plan.open-region', fallback: '区域开通失败', showText: true }, err);
      return;
    }
    const ok = await useSession.getState().refresh();
    setPaying(false);
    setOpening(null);
    if (!ok) {
      toast.error('区域已开通，请刷新后重试');
      return;
    }
    setChosen(domain);
    toast.success('区域开通成功');
  };

  /** A balance payment: a purchase or a renewal, at the price the dialog shows. */
  const payWithBalance = async (kind: 'purchase' | 'renew') => {
    if (region === null || paying) return;
    let options: { itemID: number; domain: number; modify: boolean; expectedPriceCent: number };
    if (kind === 'purchase') {
      if (!selected) return;
      if (shownPriceCent('balance', null, selected.payCent) === null) {
        toast.error('请先确认费用后再支付');
        return;
      }
      options = { itemID: selected.id, domain: region, modify, expectedPriceCent: selected.payCent };
      analytics.event('storage_plan_purchase', {
        item_id: selected.id,
        domain: region,
        modify,
        expected_price_cent: selected.payCent,
        payment_method: 'balance',
      });
    } else {
      if (!order) return;
      const check = checkRenewal(order, nowMs());
      if (!check.ok) {
        toast.error(check.message);
        return;
      }
      options = { itemID: order.itemId, domain: region, modify: false, expectedPriceCent: check.expectedPriceCent };
      analytics.event('storage_plan_renew', {
        item_id: order.itemId,
        domain: region,
        expected_price_cent: check.expectedPriceCent,
        payment_method: 'balance',
      });
    }
    setPaying(true);
    try {
      await purchase(options);
      toast.success(kind === 'renew' ? '网盘续费成功！' : modify ? '网盘更换套餐成功！' : '扩容网盘成功！');
      await afterSuccess();
    } catch (err) {
      const code = failedServerCode(err);
      const rule = planFailure(`storage-plan.${kind}`, kind === 'renew' ? '网盘续费失败' : '网盘套餐操作失败');
      if (code === 46) logFailure(rule.name, err);
      else reportFailure(rule, err);
      if (code === 46) goRecharge();
      else if (kind === 'renew' && code === 139) closeAll();
    } finally {
      setPaying(false);
    }
  };

  /** A bonus-credit payment; a quote that asks for it first opens the risk dialog. */
  const payWithBonus = async (kind: 'purchase' | 'renew', riskConfirmed = false) => {
    const payment = kind === 'purchase' ? purchasePay : renewPay;
    const target = kind === 'purchase' ? purchaseTarget : renewTarget;
    if (!target || paying) return;
    const quote = payment.quote;
    // Bonus credit pays only the amount of a quote the dialog showed.
    const price = shownPriceCent('bonus', quote, 0);
    if (!quote || price === null) return;
    if (quote.hourlyNodeRiskRequired && !riskConfirmed) {
      setRisk(kind);
      return;
    }
    setRisk(null);
    analytics.event(kind === 'purchase' ? 'storage_plan_purchase' : 'storage_plan_renew', {
      item_id: target.itemID,
      domain: target.domain,
      ...(kind === 'purchase' ? { modify: target.modify } : {}),
      expected_price_cent: price,
      payment_method: 'money_bonus',
    });
    setPaying(true);
    try {
      const result = await purchaseWithBonus({
        ...target,
        checkPrice: true,
        expectedPriceCent: price,
        riskPromptShown: riskConfirmed,
        riskConfirmed,
      });
      if (result.status === 1) {
        toast.success(kind === 'renew' ? '网盘续费成功！' : modify ? '网盘更换套餐成功！' : '扩容网盘成功！');
        await afterSuccess();
      } else if (result.status === 2) {
        payment.requote();
        toast.error('Pellix不足，请切换为余额支付。');
      } else if (result.status === 3) {
        setRisk(kind);
      } else {
        payment.requote();
        toast.error('Pellix支付失败，请稍后重试。');
      }
    } catch (err) {
      reportFailure(planFailure(`storage-plan.${kind}-bonus`, 'Pellix支付失败，请稍后重试。'), err);
    } finally {
      setPaying(false);
    }
  };

  const pay = (kind: 'purchase' | 'renew', payment: PaymentState) =>
    payment.method === 'bonus' ? payWithBonus(kind) : payWithBalance(kind);

  const startRenewal = () => {
    if (!order) return;
    const check = checkRenewal(order, nowMs());
    if (!check.ok) {
      toast.error(check.message);
      return;
    }
    renewPay.reset(renewPriceCent > 0);
    setOpenedAt(nowMs());
    setDialog('renew');
  };

  const switchAutoRenewal = async () => {
    if (!order || region === null) return;
    const enabled = !order.autoRenewal;
    analytics.event('storage_plan_auto_renewal', { domain: region, enabled });
    setPaying(true);
    try {
      await updateAutoRenewal(region, enabled);
      toast.success(`${enabled ? '开启' : '关闭'}网盘自动续费成功！`);
      await afterSuccess();
    } catch (err) {
      reportFailure({ name: 'storage-plan.auto-renewal', fallback: '更新网盘自动续费失败', showText: true }, err);
    } finally {
      setPaying(false);
    }
  };

  const commitLargeText = () => {
    const typed = Number(largeText);
    const pick = largePlanFor(large, Number.isFinite(typed) ? typed : 0);
    if (!pick) return;
    setSelectedId(pick.id);
    setTyped(null);
  };
  const stepLarge = (delta: number) => {
    const index = large.findIndex((p) => p.id === selectedId);
    const next = large[Math.min(large.length - 1, Math.max(0, (index < 0 ? 0 : index + delta)))];
    if (!next) return;
    setSelectedId(next.id);
    setTyped(null);
  };

  const regionName = region === null ? '--' : label(region);
  const purchaseAmount = shownPriceCent(purchasePay.method, purchasePay.quote, selected?.payCent ?? 0);
  const renewAmount = shownPriceCent(renewPay.method, renewPay.quote, renewPriceCent);
  const purchaseBalanceShort = balance !== null && balance < (selected?.payCent ?? 0);
  const renewBalanceShort = balance !== null && balance < renewPriceCent;
  const periodMs = PERIOD_DAYS * DAY_MS;

  return (
    <div className={s.page}>
      <section className={s.card} aria-labelledby="plan-region">
        <h2 id="plan-region" className={s.cardTitle}>
          我的网盘
        </h2>
        <p className={s.note}>不同区域的实例和网盘互不相通，请先选择使用实例所在区域。</p>
        <Field label="区域">
          <select value={region ?? ''} onChange={(e) => chooseRegion(e.target.value)}>
            {region === null && <option value="">选择区域</option>}
            {regions.map((r) => (
              <option key={r.domain} value={r.domain}>
                {label(r.domain)}
                {r.opened ? '' : '（未开通）'}
              </option>
            ))}
          </select>
        </Field>
        <div className={s.usage} aria-label="网盘用量">
          <div className={s.row}>
            <span>已使用容量</span>
            <span>
              {usage.usedGB}G / {usage.quotaGB}G
            </span>
          </div>
          <div
            className={s.bar}
            role="progressbar"
            aria-label="已使用容量"
            aria-valuenow={Math.round(usage.percent)}
            aria-valuemin={0}
            aria-valuemax={100}
          >
            <span style={{ width: `${usage.percent}%` }} />
          </div>
          <div className={s.row}>
            <span>{order ? `当前套餐：${capacityGB(order.capacityMB)}G` : `当前为免费容量（${FREE_CAPACITY_GB}G）`}</span>
            <span>{Math.round(usage.percent)}%</span>
          </div>
          {order && (
            <div className={s.orderLine}>
              <span>
                {order.deadlineMs !== null &&
                  (order.autoRenewal ? `${shortDate(order.deadlineMs)} 将自动续费` : `到期时间：${shortDate(order.deadlineMs)}`)}
              </span>
              <span className={s.autoRenewal}>
                自动续费
                {!order.autoRenewal && (
                  <Button variant="link" onClick={startRenewal} disabled={paying}>
                    手动续费
                  </Button>
                )}
                <Button variant="link" onClick={() => setDialog('auto')} disabled={paying}>
                  {order.autoRenewal ? '已开启 · 管理' : '已关闭 · 开启'}
                </Button>
              </span>
            </div>
          )}
        </div>
      </section>

      {query.isError ? (
        <section className={s.card} role="alert">
          <p>
            {userMessage(query.error, { fallback: '获取网盘套餐信息失败', showText: true })}，请刷新后重试。
          </p>
          <div className={s.actions}>
            <Button onClick={() => void query.refetch()}>刷新</Button>
            <Button variant="link" onClick={() => void navigate('/files')}>
              返回我的文件
            </Button>
          </div>
        </section>
      ) : (
        <section className={s.card} aria-labelledby="plan-list">
          <h2 id="plan-list" className={s.cardTitle}>
            {order ? '更换套餐' : '网盘扩容'}
          </h2>
          <p className={s.note}>升级按新旧套餐售价补差价，降级差价不予退款。</p>
          {query.isPending && region !== null ? (
            <p className={s.note}>正在加载…</p>
          ) : packages.length === 0 ? (
            <p className={s.empty}>
              {regions.length === 0 ? '当前账号暂无可开通的网盘区域，请联系客服。' : '当前区域暂无可用套餐，请联系客服。'}
            </p>
          ) : (
            <div className={s.plans} role="radiogroup" aria-label="套餐">
              {small.map((p) => (
                <PlanCard key={p.id} pkg={p} chosen={p.id === selectedId} usable={holdsUsage(p, usage)} onChoose={() => setSelectedId(p.id)} />
              ))}
              {large.length > 0 && (
                <LargePlanCard
                  plans={large}
                  selected={selected?.large ? selected : null}
                  text={largeText}
                  onText={setLargeText}
                  onCommit={commitLargeText}
                  onStep={stepLarge}
                />
              )}
            </div>
          )}
          <div className={s.agreement}>
            <Checkbox label="我已阅读并同意" checked={agreed} onChange={setAgreed} />
            <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.termsOfNetdisc)}>
              《Quorrel网盘存储许可及服务协议》
            </Button>
          </div>
          <div className={s.footer}>
            <span>
              {selected ? `有效期 ${selected.periodDays} 天 · 可用余额 ${formatMoneyCent(balance)}` : '请选择套餐'}
            </span>
            <Button
              variant="primary"
              disabled={query.isPending || !selected || selectedTooBig || paying}
              title={selectedTooBig ? '已用容量超过该套餐' : undefined}
              onClick={() => {
                if (!agreed) {
                  toast.error('请先阅读并同意网盘存储许可及服务协议');
                  return;
                }
                purchasePay.reset(purchaseAllowed);
                setOpenedAt(nowMs());
                setDialog('purchase');
              }}
            >
              {order ? '确认更换套餐' : '立即扩容'}
            </Button>
          </div>
        </section>
      )}

      <Dialog
        open={dialog === 'purchase' && selected !== null}
        onClose={closeAll}
        busy={paying}
        size="medium"
        title={order ? '确认更换套餐' : '确认网盘扩容'}
        description="请确认容量、区域和支付金额，最终价格以服务端校验结果为准。"
        body={
          selected && (
            <>
              <Rows
                rows={[
                  ['网盘容量', `${capacityGB(selected.capacityMB)}G`],
                  ['所在区域', regionName],
                  ['订单金额', purchaseAmount === null ? '--' : formatMoneyCent(purchaseAmount)],
                  ['有效期至', shortDate(order?.deadlineMs ?? openedAt + periodMs)],
                ]}
              />
              {!order && (
                <p className={s.note}>
                  套餐到期后需删除文件至免费容量（{FREE_CAPACITY_GB}G）以下方可上传新文件；到期后系统将随机清理数据，回收网盘空间。
                </p>
              )}
              {order?.autoRenewal && order.deadlineMs !== null && (
                <p className={s.note}>
                  {shortDate(order.deadlineMs)}后将按照新套餐价格（{formatMoneyCent(selected.currentCent)}）自动续费。
                </p>
              )}
              {order && selected.capacityMB < order.capacityMB && <p className={s.note}>降级套餐，差价不予退款。</p>}
              {purchasePay.method === 'balance' && purchaseBalanceShort && (
                <p className={s.note}>当前余额不足，请先充值后再支付。</p>
              )}
              {purchaseAllowed && <PaymentMethod payment={purchasePay} balanceShort={purchaseBalanceShort} />}
            </>
          )
        }
      >
        <Button onClick={closeAll} disabled={paying}>
          取消
        </Button>
        {purchasePay.method === 'balance' && purchaseBalanceShort ? (
          <Button variant="primary" onClick={goRecharge}>
            去充值
          </Button>
        ) : (
          <Button
            variant="primary"
            onClick={() => void pay('purchase', purchasePay)}
            disabled={paying || purchasePay.loading || purchaseAmount === null || bonusShort(purchasePay)}
          >
            确认支付
          </Button>
        )}
      </Dialog>

      <Dialog
        open={dialog === 'renew' && order !== null}
        onClose={closeAll}
        busy={paying}
        size="medium"
        title="网盘续费"
        description={`续费后将在当前套餐到期时间后顺延${PERIOD_DAYS}天。`}
        body={
          order && (
            <>
              <Rows
                rows={[
                  ['网盘容量', `${capacityGB(order.capacityMB)}G`],
                  ['所在区域', regionName],
                  ['续费价格', renewAmount === null ? '--' : formatMoneyCent(renewAmount)],
                  ['到期时间', shortDate((order.deadlineMs ?? openedAt) + periodMs)],
                ]}
              />
              {renewPay.method === 'balance' && renewBalanceShort && (
                <p className={s.note}>当前余额不足，请先充值后再支付。</p>
              )}
              {renewPriceCent > 0 && <PaymentMethod payment={renewPay} balanceShort={renewBalanceShort} />}
            </>
          )
        }
      >
        <Button onClick={closeAll} disabled={paying}>
          取消
        </Button>
        <Button
          variant="primary"
          onClick={() => void pay('renew', renewPay)}
          disabled={paying || renewPay.loading || renewAmount === null || bonusShort(renewPay)}
        >
          确认支付
        </Button>
      </Dialog>

      <Dialog
        open={dialog === 'auto' && order !== null}
        onClose={closeAll}
        busy={paying}
        title={order?.autoRenewal ? '关闭自动续费' : '开启自动续费'}
        description={
          order?.autoRenewal
            ? '关闭后到期将不再自动扣款，请留意网盘容量和文件保留规则。'
            : '网盘到期后将按当前套餐价格自动扣款；余额不足时会自动取消。'
        }
        body={
          order && (
            <Rows
              rows={[
                ['网盘容量', `${capacityGB(order.capacityMB)}G`],
                ['所在区域', regionName],
                ['自动续费', order.autoRenewal ? '关闭' : '开启'],
                order.autoRenewal
                  ? ['当前有效期', order.deadlineMs === null ? '--' : shortDate(order.deadlineMs)]
                  : ['续费价格', formatMoneyCent(renewPriceCent)],
              ]}
            />
          )
        }
      >
        <Button onClick={closeAll} disabled={paying}>
          取消
        </Button>
        <Button variant="primary" onClick={() => void switchAutoRenewal()} disabled={paying}>
          {order?.autoRenewal ? '确认关闭' : '确认开启'}
        </Button>
      </Dialog>

      <Dialog
        open={risk !== null}
        onClose={() => setRisk(null)}
        busy={paying}
        title="确认Pellix支付风险"
        description={`当前有运行中的按时计费实例。本次${risk === 'renew' ? '续费' : '购买'}将扣减Pellix，可能导致实例费用不足并被释放。请确认是否继续${risk === 'renew' ? '续费' : '购买'}。`}
      >
        <Button onClick={() => setRisk(null)} disabled={paying}>
          取消
        </Button>
        <Button variant="primary" onClick={() => risk && void payWithBonus(risk, true)} disabled={paying}>
          确认继续
        </Button>
      </Dialog>

      <Dialog
        open={opening !== null}
        onClose={() => setOpening(null)}
        busy={paying}
        title="开通区域网盘"
        description="开通后即可使用该区域的环境和网盘，区域开通不会立即产生租用费用。"
      >
        <Button onClick={() => setOpening(null)} disabled={paying}>
          取消
        </Button>
        <Button variant="primary" onClick={() => void openRegion()} disabled={paying}>
          确认开通
        </Button>
      </Dialog>
    </div>
  );
}

function Rows({ rows }: { rows: Array<[string, string]> }) {
  return (
    <dl className={s.rows}>
      {rows.map(([k, v]) => (
        <div key={k} className={s.row}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function PlanCard({ pkg, chosen, usable, onChoose }: { pkg: PlanPackage; chosen: boolean; usable: boolean; onChoose: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      aria-label={`${capacityGB(pkg.capacityMB)}G 套餐`}
      className={s.plan}
      disabled={!usable}
      onClick={onChoose}
    >
      {pkg.discount && <span className={s.discount}>{pkg.discount}</span>}
      <span className={s.planSize}>{capacityGB(pkg.capacityMB)}G</span>
      <span className={s.note}>有效期{pkg.periodDays}天</span>
      <span className={s.price}>
        {formatMoneyCent(pkg.currentCent)}
        {pkg.listCent !== pkg.currentCent && <s className={s.struck}>{formatMoneyCent(pkg.listCent)}</s>}
      </span>
      <span className={s.note}>{usable ? (chosen ? '已选' : '点击选择') : '当前已用容量不足以选择此套餐'}</span>
      <span className={s.pay}>应付 {formatMoneyCent(pkg.payCent)}</span>
    </button>
  );
}

interface LargePlanCardProps {
  plans: PlanPackage[];
  selected: PlanPackage | null;
  text: string;
  onText: (text: string) => void;
  onCommit: () => void;
  onStep: (delta: number) => void;
}

function LargePlanCard({ plans, selected, text, onText, onCommit, onStep }: LargePlanCardProps) {
  const shown = selected ?? plans[0];
  const atLargest = selected !== null && selected.id === plans[plans.length - 1].id;
  const inputId = useId();
  return (
    <div className={s.plan} data-chosen={selected !== null}>
      {shown.discount && <span className={s.discount}>{shown.discount}</span>}
      <label className={s.stepperLabel} htmlFor={inputId}>
        更大网盘容量（GB）
      </label>
      <div className={s.stepper}>
        <Button aria-label="减少容量" onClick={() => onStep(-1)}>
          −
        </Button>
        <input
          id={inputId}
          className={s.stepperInput}
          inputMode="numeric"
          value={text}
          onChange={(e) => onText(e.target.value.replace(/[^0-9]/g, ''))}
          onBlur={onCommit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') onCommit();
          }}
        />
        <Button aria-label="增加容量" onClick={() => onStep(1)}>
          +
        </Button>
      </div>
      {atLargest && <span className={s.note}>如果需要更大容量，请联系客服</span>}
      <span className={s.note}>有效期{shown.periodDays}天</span>
      <span className={s.price}>
        {formatMoneyCent(shown.currentCent)}
        {shown.listCent !== shown.currentCent && <s className={s.struck}>{formatMoneyCent(shown.listCent)}</s>}
      </span>
      <span className={s.pay}>应付 {formatMoneyCent(shown.payCent)}</span>
    </div>
  );
}
