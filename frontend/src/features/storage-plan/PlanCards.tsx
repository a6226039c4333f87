/** The storage plan view's plans: a small plan's card, and the card for a larger size typed or stepped. */
import { useId } from 'react';
import { formatMoneyCent } from '../../lib/formats';
import { Button } from '../../ui';
import { capacityGB, type PlanPackage } from './rules';
import s from './storagePlan.module.css';

export function PlanCard({ pkg, chosen, usable, onChoose }: { pkg: PlanPackage; chosen: boolean; usable: boolean; onChoose: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      aria-label={`${capacityGB(pkg.capacityMB)}G 套餐`}
      className={s.plan}
      disabled={!usable}
      onClick={onChoose}
    >
      {pkg.discount && <span className={s.discount}>{pkg.discount}</span>}
      <span className={s.planSize}>{capacityGB(pkg.capacityMB)}G</span>
      <span className={s.note}>有效期{pkg.periodDays}天</span>
      <span className={s.price}>
        {formatMoneyCent(pkg.currentCent)}
        {pkg.listCent !== pkg.currentCent && <s className={s.struck}>{formatMoneyCent(pkg.listCent)}</s>}
      </span>
      <span className={s.note}>{usable ? (chosen ? '已选' : '点击选择') : '当前已用容量不足以选择此套餐'}</span>
      <span className={s.pay}>应付 {formatMoneyCent(pkg.payCent)}</span>
    </button>
  );
}

interface LargePlanCardProps {
  plans: PlanPackage[];
  selected: PlanPackage | null;
  text: string;
  onText: (text: string) => void;
  onCommit: () => void;
  onStep: (delta: number) => void;
}

export function LargePlanCard({ plans, selected, text, onText, onCommit, onStep }: LargePlanCardProps) {
  const shown = selected ?? plans[0];
  const atLargest = selected !== null && selected.id === plans[plans.length - 1].id;
  const inputId = useId();
  return (
    <div className={s.plan} data-chosen={selected !== null}>
      {shown.discount && <span className={s.discount}>{shown.discount}</span>}
      <label className={s.stepperLabel} htmlFor={inputId}>
        更大网盘容量（GB）
      </label>
      <div className={s.stepper}>
        <Button aria-label="减少容量" onClick={() => onStep(-1)}>
          −
        </Button>
        <input
          id={inputId}
          className={s.stepperInput}
          inputMode="numeric"
          value={text}
          onChange={(e) => onText(e.target.value.replace(/[^0-9]/g, ''))}
          onBlur={onCommit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') onCommit();
          }}
        />
        <Button aria-label="增加容量" onClick={() => onStep(1)}>
          +
        </Button>
      </div>
      {atLargest && <span className={s.note}>如果需要更大容量，请联系客服</span>}
      <span className={s.note}>有效期{shown.periodDays}天</span>
      <span className={s.price}>
        {formatMoneyCent(shown.currentCent)}
        {shown.listCent !== shown.currentCent && <s className={s.struck}>{formatMoneyCent(shown.listCent)}</s>}
      </span>
      <span className={s.pay}>应付 {formatMoneyCent(shown.payCent)}</span>
    </div>
  );
}
