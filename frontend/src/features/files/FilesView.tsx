import { Placeholder } from '../../ui';

/** The files view; it stays mounted for the whole session and is only hidden on other routes. */
export default function FilesView() {
  return <Placeholder name="我的文件" />;
}
