/** The storage plan view's plan list: the plans of the region (or why there are none), the agreement, and the button that opens the payment. */
import { toast } from '../../lib/notify';
import { openConsolePage } from '../../shared/console';
import { userMessage } from '../../lib/failure';
import { formatMoneyCent } from '../../lib/formats';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { Button, Checkbox } from '../../ui';
import { LargePlanCard, PlanCard } from './PlanCards';
import { holdsUsage } from './rules';
import type { StoragePlanForm } from './useStoragePlanForm';
import { nowMs, type StoragePlanSubmit } from './useStoragePlanSubmit';
import s from './storagePlan.module.css';

export function PlanList({ form, submit }: { form: StoragePlanForm; submit: StoragePlanSubmit }) {
  const { query, order, region, packages, regions, small, large, selectedId, setSelectedId, selected, largeText, setLargeText } = form;
  const { commitLargeText, stepLarge, agreed, setAgreed, balance, selectedTooBig, purchaseAllowed, usage } = form;
  const { navigate, paying, purchasePay, setOpenedAt, setDialog } = submit;
  return (
    <>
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
    </>
  );
}
