/** One pool on the rental page: its model, tags, resources and price, chosen as a radio. */
import { formatDateTime } from '../../lib/formats';
import { isAvailable, modePrice, priceText, unitText, type BillingMode, type Pool } from './rules';
import { yuan } from './useRentalForm';
import s from './rental.module.css';

interface PoolCardProps {
  pool: Pool;
  chosen: boolean;
  quantity: number;
  mode: BillingMode;
  regionName: string;
  onChoose: () => void;
}

export function PoolCard({ pool, chosen, quantity, mode, regionName, onChoose }: PoolCardProps) {
  const unit = unitText(pool);
  const available = isAvailable(pool);
  const units = pool.scope === 'gpu' ? quantity : Math.max(1, Math.floor(quantity / pool.step));
  const times = units > 1 ? ` ×${units}` : '';
  const amount = (n: number, suffix: string) => (n > 0 ? `${n}${suffix}${times}` : '--');
  const price = modePrice(pool, quantity, mode);
  const perHour = price.perHourYuan;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      aria-label={`${pool.model} ${regionName}`}
      disabled={!available}
      className={s.pool}
      onClick={onChoose}
    >
      <span className={s.poolHead}>
        <span className={s.poolModel}>{pool.model}</span>
        <span className={s.tags}>
          {pool.flags.isNew && <span className={s.tag}>新品</span>}
          {pool.proprietary && <span className={s.tag}>{pool.proprietary}</span>}
          {pool.flags.hyper && <span className={s.tag}>虚拟机</span>}
          {pool.flags.beta && <span className={s.tag}>公测中</span>}
          {pool.flags.thirdParty && <span className={s.tag}>不支持网盘</span>}
          {pool.rentableUntilS !== null && <span className={s.tag}>可租用至{formatDateTime(pool.rentableUntilS * 1000)}</span>}
        </span>
      </span>
      <span className={s.note}>
        {pool.scope === 'gpu' ? `${regionName} · ${pool.driver || '--'} 驱动` : `${regionName} · 可用额度 ${pool.maxUnits}${unit}`}
      </span>
      <span className={s.resources}>
        <span>
          {pool.scope === 'gpu' ? `独享显存 ${amount(pool.gpuMemoryGB, 'G')}` : `资源类型 CPU${times}`}
        </span>
        <span>核心数 {amount(pool.cpuCores, '核')}</span>
        <span>系统内存 {amount(pool.memoryGB, 'G')}</span>
        <span>SSD储存 {amount(pool.diskGB, 'G')}</span>
      </span>
      <span className={s.poolPrice}>{pool.hourlyMillicent === null ? priceText(pool) : `${yuan(perHour)}/小时`}</span>
      <span className={s.note}>
        {available ? `最多${pool.maxUnits}${unit}可用` : '售罄'}
        {chosen && available && ` · 已选 ${quantity}${unit}`}
      </span>
    </button>
  );
}
