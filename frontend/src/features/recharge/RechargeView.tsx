import { useNavigate } from 'react-router';
import { openConsolePage } from '../../shared/console';
import { formatMoneyCent } from '../../lib/formats';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { useWallet } from '../../stores/wallet';
import { Button, Checkbox, Field } from '../../ui';
import { PRESET_YUAN } from './rules';
import { METHODS, useRechargeForm } from './useRechargeForm';
import { useRechargeSubmit } from './useRechargeSubmit';
import { RechargeDialogs } from './RechargeDialogs';
import s from './recharge.module.css';

export default function RechargeView() {
  const navigate = useNavigate();
  const balance = useWallet((st) => st.balanceCent);
  const form = useRechargeForm();
  const { amount, setAmount, method, setMethod, agreed, setAgreed, cents, amountError } = form;
  const order = useRechargeSubmit(form);
  const { error, submitting, binding, submit } = order;

  return (
    <div className={s.page}>
      <div className={s.main}>
        {error && (
          <p className={s.banner} role="alert">
            {error}
          </p>
        )}
        <section className={s.card} aria-labelledby="recharge-balance">
          <h2 id="recharge-balance" className={s.cardTitle}>
            账户余额
          </h2>
          <p className={s.note}>当前余额可用于实例租用、存储和其他云服务消费。</p>
          <div className={s.balanceRow}>
            <span>
              可用余额 <strong className={s.balance}>{balance === null ? '¥--' : formatMoneyCent(balance)}</strong>
            </span>
            <Button variant="link" onClick={() => void navigate('/billing')}>
              查看账单
            </Button>
          </div>
        </section>

        <section className={s.card}>
          <Field label="充值金额（元）" error={amountError}>
            <input
              inputMode="decimal"
              placeholder="请输入充值金额"
              value={amount}
              onChange={(e) => setAmount(e.target.value)}
            />
          </Field>
          <div className={s.presets} role="group" aria-label="常用金额">
            {PRESET_YUAN.map((yuan) => (
              <button
                key={yuan}
                type="button"
                className={s.preset}
                aria-pressed={cents === yuan * 100}
                onClick={() => setAmount(String(yuan))}
              >
                ¥{yuan}
              </button>
            ))}
          </div>
          <div role="radiogroup" aria-label="支付方式" className={s.methods}>
            <span className={s.label}>支付方式</span>
            {METHODS.map((m) => (
              <button
                key={m.id}
                type="button"
                role="radio"
                aria-checked={method === m.id}
                className={s.method}
                onClick={() => setMethod(m.id)}
              >
                <span className={s.methodTitle}>
                  {m.title}
                  {m.mark && <span className={s.mark}>{m.mark}</span>}
                </span>
                <span className={s.note}>{m.text}</span>
              </button>
            ))}
          </div>
          <div className={s.agreement}>
            <Checkbox label="我已阅读并同意" checked={agreed} onChange={setAgreed} />
            <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.termsOfUsage)}>
              《Quorrel服务条款》
            </Button>
          </div>
          <Button
            variant="primary"
            block
            disabled={!agreed || cents === null || submitting || binding}
            onClick={() => void submit()}
          >
            马上充值
          </Button>
        </section>
      </div>

      <aside className={s.side} aria-labelledby="recharge-help">
        <h2 id="recharge-help" className={s.cardTitle}>
          充值说明
        </h2>
        <dl className={s.help}>
          <dt>支付完成后余额会自动更新</dt>
          <dd>用手机扫码完成支付，客户端会自动查询到账状态并刷新余额；也可点击「已完成支付」手动复查。</dd>
          <dt>支付安全</dt>
          <dd>充值由第三方支付平台完成，Quorrel不会保存银行卡或支付账户信息。</dd>
          <dt>遇到问题？</dt>
          <dd>
            如二维码无法支付，可前往网页版收银台完成充值。
            <Button variant="link" onClick={() => void openConsolePage(CONSOLE_PAGES.recharge)}>
              前往网页版充值
            </Button>
          </dd>
          <dt>充值须知</dt>
          <dd>
            • 充值金额到账后可用于Quorrel平台服务消费。
            <br />• 充值成功后原则上不支持原路退款，请确认金额后操作。
            <br />• 如余额未及时更新，请保留支付凭证并联系客服。
          </dd>
        </dl>
        <p className={s.footer}>充值由第三方支付平台完成，客户端不保存任何支付账户信息。</p>
      </aside>

      <RechargeDialogs order={order} />
    </div>
  );
}
