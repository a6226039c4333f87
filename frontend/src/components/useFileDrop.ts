import { useEffect, useRef } from 'react';
import { dropMatches, parseFilesDropped } from '../lib/fileDrop';
import { onEvent } from '../runtime/events';

/** Calls `onFiles` with the paths dropped on the drop target `targetId` while the caller is mounted. */
export function useFileDrop(targetId: string, onFiles: (files: string[]) => void): void {
  const handler = useRef(onFiles);
  handler.current = onFiles;
  useEffect(
    () =>
      onEvent('files:dropped', (payload) => {
        const drop = parseFilesDropped(payload);
        if (drop && dropMatches(drop, targetId)) handler.current(drop.files);
      }),
    [targetId],
  );
}
