import { useEffect, useRef } from 'react';
import { onFilesDropped } from '../bindings/events';

/** Calls `onFiles` with the paths dropped on the drop target `targetId` while the caller is mounted. */
export function useFileDrop(targetId: string, onFiles: (files: string[]) => void): void {
  const handler = useRef(onFiles);
  useEffect(() => {
    handler.current = onFiles;
  });
  useEffect(() => onFilesDropped(targetId, (files) => handler.current(files)), [targetId]);
}
