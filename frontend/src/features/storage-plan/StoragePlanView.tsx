import { PlanDialogs } from './PlanDialogs';
import { PlanList } from './PlanList';
import { PlanUsage } from './PlanUsage';
import { useStoragePlanForm } from './useStoragePlanForm';
import { useStoragePlanSubmit } from './useStoragePlanSubmit';
import s from './storagePlan.module.css';

export default function StoragePlanView() {
  const form = useStoragePlanForm();
  const submit = useStoragePlanSubmit(form);
  return (
    <div className={s.page}>
      <PlanUsage form={form} submit={submit} />

      <PlanList form={form} submit={submit} />

      <PlanDialogs form={form} submit={submit} />
    </div>
  );
}
