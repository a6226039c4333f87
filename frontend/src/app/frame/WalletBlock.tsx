import { ChevronRight, Wallet } from 'lucide-react';
import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { analytics } from '../../shared/services';
import { formatMoneyCent } from '../../lib/formats';
import { useWallet, walletStore } from '../../stores/wallet';
import f from './frame.module.css';

/** The side bar's wallet: balance, bonus credit and model-token credit. */
export function WalletBlock() {
  const navigate = useNavigate();
  const balance = useWallet((s) => s.balanceCent);
  const bonus = useWallet((s) => s.bonusMoneyCent);
  const credit = useWallet((s) => s.modelTokenCredit);

  useEffect(() => {
    void walletStore.getState().initialise();
    const onFocus = () => void walletStore.getState().refresh();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);

  return (
    <section className={f.wallet} aria-labelledby="wallet-title" data-testid="wallet-block">
      <div className={f.walletHead}>
        <span id="wallet-title" className={f.walletTitle}>
          <Wallet size={15} aria-hidden />
          钱包
        </span>
        <button
          type="button"
          className={f.walletRecharge}
          onClick={() => {
            analytics.event('wallet_recharge_click', { source: 'sidebar' });
            void navigate('/recharge');
          }}
        >
          充值
        </button>
      </div>
      <button
        type="button"
        className={f.walletBody}
        onClick={() => {
          analytics.event('billing_page_view');
          void navigate('/billing');
        }}
      >
        <span className="sr-only">余额</span>
        <span className={f.walletBalance} data-testid="wallet-balance">
          {balance === null ? '¥--' : formatMoneyCent(balance)}
        </span>
        <span className={f.walletLine}>Pellix {bonus === null ? '--' : formatMoneyCent(bonus, { symbol: '' })} 颗</span>
        <span className={f.walletLine}>Tamsel {credit === null ? '--' : credit.toFixed(2)} 颗</span>
        <span className={f.walletMore}>
          查看账单明细
          <ChevronRight size={13} aria-hidden />
        </span>
      </button>
    </section>
  );
}
