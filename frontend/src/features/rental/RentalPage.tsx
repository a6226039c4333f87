import { useNavigate } from 'react-router';
import { userMessage } from '../../lib/failure';
import { Button, Field } from '../../ui';
import { ImagePicker } from './ImagePicker';
import { PoolCard } from './PoolCard';
import { RentalConfig } from './RentalConfig';
import { RentalDialogs } from './RentalDialogs';
import { MODES, SCOPES, type ComputeScope } from './rules';
import { useRentalForm, yuan } from './useRentalForm';
import { useRentalSubmit } from './useRentalSubmit';
import s from './rental.module.css';

export default function RentalPage() {
  const navigate = useNavigate();
  const form = useRentalForm();
  const { label, scope, chooseScope, regionFilter, setRegionFilter, modelFilter, setModelFilter, regions, models } = form;
  const { pools, shown, chosenPool, quantity, mode, choosePool, image, unit, hours, price, picker, setPicker, applyImage } = form;
  const submission = useRentalSubmit(form);
  const { submitting, order } = submission;
  return (
    <div className={s.page}>
      <div className={s.toolbar}>
        <Button variant="link" onClick={() => void navigate('/instances')}>
          返回我的实例
        </Button>
        <div role="tablist" aria-label="算力类型" className={s.tabs}>
          {(Object.keys(SCOPES) as ComputeScope[]).map((sc) => (
            <button key={sc} type="button" role="tab" aria-selected={scope === sc} className={s.tab} onClick={() => chooseScope(sc)}>
              {SCOPES[sc].label}
            </button>
          ))}
        </div>
        <Field label="选择区域">
          <select
            value={regionFilter ?? ''}
            onChange={(e) => {
              setRegionFilter(e.target.value === '' ? null : e.target.value);
              setModelFilter('');
            }}
          >
            <option value="">全部区域</option>
            {regions.map((r) => (
              <option key={r.key} value={r.key}>
                {r.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="选择型号">
          <select value={modelFilter} onChange={(e) => setModelFilter(e.target.value)}>
            <option value="">全部型号</option>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <p className={s.note}>{SCOPES[scope].description}</p>

      {pools.isPending ? (
        <p className={s.state}>正在加载…</p>
      ) : pools.isError && !pools.data ? (
        <div className={s.state} role="alert">
          <strong>资源加载失败</strong>
          <span>{userMessage(pools.error, { fallback: '获取主机列表失败，请稍后重试', showText: true })}</span>
          <Button onClick={() => void pools.refetch()}>重试</Button>
        </div>
      ) : shown.length === 0 ? (
        <p className={s.state}>{SCOPES[scope].empty}</p>
      ) : (
        <div className={s.pools} role="radiogroup" aria-label="资源">
          {shown.map((p) => (
            <PoolCard
              key={p.id}
              pool={p}
              chosen={p.id === chosenPool?.id}
              quantity={p.id === chosenPool?.id ? quantity : p.step}
              mode={p.id === chosenPool?.id ? mode : 'hourly'}
              regionName={label(p.domain)}
              onChoose={() => choosePool(p)}
            />
          ))}
        </div>
      )}

      {chosenPool && <RentalConfig form={form} chosenPool={chosenPool} />}

      <div className={s.summary}>
        <span>
          租用确认：区域 {chosenPool ? label(chosenPool.domain) : '--'} · {MODES[mode].label} · {image?.name ?? '暂未选择镜像'} · 容器实例{' '}
          {quantity}
          {unit}
        </span>
        <span className={s.note}>
          {mode === 'hourly'
            ? hours !== null && (
                <span title="（账户余额 + Pellix）÷（当前所选机器每小时费用 + 已在租机器每小时费用），向下取整到整小时。不含优惠券和时长卡。">
                  预估可租用 {hours} 小时
                </span>
              )
            : price && price.savingYuan > 0 && `为您节省${yuan(price.savingYuan)}`}
        </span>
        {price && <strong className={s.total}>{mode === 'hourly' ? `${yuan(price.totalYuan)}/小时` : yuan(price.totalYuan)}</strong>}
        <Button variant="primary" disabled={submitting} onClick={order}>
          {submitting ? '提交中…' : '下单'}
        </Button>
      </div>
      {mode === 'hourly' && hours !== null && (
        <p className={s.note}>（账户余额 + Pellix）÷（当前所选机器每小时费用 + 已在租机器每小时费用），向下取整到整小时。不含优惠券和时长卡。</p>
      )}

      {chosenPool && (
        <ImagePicker
          open={picker}
          pool={chosenPool}
          category={SCOPES[scope].category}
          teamTab={chosenPool.domain !== 0}
          onClose={() => setPicker(false)}
          onChoose={(choice) => {
            setPicker(false);
            applyImage(choice);
          }}
        />
      )}

      <RentalDialogs form={form} order={submission} />
    </div>
  );
}
