/** The storage plan view's usage card: the region chosen, the space used, and the current order with its renewal. */
import { Button, Field } from '../../ui';
import { capacityGB, FREE_CAPACITY_GB } from './rules';
import { shortDate, type StoragePlanForm } from './useStoragePlanForm';
import type { StoragePlanSubmit } from './useStoragePlanSubmit';
import s from './storagePlan.module.css';

export function PlanUsage({ form, submit }: { form: StoragePlanForm; submit: StoragePlanSubmit }) {
  const { region, regions, label, usage, order } = form;
  const { chooseRegion, startRenewal, paying, setDialog } = submit;
  return (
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
  );
}
