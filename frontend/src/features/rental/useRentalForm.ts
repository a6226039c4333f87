/** The rental page's choices: the compute kind, region and model filters, the pool, quantity, billing mode, image and its configuration, read against the pools and the account. */
import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { toast } from '../../lib/notify';
import { useRegionLabel } from '../../stores/regions';
import { useSession } from '../../stores/session';
import { listPools, rentalAccount, type ImageChoice } from './api';
import {
  affordableHours,
  checkQuantity,
  DEFAULT_COMMAND,
  environmentQuantity,
  isAvailable,
  modePrice,
  sortRegions,
  unitText,
  type BillingMode,
  type ComputeScope,
  type Pool,
  type PortRow,
} from './rules';
import { rentalKeys } from './keys';
import { answeredAt, usePolling } from '../../shared/usePolling';

const REFRESH_MS = 60_000;
export const yuan = (v: number) => `¥${v.toFixed(2)}`;

export interface Config {
  ports: PortRow[];
  envs: Array<{ key: string; value: string }>;
  command: string;
  vnc: boolean;
  tmux: boolean;
}

const emptyConfig = (): Config => ({ ports: [], envs: [], command: DEFAULT_COMMAND, vnc: false, tmux: false });

export function useRentalForm() {
  const label = useRegionLabel();
  const user = useSession((st) => st.user);
  const [scope, setScope] = useState<ComputeScope>('gpu');
  const [regionFilter, setRegionFilter] = useState<string | null>(null);
  const [modelFilter, setModelFilter] = useState('');
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [quantityText, setQuantityText] = useState('1');
  const [quantity, setQuantity] = useState(1);
  const [mode, setMode] = useState<BillingMode>('hourly');
  const [image, setImage] = useState<ImageChoice | null>(null);
  const [config, setConfig] = useState<Config>(emptyConfig);
  const [advanced, setAdvanced] = useState(false);
  const [licenceAccepted, setLicenceAccepted] = useState(false);
  const [picker, setPicker] = useState(false);
  const [diskNeed, setDiskNeed] = useState<number | null>(null);

  const pools = useQuery({
    queryKey: rentalKeys.pools(scope, regionFilter),
    queryFn: ({ signal }) => listPools(scope, regionFilter === null ? [] : [regionFilter], { signal }),
    refetchOnWindowFocus: 'always',
  });
  usePolling(pools.refetch, answeredAt(pools), REFRESH_MS, true);
  const account = useQuery({
    queryKey: rentalKeys.account(),
    queryFn: ({ signal }) => rentalAccount({ signal }),
    refetchOnWindowFocus: 'always',
  });
  usePolling(account.refetch, answeredAt(account), REFRESH_MS, true);

  const refetchPools = pools.refetch;
  const refetchAccount = account.refetch;
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === 'visible') {
        void refetchPools();
        void refetchAccount();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [refetchPools, refetchAccount]);

  const all = useMemo(() => pools.data?.pools ?? [], [pools.data]);
  const regions = useMemo(() => {
    const byKey = new Map<string, string>();
    for (const r of pools.data?.regions ?? []) byKey.set(r.key, r.label);
    // The loaded pools name the regions; a filtered load (or an empty one) also
    // offers the reply's region list, so another region stays one choice away.
    const keys = new Set(all.map((p) => p.domainKey));
    if (keys.size === 0 || regionFilter !== null) for (const k of byKey.keys()) keys.add(k);
    const entries = [...keys].map((key) => ({
      key,
      label: /^\d+$/.test(key) ? label(Number(key)) || byKey.get(key) || key : byKey.get(key) || key,
    }));
    return sortRegions(entries);
  }, [all, pools.data, label, regionFilter]);
  const models = useMemo(
    () =>
      [...new Set(all.map((p) => p.model))].sort((a, b) => a.localeCompare(b, 'zh-CN', { numeric: true })),
    [all],
  );
  const shown = all.filter((p) => modelFilter === '' || p.model === modelFilter);
  const chosenPool = shown.find((p) => p.id === chosenId && isAvailable(p)) ?? shown.find(isAvailable) ?? null;

  const required = chosenPool && image?.kind === 'env' ? environmentQuantity(chosenPool, image.diskBytes, image.quantity) : 0;
  const price = chosenPool ? modePrice(chosenPool, quantity, mode) : null;
  const hourly = chosenPool ? modePrice(chosenPool, quantity, 'hourly') : null;
  const acct = account.data ?? null;
  const hours =
    acct && hourly ? affordableHours(acct.balanceCent, acct.bonusMoneyCent, hourly.expectedCent, acct.rentingHourlyCostCent) : null;
  const defaultPorts = 2 + (config.vnc ? 1 : 0);
  const openedRegions = (user?.domainServicesVolume ?? []).map((v) => v.domain);

  const resetChoice = () => {
    setMode('hourly');
    setConfig(emptyConfig());
    setImage(null);
    setLicenceAccepted(false);
    setQuantity(1);
    setQuantityText('1');
  };

  const choosePool = (pool: Pool) => {
    if (pool.id === chosenPool?.id) return;
    setChosenId(pool.id);
    setQuantity(pool.step);
    setQuantityText(String(pool.step));
    setMode('hourly');
    setConfig(emptyConfig());
  };

  const chooseScope = (next: ComputeScope) => {
    setScope(next);
    setRegionFilter(null);
    setModelFilter('');
    setChosenId(null);
    resetChoice();
  };

  const acceptQuantity = (textValue: string) => {
    if (!chosenPool) return;
    const check = checkQuantity(textValue, chosenPool, required);
    if (check.message) toast.warning(check.message);
    if (check.value !== null) {
      setQuantity(check.value);
      setQuantityText(String(check.value));
    } else setQuantityText(String(quantity));
  };
  const stepQuantity = (delta: number) => {
    if (!chosenPool) return;
    acceptQuantity(String(quantity + delta * chosenPool.step));
  };

  const applyImage = (choice: ImageChoice) => {
    setImage(choice);
    setLicenceAccepted(false);
    const windows = chosenPool?.flags.windows ?? false;
    setConfig((c) => ({
      ...c,
      command: choice.command || c.command,
      envs: choice.envs.length > 0 ? choice.envs : c.envs,
      ports: choice.kind === 'env' ? choice.ports : c.ports,
      vnc: choice.vnc && (chosenPool?.flags.vnc ?? false) && !windows,
      tmux: choice.tmux && !windows,
    }));
    if (chosenPool && choice.kind === 'env') {
      const need = environmentQuantity(chosenPool, choice.diskBytes, choice.quantity);
      if (need > quantity) setDiskNeed(need);
    }
  };

  const expandDisk = () => {
    if (!chosenPool || diskNeed === null) return;
    setDiskNeed(null);
    if (diskNeed > chosenPool.maxUnits) {
      toast.error(`当前无可用主机满足 ${diskNeed}${unitText(chosenPool)} 申请`);
      return;
    }
    setQuantity(diskNeed);
    setQuantityText(String(diskNeed));
  };

  const unit = chosenPool ? unitText(chosenPool) : '';

  return {
    label,
    scope,
    regionFilter,
    setRegionFilter,
    modelFilter,
    setModelFilter,
    quantityText,
    setQuantityText,
    quantity,
    mode,
    setMode,
    image,
    config,
    setConfig,
    advanced,
    setAdvanced,
    licenceAccepted,
    setLicenceAccepted,
    picker,
    setPicker,
    diskNeed,
    setDiskNeed,
    pools,
    account,
    regions,
    models,
    shown,
    chosenPool,
    required,
    price,
    hours,
    acct,
    defaultPorts,
    openedRegions,
    unit,
    choosePool,
    chooseScope,
    acceptQuantity,
    stepQuantity,
    applyImage,
    expandDisk,
  };
}

export type RentalForm = ReturnType<typeof useRentalForm>;
