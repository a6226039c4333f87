/** The recharge view's dialogs: the payment to scan with its countdown and manual check, and binding alipay before paying with it. */
import { QRCodeSVG } from 'qrcode.react';
import { formatDateTime, formatMoneyCent } from '../../lib/formats';
import { Button, Dialog } from '../../ui';
import { alipayBindLink, countdown, drawableQr, type PayMethod } from './rules';
import { METHODS } from './useRechargeForm';
import { APP_ID, type RechargeSubmit } from './useRechargeSubmit';
import s from './recharge.module.css';

/** A QR code, drawn only from a value that may be drawn; anything else shows an error. */
function PaymentQr({ value, label }: { value: string; label: string }) {
  if (!drawableQr(value, APP_ID)) {
    return (
      <p className={s.qrError} role="alert">
        订单支付地址无效，请返回重试
      </p>
    );
  }
  return (
    <div className={s.qr}>
      <QRCodeSVG value={value} size={240} level="H" marginSize={1} role="img" aria-label={label} />
    </div>
  );
}

export function RechargeDialogs({ order }: { order: RechargeSubmit }) {
  const { binding, setBinding, payment, checking, closePayment, submit, check } = order;
  const methodLabel = (m: PayMethod) => METHODS.find((x) => x.id === m)!.title;

  return (
    <>
      <Dialog
        open={payment !== null}
        onClose={closePayment}
        size="medium"
        title="扫码支付"
        description={`请使用${payment?.method === 'unionpay' ? '云闪付或各银行 App' : '支付宝'}扫码完成支付，到账后本页会自动刷新余额。`}
        body={
          payment && (
            <div className={s.pay}>
              <div className={s.payRow}>
                <span>充值金额</span>
                <strong>{formatMoneyCent(payment.cents)}</strong>
              </div>
              <span className={s.note}>支付方式：{methodLabel(payment.method)}</span>
              <PaymentQr value={payment.qr} label="充值支付二维码" />
              {payment.method === 'unionpay' && (
                <span className={s.note}>
                  {!payment.expired && (payment.remainingSecs ?? 0) > 0
                    ? `订单剩余时间${countdown(payment.remainingSecs ?? 0)}，最晚付款时间${formatDateTime(payment.expireMs)}`
                    : '—'}
                </span>
              )}
              {payment.expired && (
                <p className={s.qrError} role="alert">
                  订单已过期，请关闭后重新充值。
                </p>
              )}
            </div>
          )
        }
      >
        <Button onClick={closePayment}>支付失败</Button>
        <Button variant="primary" onClick={() => void check()} disabled={checking} aria-busy={checking}>
          {checking && <span className={s.spinner} aria-hidden />}
          已完成支付
        </Button>
      </Dialog>

      <Dialog
        open={binding}
        onClose={() => setBinding(false)}
        size="medium"
        title="绑定支付宝"
        description="当前账号尚未绑定支付宝，请使用支付宝扫码登录当前Quorrel账号完成绑定。"
        body={<PaymentQr value={alipayBindLink(APP_ID)} label="支付宝账号绑定二维码" />}
      >
        <Button onClick={() => setBinding(false)}>选择其他支付方式</Button>
        <Button
          variant="primary"
          onClick={() => {
            setBinding(false);
            void submit();
          }}
        >
          已完成绑定，继续支付
        </Button>
      </Dialog>
    </>
  );
}
