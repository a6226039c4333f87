import { Placeholder } from './Placeholder';

/** The instance pages, loaded on first visit and then kept mounted like the files view. */
export default function InstancesModule() {
  return <Placeholder name="我的实例" />;
}
