/**
 * The back end's events by name, each with its payload's type and one
 * decoder. A payload that does not decode (a deep link that is no text, a
 * drop without files, an update without a task) never reaches a handler.
 */
import { dropMatches, parseFilesDropped, type FilesDropped } from '../lib/fileDrop';
import { taskFromTransferEvent } from '../lib/transfers';
import { onEvent, type EventName } from '../runtime/events';
import { asNumber, asString, isObject } from './decode';
import { decodeTransferTask, type TransferTask } from './types';

export interface BackendEvents {
  'transfer:update': TransferTask;
  'update:progress': { phase: string; percent: number; downloadedBytes: number; totalBytes: number; message: string };
  'files:dropped': FilesDropped;
  'auth:expired': { code: number; message: string };
  'app:quit-confirm-required': { reason: string };
  'app:deep-link': string;
}

type Decoders = { [N in EventName]: (payload: unknown) => BackendEvents[N] | null };

export const eventDecoders: Decoders = {
  'transfer:update': (p) => taskFromTransferEvent(p, decodeTransferTask),
  'update:progress': (p) =>
    isObject(p)
      ? {
          phase: asString(p.phase),
          percent: asNumber(p.percent),
          downloadedBytes: asNumber(p.downloadedBytes),
          totalBytes: asNumber(p.totalBytes),
          message: asString(p.message),
        }
      : null,
  'files:dropped': parseFilesDropped,
  'auth:expired': (p) => (isObject(p) ? { code: asNumber(p.code), message: asString(p.message) } : { code: 0, message: '' }),
  'app:quit-confirm-required': (p) => (isObject(p) ? { reason: asString(p.reason) } : null),
  'app:deep-link': (p) => (typeof p === 'string' ? p : null),
};

/** Adds a handler for one event; the returned function removes it again. */
export function onBackendEvent<N extends EventName>(name: N, handler: (payload: BackendEvents[N]) => void): () => void {
  const decode = eventDecoders[name] as (payload: unknown) => BackendEvents[N] | null;
  return onEvent(name, (payload) => {
    const decoded = decode(payload);
    if (decoded !== null) handler(decoded);
  });
}

/** Files dropped on the drop target with this ID. */
export function onFilesDropped(targetId: string, handler: (files: string[]) => void): () => void {
  return onBackendEvent('files:dropped', (drop) => {
    if (dropMatches(drop, targetId)) handler(drop.files);
  });
}
