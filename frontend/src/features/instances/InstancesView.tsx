import { Placeholder } from '../../ui';

/** The instance pages, loaded on first visit and then kept mounted like the files view. */
export default function InstancesView() {
  return <Placeholder name="我的实例" />;
}
