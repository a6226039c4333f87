/** The storage plan view's choices: the region shown and its usage, the region's order and plans, and the plan chosen (a small one, or a larger size typed or stepped). */
import { useEffect, useMemo, useState } from 'react';
import { useScopedQuery } from '../../shared/scopedQuery';
import { useRegionLabel } from '../../stores/regions';
import { useSelection } from '../../stores/selection';
import { useSession } from '../../stores/session';
import { useWallet, walletStore } from '../../stores/wallet';
import { listOrders, listPlans, type PlanOrder } from './api';
import {
  bonusAllowedForPurchase,
  capacityGB,
  DAY_MS,
  defaultPackage,
  holdsUsage,
  largePlanFor,
  largePlansOf,
  offeredRegions,
  orderPrice,
  packagesOf,
  PERIOD_DAYS,
  usageOf,
} from './rules';
import { storagePlanKeys } from './keys';

export const shortDate = (ms: number) => new Date(ms).toLocaleDateString('zh-CN');

interface RegionData {
  order: PlanOrder | null;
  plans: Awaited<ReturnType<typeof listPlans>>;
}

export function useStoragePlanForm() {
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
  const periodMs = PERIOD_DAYS * DAY_MS;

  return {
    label,
    balance,
    regions,
    setChosen,
    region,
    usage,
    query,
    order,
    packages,
    small,
    large,
    selectedId,
    setSelectedId,
    largeText,
    setLargeText,
    agreed,
    setAgreed,
    selected,
    selectedTooBig,
    modify,
    purchaseAllowed,
    renewPriceCent,
    commitLargeText,
    stepLarge,
    regionName,
    periodMs,
  };
}

export type StoragePlanForm = ReturnType<typeof useStoragePlanForm>;
