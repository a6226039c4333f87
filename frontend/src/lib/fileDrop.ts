/**
 * Files dropped on the window: the shell sends "files:dropped" with the drop
 * target's details; the view whose drop target matches takes the files.
 * Drop targets carry the attribute "data-file-drop-target" with their ID.
 */

export const DROP_TARGET_ATTRIBUTE = 'data-file-drop-target';
export const DROP_TARGET_ACTIVE_CLASS = 'file-drop-target-active';

export interface FilesDropped {
  files: string[];
  targetId: string;
  targetClassList: string[];
  targetAttributes: Record<string, string>;
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** The payload, or null when it carries no files. */
export function parseFilesDropped(payload: unknown): FilesDropped | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  const files = strings(p.files);
  if (files.length === 0) return null;
  const attributes: Record<string, string> = {};
  if (typeof p.targetAttributes === 'object' && p.targetAttributes !== null) {
    for (const [k, v] of Object.entries(p.targetAttributes)) if (typeof v === 'string') attributes[k] = v;
  }
  return {
    files,
    targetId: typeof p.targetId === 'string' ? p.targetId : '',
    targetClassList: strings(p.targetClassList),
    targetAttributes: attributes,
  };
}

/** Whether a drop landed on the drop target with this ID. */
export function dropMatches(drop: FilesDropped, targetId: string): boolean {
  return drop.targetId.trim() === targetId || drop.targetAttributes[DROP_TARGET_ATTRIBUTE] === targetId;
}

const isFileDrag = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes('Files');

/**
 * Marks the drop target under a file drag with the active class, and keeps
 * the web view from opening a file dropped on the page.
 */
export function installDropTargetHighlight(doc: Document = document): void {
  let active: Element | null = null;
  const setActive = (el: Element | null) => {
    if (active === el) return;
    active?.classList.remove(DROP_TARGET_ACTIVE_CLASS);
    active = el;
    active?.classList.add(DROP_TARGET_ACTIVE_CLASS);
  };
  const targetOf = (event: DragEvent) =>
    event.target instanceof Element ? event.target.closest(`[${DROP_TARGET_ATTRIBUTE}]`) : null;
  doc.addEventListener('dragover', (event) => {
    if (!isFileDrag(event)) return;
    event.preventDefault();
    setActive(targetOf(event));
  });
  doc.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) setActive(null);
  });
  doc.addEventListener('drop', (event) => {
    if (isFileDrag(event)) event.preventDefault();
    setActive(null);
  });
}
