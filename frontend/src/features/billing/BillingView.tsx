import { Placeholder } from '../../ui';

export default function BillingView() {
  return <Placeholder name="账单明细" />;
}
