import { describe, expect, it } from 'vitest';
import { dropMatches, parseFilesDropped } from './fileDrop';

describe('"files:dropped"', () => {
  it.each([
    ['no files', { targetId: 'x' }, false],
    ['empty files', { files: [], targetId: 'x' }, false],
    ['files alone', { files: ['/a'] }, true],
    ['not an object', 'x', false],
  ])('payload with %s', (_name, payload, accepted) => {
    expect(parseFilesDropped(payload) !== null).toBe(accepted);
  });

  it.each([
    ['the element ID, trimmed', { files: ['/a'], targetId: ' files-list ' }, true],
    ['the drop-target attribute', { files: ['/a'], targetId: 'inner', targetAttributes: { 'data-file-drop-target': 'files-list' } }, true],
    ['another target', { files: ['/a'], targetId: 'other' }, false],
    ['no target details', { files: ['/a'] }, false],
  ])('matches %s', (_name, payload, expected) => {
    expect(dropMatches(parseFilesDropped(payload)!, 'files-list')).toBe(expected);
  });
});
