import { ChevronRight, Wallet } from 'lucide-react';
import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { analytics } from '../app/services';
import { formatMoneyCent } from '../lib/formats';
import { useWallet, walletStore } from '../stores/wallet';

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
    <section className="wallet" data-testid="wallet-block">
      <div className="wallet-head">
        <span className="wallet-title">
          <Wallet size={15} aria-hidden />
          钱包
        </span>
        <button
          type="button"
          className="wallet-recharge"
          onClick={() => {
            analytics.event('wallet_recharge_click', { source: 'sidebar' });
            navigate('/recharge');
          }}
        >
          充值
        </button>
      </div>
      <button
        type="button"
        className="wallet-body"
        aria-label="查看账单明细"
        onClick={() => {
          analytics.event('billing_page_view');
          navigate('/billing');
        }}
      >
        <span className="wallet-balance" data-testid="wallet-balance">
          {balance === null ? '¥--' : formatMoneyCent(balance)}
        </span>
        <span className="wallet-line">Pellix {bonus === null ? '--' : formatMoneyCent(bonus, { symbol: '' })} 颗</span>
        <span className="wallet-line">Tamsel {credit === null ? '--' : credit.toFixed(2)} 颗</span>
        <span className="wallet-more">
          查看账单明细
          <ChevronRight size={13} aria-hidden />
        </span>
      </button>
    </section>
  );
}
