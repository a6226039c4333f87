/** The icon of a listing entry by its kind (folder, or the file's extension), coloured per family. */
import {
  File,
  FileArchive,
  FileBox,
  FileBraces,
  FileChartPie,
  FileCode,
  FileCode2,
  FileDown,
  FileImage,
  FileSpreadsheet,
  FileTerminal,
  FileText,
  FileType,
  FileVideo,
  Folder,
  type LucideIcon,
} from 'lucide-react';
import s from './files.module.css';

const ICONS: Record<string, LucideIcon> = {
  folder: Folder,
  torrent: FileDown,
  snap: FileBox,
  doc: FileText,
  sheet: FileSpreadsheet,
  slides: FileChartPie,
  image: FileImage,
  pdf: FileType,
  text: FileText,
  r: FileCode,
  python: FileCode,
  shell: FileTerminal,
  notebook: FileCode2,
  video: FileVideo,
  archive: FileArchive,
  json: FileBraces,
};

export function FileIcon({ kind }: { kind: string }) {
  const Icon = ICONS[kind] ?? File;
  return <Icon className={s.icon} data-icon={kind} size={18} aria-hidden />;
}
