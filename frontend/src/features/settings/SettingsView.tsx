import { Placeholder } from '../../ui';

export default function SettingsView() {
  return <Placeholder name="偏好设置" />;
}
