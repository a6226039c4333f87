import { Placeholder } from '../../ui';

export default function EnvironmentsView() {
  return <Placeholder name="我的环境" />;
}
