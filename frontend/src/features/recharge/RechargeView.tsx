import { Placeholder } from '../../ui';

export default function RechargeView() {
  return <Placeholder name="充值" />;
}
