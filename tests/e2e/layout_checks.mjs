// What the layout sweep looks for in a page, measured inside the page: run
// `layoutProblems` with page.evaluate. Each problem is one line naming the
// element and what is wrong with it.

/* global document, getComputedStyle, Node, NodeFilter, SVGElement */

/** Runs in the page; returns the problems found, one text each. */
export function layoutProblems() {
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const problems = [];
  const INTERACTIVE =
    'button, a[href], input:not([type="hidden"]), select, textarea, [role="button"], [role="tab"], [role="menuitem"], [role="checkbox"], [role="radio"], [role="switch"], [role="combobox"], [role="link"]';

  const name = (el) => {
    const label = el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || '';
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.split(/\s+/)[0]}` : '';
    return `<${el.tagName.toLowerCase()}${cls}> "${label.replace(/\s+/g, ' ').trim().slice(0, 40)}"`;
  };
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const st = getComputedStyle(e);
      if (st.display === 'none' || st.visibility === 'hidden' || st.visibility === 'collapse') return false;
      if (e !== el && st.opacity === '0') return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  // Screen-reader-only text is clipped to nothing on purpose.
  const srOnly = (el) => {
    const st = getComputedStyle(el);
    return (st.position === 'absolute' && (st.clip === 'rect(0px, 0px, 0px, 0px)' || st.clipPath === 'inset(50%)')) || el.closest('.sr-only') !== null;
  };
  const scrolls = (v) => v === 'auto' || v === 'scroll';
  const clips = (v) => v !== 'visible';

  /**
   * The part of the element its ancestors let show: every ancestor that does
   * not let content overflow cuts it (a fixed element escapes the ones above it).
   * `scrollingOnly` cuts by scrolling ancestors only.
   */
  const visibleBox = (el, { scrollingOnly = false, stopAt = null } = {}) => {
    const r = el.getBoundingClientRect();
    const box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    if (getComputedStyle(el).position === 'fixed') return box;
    for (let p = el.parentElement; p && p !== stopAt; p = p.parentElement) {
      const st = getComputedStyle(p);
      const pr = p.getBoundingClientRect();
      const cutX = scrollingOnly ? scrolls(st.overflowX) : clips(st.overflowX);
      const cutY = scrollingOnly ? scrolls(st.overflowY) : clips(st.overflowY);
      if (cutX) {
        box.left = Math.max(box.left, pr.left);
        box.right = Math.min(box.right, pr.right);
      }
      if (cutY) {
        box.top = Math.max(box.top, pr.top);
        box.bottom = Math.min(box.bottom, pr.bottom);
      }
      if (st.position === 'fixed') break;
    }
    return box;
  };
  const empty = (b) => b.right - b.left < 1 || b.bottom - b.top < 1;

  // 1. Nothing leaves the window sideways, and the page itself never scrolls sideways.
  const root = document.scrollingElement ?? document.documentElement;
  if (root.scrollWidth > vw + 1) problems.push(`the page scrolls sideways: ${root.scrollWidth} px wide in a ${vw} px window`);
  const all = [...document.body.querySelectorAll('*')].filter((el) => !(el instanceof SVGElement && el.ownerSVGElement));
  for (const el of all) {
    if (!shown(el) || srOnly(el)) continue;
    const b = visibleBox(el);
    if (empty(b)) continue;
    if (b.right > vw + 1) problems.push(`${name(el)} runs ${Math.round(b.right - vw)} px past the window's right edge`);
    else if (b.left < -1) problems.push(`${name(el)} starts ${Math.round(-b.left)} px left of the window`);
  }

  // 2. A dialog's content stays inside the dialog (a dialog that scrolls may hold more below).
  for (const dialog of document.querySelectorAll('[role="dialog"], [role="alertdialog"]')) {
    if (!shown(dialog)) continue;
    const d = dialog.getBoundingClientRect();
    if (d.right > vw + 1 || d.bottom > vh + 1 || d.left < -1 || d.top < -1) problems.push(`dialog ${name(dialog)} does not fit the window`);
    for (const el of dialog.querySelectorAll('*')) {
      if (!shown(el) || srOnly(el) || (el instanceof SVGElement && el.ownerSVGElement)) continue;
      const b = visibleBox(el);
      if (empty(b)) continue;
      if (b.left < d.left - 1 || b.right > d.right + 1 || b.top < d.top - 1 || b.bottom > d.bottom + 1) {
        problems.push(`${name(el)} leaves its dialog ${name(dialog)}`);
      }
    }
  }

  // 3. A table cell's text either fits or ends in an ellipsis.
  for (const cell of document.querySelectorAll('td, th, [role="cell"], [role="gridcell"], [role="columnheader"]')) {
    if (!shown(cell)) continue;
    for (const el of [cell, ...cell.querySelectorAll('*')]) {
      if (!shown(el) || srOnly(el)) continue;
      const st = getComputedStyle(el);
      if (st.display === 'inline' || el instanceof SVGElement) continue;
      if (el.scrollWidth <= el.clientWidth + 1) continue;
      if (scrolls(st.overflowX)) continue;
      const hasText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      const inner = [...el.querySelectorAll('*')].some((c) => c.scrollWidth > c.clientWidth + 1);
      if (!hasText && inner) continue; // the overflowing child reports itself
      if (st.textOverflow === 'ellipsis' && clips(st.overflowX)) continue;
      problems.push(`${name(el)} overflows its cell by ${el.scrollWidth - el.clientWidth} px without an ellipsis`);
    }
  }

  // 4. No two controls overlap; only what shows on top counts (a modal hides the page below).
  const controls = [...document.querySelectorAll(INTERACTIVE)].filter((el) => {
    if (!shown(el) || srOnly(el) || el.closest('[data-sonner-toaster]')) return false;
    const b = visibleBox(el);
    if (empty(b)) return false;
    const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
    return hit !== null && (el === hit || el.contains(hit) || hit.contains(el));
  });
  const boxes = controls.map((el) => visibleBox(el));
  // A menu or dialog floats over the page on purpose: controls overlap only within one layer.
  const layer = (el) => el.closest('[role="menu"], [role="dialog"], [role="alertdialog"], [role="listbox"], [data-radix-popper-content-wrapper]');
  const layers = controls.map(layer);
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const a = controls[i];
      const c = controls[j];
      if (a.contains(c) || c.contains(a) || layers[i] !== layers[j]) continue;
      const w = Math.min(boxes[i].right, boxes[j].right) - Math.max(boxes[i].left, boxes[j].left);
      const h = Math.min(boxes[i].bottom, boxes[j].bottom) - Math.max(boxes[i].top, boxes[j].top);
      if (w > 1 && h > 1) problems.push(`${name(a)} and ${name(c)} overlap by ${Math.round(w)}×${Math.round(h)} px`);
    }
  }

  // 5. A short button label stays on one line, and a control is never cut off by a container that does not scroll.
  for (const el of controls) {
    const text = el.textContent.trim();
    if (el.tagName === 'BUTTON' && text.length > 0 && text.length <= 12 && [...el.querySelectorAll('*')].every((c) => c instanceof SVGElement)) {
      // Lines of the label's text only (an icon beside it sits at a height of its own).
      const lines = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) {
          if (r.width > 0 && !lines.some((top) => Math.abs(top - r.top) < r.height / 2)) lines.push(r.top);
        }
      }
      if (lines.length > 1) problems.push(`the label of ${name(el)} wraps onto ${lines.length} lines`);
    }
    const r = el.getBoundingClientRect();
    const b = visibleBox(el);
    const scrollable = visibleBox(el, { scrollingOnly: true });
    const cut = b.right < r.right - 1 || b.bottom < r.bottom - 1 || b.left > r.left + 1 || b.top > r.top + 1;
    const byScrolling = scrollable.right < r.right - 1 || scrollable.bottom < r.bottom - 1 || scrollable.left > r.left + 1 || scrollable.top > r.top + 1;
    if (cut && !byScrolling) problems.push(`${name(el)} is cut off by its container`);
  }
  // 6. A notice and a dialog never share space (either would hide part of the other).
  const dialogs = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter(shown);
  for (const toast of document.querySelectorAll('[data-sonner-toast]')) {
    if (!shown(toast)) continue;
    const t = toast.getBoundingClientRect();
    for (const dialog of dialogs) {
      const d = dialog.getBoundingClientRect();
      const left = Math.max(t.left, d.left);
      const right = Math.min(t.right, d.right);
      const top = Math.max(t.top, d.top);
      const bottom = Math.min(t.bottom, d.bottom);
      if (right - left > 1 && bottom - top > 1) problems.push(`the notice ${name(toast)} and the dialog ${name(dialog)} overlap by ${Math.round(right - left)}×${Math.round(bottom - top)} px`);
    }
  }
  return [...new Set(problems)];
}

/** Resolves once every finite animation in the page has finished (entrances, dialogs opening). */
export function animationsDone() {
  const finite = document.getAnimations().filter((a) => {
    const end = a.effect?.getComputedTiming().endTime;
    return typeof end === 'number' && Number.isFinite(end);
  });
  return Promise.all([document.fonts.ready, ...finite.map((a) => a.finished.catch(() => undefined))]).then(() => undefined);
}
