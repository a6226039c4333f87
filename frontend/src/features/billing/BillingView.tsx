import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router';
import { toast } from '../../lib/notify';
import { logFailure } from '../../lib/action';
import { formatMoneyCent } from '../../lib/formats';
import { useWallet, walletStore } from '../../stores/wallet';
import { Button, Field } from '../../ui';
import { listBills, listBonusUsage, type BillRecord, type BonusRecord, type RecordPage } from './api';
import {
  billDeduction,
  billItem,
  billMachine,
  billNote,
  billSettledTime,
  billStatus,
  bonusRow,
  instanceNote,
  rowTime,
  signedMoney,
  tokenRow,
  usedTime,
} from './rows';
import s from './billing.module.css';
import { billingKeys } from './keys';

const PER_PAGE = 20;

type TabId = 'all' | 'instance' | 'other' | 'bonus' | 'token';

const TABS: Array<{ id: TabId; label: string; catalog: number }> = [
  { id: 'all', label: '全部', catalog: 0 },
  { id: 'instance', label: '实例账单', catalog: 1 },
  { id: 'other', label: '其他账单', catalog: 2 },
  { id: 'bonus', label: 'Pellix明细', catalog: -1 },
  { id: 'token', label: 'Tamsel明细', catalog: 3 },
];

const COLUMNS: Record<TabId, string[]> = {
  all: ['结算时间', '项目', '状态', '费用'],
  instance: ['结算时间', '项目', '状态', '费用', '抵扣', '主机型号', 'ID', '使用时长'],
  other: ['结算时间', '项目', '状态', '费用', '有效期', '说明'],
  bonus: ['操作时间', '编号', '项目', '数额', '有效期', '说明'],
  token: ['结算时间', '项目', '费用', '额度', '说明'],
};

type Row = { key: string; cells: ReactNode[] };

function billCells(tab: TabId, bill: BillRecord, nowMs: number): ReactNode[] {
  if (tab === 'token') {
    const t = tokenRow(bill);
    return [billSettledTime(bill), t.item, bill.subType === 61 ? '-' : signedMoney(bill.amountCent), t.quota, t.note];
  }
  const base = [billSettledTime(bill), billItem(bill), billStatus(bill), signedMoney(bill.amountCent)];
  if (tab === 'instance') {
    const id = bill.displayId ? <InstanceLink displayId={bill.displayId} /> : '-';
    return [...base, billDeduction(bill), billMachine(bill), id, usedTime(bill, nowMs)];
  }
  if (tab === 'other') {
    const forInstance = instanceNote(bill);
    const note = forInstance ? (
      <>
        {forInstance.prefix}
        <InstanceLink displayId={forInstance.displayId} />
        {forInstance.suffix}
      </>
    ) : (
      billNote(bill)
    );
    return [...base, rowTime(bill.deadlineMs), note];
  }
  return base;
}

/** A display ID leading to the instance list searched for it. */
function InstanceLink({ displayId }: { displayId: string }) {
  return <Link to={`/instances?search=${encodeURIComponent(displayId)}`}>{displayId}</Link>;
}

function bonusCells(bonus: BonusRecord): ReactNode[] {
  const r = bonusRow(bonus);
  return [r.time, r.number, r.item, r.amount, r.deadline, r.note];
}

type AnyPage = RecordPage<BillRecord> | RecordPage<BonusRecord>;

export default function BillingView() {
  const [tab, setTab] = useState<TabId>('all');
  const [search, setSearch] = useState('');
  const [keywords, setKeywords] = useState('');
  const balance = useWallet((st) => st.balanceCent);
  const bonus = useWallet((st) => st.bonusMoneyCent);
  const credit = useWallet((st) => st.modelTokenCredit);

  useEffect(() => {
    void walletStore.getState().refresh(true);
  }, []);

  const catalog = TABS.find((t) => t.id === tab)!.catalog;
  const key = `${tab}|${keywords}`;
  const read = (page: number, signal?: AbortSignal): Promise<AnyPage> =>
    tab === 'bonus'
      ? listBonusUsage({ page, perPage: PER_PAGE }, { signal })
      : listBills({ page, perPage: PER_PAGE, catalog, keywords }, { signal });
  // Page 1 is a query; "加载更多" appends the next pages for the same tab and search.
  const first = useQuery<AnyPage>({ queryKey: billingKeys.firstPage(tab, keywords), queryFn: ({ signal }) => read(1, signal) });
  const [more, setMore] = useState<{ key: string; at: number; pages: AnyPage[] }>({ key: '', at: 0, pages: [] });
  const [loadingMore, setLoadingMore] = useState(false);
  const loads = useRef(0);
  const extra = more.key === key && more.at === first.dataUpdatedAt ? more.pages : [];
  const pages = first.data ? [first.data, ...extra] : [];
  const shown = pages.reduce((n, p) => n + p.rows.length, 0);
  const last = pages[pages.length - 1];
  const hasMore = last !== undefined && last.rows.length > 0 && shown < last.total;

  const loadMore = async () => {
    const number = ++loads.current;
    const at = first.dataUpdatedAt;
    setLoadingMore(true);
    try {
      const page = await read(pages.length + 1);
      if (number !== loads.current) return;
      setMore({ key, at, pages: [...extra, page] });
    } catch (err) {
      if (number === loads.current) logFailure('billing.more', err);
      if (number === loads.current) toast.error('账单加载失败，请稍后重试。');
    } finally {
      if (number === loads.current) setLoadingMore(false);
    }
  };

  const [nowMs] = useState(() => Date.now());
  const rows: Row[] = pages.flatMap((page, pi) =>
    page.rows.map((record, ri) => ({
      key: `${pi}-${ri}`,
      cells: tab === 'bonus' ? bonusCells(record as BonusRecord) : billCells(tab, record as BillRecord, nowMs),
    })),
  );

  const chooseTab = (id: TabId) => {
    setTab(id);
    setSearch('');
    setKeywords('');
  };

  const refresh = async () => {
    loads.current++;
    setLoadingMore(false);
    const result = await first.refetch();
    void walletStore.getState().refresh(true);
    if (!result.isError) toast.success('账单已刷新');
  };

  return (
    <div className={s.page}>
      <div className={s.cards}>
        <div className={s.card}>
          <span className={s.cardLabel}>余额</span>
          <span className={s.cardValue}>{balance === null ? '¥--' : formatMoneyCent(balance)}</span>
        </div>
        <div className={s.card}>
          <span className={s.cardLabel}>Pellix</span>
          <span className={s.cardValue}>{bonus === null ? '--' : formatMoneyCent(bonus, { symbol: '' })} 颗</span>
        </div>
        <div className={s.card}>
          <span className={s.cardLabel}>Tamsel</span>
          <span className={s.cardValue}>{credit === null ? '--' : credit.toFixed(2)} 颗</span>
        </div>
      </div>

      <section className={s.panel}>
        <div className={s.toolbar}>
          <div role="tablist" aria-label="账单类型" className={s.tabs}>
            {TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={tab === t.id}
                className={s.tab}
                onClick={() => chooseTab(t.id)}
              >
                {t.label}
              </button>
            ))}
          </div>
          <Button onClick={() => void refresh()}>刷新</Button>
        </div>
        {tab === 'instance' && (
          <form
            className={s.search}
            onSubmit={(e) => {
              e.preventDefault();
              setKeywords(search.trim());
            }}
          >
            <Field label="搜索实例 ID">
              <input value={search} placeholder="搜索实例 ID" onChange={(e) => setSearch(e.target.value)} />
            </Field>
            <Button type="submit">搜索</Button>
          </form>
        )}
        <div role="tabpanel" aria-label={TABS.find((t) => t.id === tab)!.label} className={s.tableWrap}>
          {first.isPending ? (
            <p className={s.state}>正在读取账单…</p>
          ) : first.isError && rows.length === 0 ? (
            <div className={s.state} role="alert">
              账单加载失败，请稍后重试。
              <Button onClick={() => void first.refetch()}>重试</Button>
            </div>
          ) : rows.length === 0 ? (
            <p className={s.state}>暂无记录</p>
          ) : (
            <table className={s.table}>
              <thead>
                <tr>
                  {COLUMNS[tab].map((c) => (
                    <th key={c} scope="col">
                      {c}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.key}>
                    {r.cells.map((c, i) => (
                      <td key={i}>{c}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
        {hasMore && (
          <div className={s.more}>
            <Button onClick={() => void loadMore()} disabled={loadingMore}>
              加载更多
            </Button>
          </div>
        )}
      </section>
    </div>
  );
}
