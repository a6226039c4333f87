import { Placeholder } from '../../ui';

export default function StoragePlanView() {
  return <Placeholder name="网盘套餐" />;
}
