import { afterEach, describe, expect, it } from 'vitest';
import { dispatchEvent } from '../runtime/events';
import { onBackendEvent, onFilesDropped } from './events';

const stops: Array<() => void> = [];
afterEach(() => stops.splice(0).forEach((stop) => stop()));

/** What a handler of `name` receives for each payload, in order. */
function received(name: Parameters<typeof onBackendEvent>[0], payloads: unknown[]): unknown[] {
  const got: unknown[] = [];
  stops.push(onBackendEvent(name, (p) => got.push(p)));
  for (const p of payloads) dispatchEvent(name, p);
  return got;
}

describe('typed back-end events', () => {
  it.each([
    { name: 'a deep link that is no text is dropped', event: 'app:deep-link', payloads: [42, 'quorrel-desktop://files'], expected: ['quorrel-desktop://files'] },
    { name: 'a quit request without a reason still arrives', event: 'app:quit-confirm-required', payloads: [null, {}, { reason: 'transfers' }], expected: [{ reason: '' }, { reason: 'transfers' }] },
    { name: 'an update without a task is dropped', event: 'transfer:update', payloads: [{ kind: 'upload' }, { kind: 'upload', task: { id: 4 } }], expected: [expect.objectContaining({ id: 4, kind: 'upload' })] },
    { name: 'an expiry without details still logs out', event: 'auth:expired', payloads: [null], expected: [{ code: 0, message: '' }] },
    { name: 'a drop without files is dropped', event: 'files:dropped', payloads: [{ files: [] }, { files: ['/a'] }], expected: [expect.objectContaining({ files: ['/a'] })] },
  ] as const)('$name', ({ event, payloads, expected }) => {
    expect(received(event, [...payloads])).toEqual(expected);
  });

  it('files go to the drop target they were dropped on, by ID or attribute', () => {
    const got: string[][] = [];
    stops.push(onFilesDropped('files-view', (files) => got.push(files)));
    dispatchEvent('files:dropped', { files: ['/a'], targetId: ' files-view ' });
    dispatchEvent('files:dropped', { files: ['/b'], targetAttributes: { 'data-file-drop-target': 'files-view' } });
    dispatchEvent('files:dropped', { files: ['/c'], targetId: 'transfers' });
    expect(got).toEqual([['/a'], ['/b']]);
  });
});
