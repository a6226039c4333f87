/** The storage plan view's dialogs: a purchase's and a renewal's payment, switching automatic renewal, the bonus-credit risk, and opening a region. */
import type { ReactNode } from 'react';
import { formatMoneyCent } from '../../lib/formats';
import { Button, ConfirmDialog, Dialog } from '../../ui';
import { bonusShort, PaymentMethod, type PaymentState } from './payment';
import { capacityGB, FREE_CAPACITY_GB, PERIOD_DAYS } from './rules';
import { shortDate, type StoragePlanForm } from './useStoragePlanForm';
import type { StoragePlanSubmit } from './useStoragePlanSubmit';
import s from './storagePlan.module.css';

export function PlanDialogs({ form, submit }: { form: StoragePlanForm; submit: StoragePlanSubmit }) {
  const { order, selected, regionName, periodMs, purchaseAllowed, renewPriceCent } = form;
  const { dialog, closeAll, paying, purchaseAmount, renewAmount, openedAt, purchasePay, renewPay, purchaseBalanceShort, renewBalanceShort } = submit;
  const { goRecharge, pay, switchAutoRenewal, risk, setRisk, payWithBonus, opening, setOpening, openRegion } = submit;
  return (
    <>
      <PaymentDialog
        open={dialog === 'purchase' && selected !== null}
        title={order ? '确认更换套餐' : '确认网盘扩容'}
        description="请确认容量、区域和支付金额，最终价格以服务端校验结果为准。"
        rows={
          selected && [
            ['网盘容量', `${capacityGB(selected.capacityMB)}G`],
            ['所在区域', regionName],
            ['订单金额', purchaseAmount === null ? '--' : formatMoneyCent(purchaseAmount)],
            ['有效期至', shortDate(order?.deadlineMs ?? openedAt + periodMs)],
          ]
        }
        payment={purchasePay}
        amount={purchaseAmount}
        balanceShort={purchaseBalanceShort}
        chooseMethod={purchaseAllowed}
        busy={paying}
        onClose={closeAll}
        onPay={() => void pay('purchase', purchasePay)}
        onRecharge={goRecharge}
      >
        {selected && !order && (
          <p className={s.note}>
            套餐到期后需删除文件至免费容量（{FREE_CAPACITY_GB}G）以下方可上传新文件；到期后系统将随机清理数据，回收网盘空间。
          </p>
        )}
        {selected && order?.autoRenewal && order.deadlineMs !== null && (
          <p className={s.note}>
            {shortDate(order.deadlineMs)}后将按照新套餐价格（{formatMoneyCent(selected.currentCent)}）自动续费。
          </p>
        )}
        {selected && order && selected.capacityMB < order.capacityMB && <p className={s.note}>降级套餐，差价不予退款。</p>}
      </PaymentDialog>

      <PaymentDialog
        open={dialog === 'renew' && order !== null}
        title="网盘续费"
        description={`续费后将在当前套餐到期时间后顺延${PERIOD_DAYS}天。`}
        rows={
          order && [
            ['网盘容量', `${capacityGB(order.capacityMB)}G`],
            ['所在区域', regionName],
            ['续费价格', renewAmount === null ? '--' : formatMoneyCent(renewAmount)],
            ['到期时间', shortDate((order.deadlineMs ?? openedAt) + periodMs)],
          ]
        }
        payment={renewPay}
        amount={renewAmount}
        balanceShort={renewBalanceShort}
        chooseMethod={renewPriceCent > 0}
        busy={paying}
        onClose={closeAll}
        onPay={() => void pay('renew', renewPay)}
      />

      <ConfirmDialog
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
        confirmText={order?.autoRenewal ? '确认关闭' : '确认开启'}
        onConfirm={() => void switchAutoRenewal()}
      />

      <ConfirmDialog
        open={risk !== null}
        onClose={() => setRisk(null)}
        busy={paying}
        title="确认Pellix支付风险"
        description={`当前有运行中的按时计费实例。本次${risk === 'renew' ? '续费' : '购买'}将扣减Pellix，可能导致实例费用不足并被释放。请确认是否继续${risk === 'renew' ? '续费' : '购买'}。`}
        confirmText="确认继续"
        onConfirm={() => risk && void payWithBonus(risk, true)}
      />

      <ConfirmDialog
        open={opening !== null}
        onClose={() => setOpening(null)}
        busy={paying}
        title="开通区域网盘"
        description="开通后即可使用该区域的环境和网盘，区域开通不会立即产生租用费用。"
        confirmText="确认开通"
        onConfirm={() => void openRegion()}
      />
    </>
  );
}

interface PaymentDialogProps {
  open: boolean;
  title: string;
  description: string;
  /** The order's rows; null while the plan or order is not known yet. */
  rows: Array<[string, string]> | null | false;
  payment: PaymentState;
  amount: number | null;
  balanceShort: boolean;
  /** Whether the user picks how to pay (nothing to pick for a free amount). */
  chooseMethod: boolean;
  busy: boolean;
  onClose: () => void;
  onPay: () => void;
  /** Offered in place of paying when the balance is short; without it the pay button stays. */
  onRecharge?: () => void;
  /** Notes of the order's own, below its rows. */
  children?: ReactNode;
}

/** A purchase's or a renewal's payment: the order's rows and notes, the way to pay, and paying. */
function PaymentDialog({ open, title, description, rows, payment, amount, balanceShort, chooseMethod, busy, onClose, onPay, onRecharge, children }: PaymentDialogProps) {
  const short = payment.method === 'balance' && balanceShort;
  return (
    <Dialog
      open={open}
      onClose={onClose}
      busy={busy}
      size="medium"
      title={title}
      description={description}
      body={
        rows && (
          <>
            <Rows rows={rows} />
            {children}
            {short && <p className={s.note}>当前余额不足，请先充值后再支付。</p>}
            {chooseMethod && <PaymentMethod payment={payment} balanceShort={balanceShort} />}
          </>
        )
      }
    >
      <Button onClick={onClose} disabled={busy}>
        取消
      </Button>
      {short && onRecharge ? (
        <Button variant="primary" onClick={onRecharge}>
          去充值
        </Button>
      ) : (
        <Button variant="primary" onClick={onPay} disabled={busy || payment.loading || amount === null || bonusShort(payment)}>
          确认支付
        </Button>
      )}
    </Dialog>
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
