import { Placeholder } from '../../ui';

export default function TransportView() {
  return <Placeholder name="传输任务" />;
}
