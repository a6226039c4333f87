/** The rental page's dialogs: growing the quantity for an environment's disk, opening the pool's region, a package's payment details, and the risk notices. */
import { openConsolePage } from '../../shared/console';
import { formatMoneyCent } from '../../lib/formats';
import { CONSOLE_PAGES } from '../../lib/webconsole';
import { Button, Checkbox, ConfirmDialog, Dialog } from '../../ui';
import { MODES } from './rules';
import { yuan, type RentalForm } from './useRentalForm';
import type { RentalSubmit } from './useRentalSubmit';
import s from './rental.module.css';

export function RentalDialogs({ form, order }: { form: RentalForm; order: RentalSubmit }) {
  const { label, mode, price, acct, chosenPool, diskNeed, setDiskNeed, expandDisk, unit } = form;
  const { openRegion, setOpenRegion, submitting, confirmOpenRegion, payDetails, setPayDetails, autoSwitch, setAutoSwitch, submit } = order;
  const { warning, dontShow, setDontShow, acknowledge } = order;
  const balance = acct?.balanceCent ?? null;
  const balanceShort = price !== null && balance !== null && price.totalYuan * 100 > balance;
  return (
    <>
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

      <ConfirmDialog
        open={openRegion}
        onClose={() => setOpenRegion(false)}
        busy={submitting}
        title="开通运行区域"
        description={`当前资源位于${chosenPool ? label(chosenPool.domain) : ''}，首次使用前需要先开通该区域。`}
        body={<p className={s.note}>实例只能访问其所在区域的网盘或环境。开通后即可继续创建容器实例；区域开通不会立即产生租用费用，实际费用以提交的计费方式为准。</p>}
        confirmText={submitting ? '开通中…' : '确认开通并继续'}
        onConfirm={() => void confirmOpenRegion()}
      />

      <ConfirmDialog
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
        confirmText={submitting ? '支付中…' : '我已阅读并知晓，立即付款'}
        confirmDisabled={balanceShort || !price || price.expectedCent <= 0}
        onConfirm={() => void submit(autoSwitch)}
      />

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
    </>
  );
}
