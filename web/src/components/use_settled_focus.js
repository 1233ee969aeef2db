import { useCallback, useLayoutEffect, useState } from 'preact/hooks';

// The times the person has taken the page elsewhere: pressed outside every control
// (on plain text, a panel, a scroll bar), which leaves the focus on the body, or
// scrolled it. An action takes the count as it begins (`movesSoFar()`); a count that
// has grown by its end means a focus on the body is theirs, and the page they read
// stays as it is. A press on a control is not counted: the focus goes to it, and
// when an action then disables or removes it (the run's own "Stop collection"), the
// action has lost the focus, not the person.
let moves = 0;
export const movesSoFar = () => moves;

const CONTROLS = 'button, input, select, textarea, summary, a[href], label, [tabindex], [contenteditable]';
// Keys that scroll the page while nothing has the focus; on a control they act on it.
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End', ' ']);
const outsideControls = (event) => !(event.target instanceof Element && event.target.closest(CONTROLS));
const counted = () => {
  moves += 1;
};
if (typeof document !== 'undefined') {
  // The second press of a double click lands where the first did, which started the
  // action: it is not the person going elsewhere.
  document.addEventListener('mousedown', (event) => event.detail <= 1 && outsideControls(event) && counted(), true);
  document.addEventListener('touchstart', (event) => outsideControls(event) && counted(), { capture: true, passive: true });
  document.addEventListener('keydown', (event) => !event.repeat && SCROLL_KEYS.has(event.key) && focusLost() && counted(), true);
  document.addEventListener('wheel', counted, { capture: true, passive: true });
}

// Whether the focus is lost: on the page's body, or still on a control that was
// disabled, hidden or removed, which the browser is about to drop.
export function focusLost() {
  const active = document.activeElement;
  if (active === null || active === document.body) return true;
  return !active.isConnected || active.matches(':disabled') || active.getClientRects().length === 0;
}

// A forgotten count is an error, not a quiet default: without it placeFocus would
// never place the focus, and settle would place it over whatever the person did
// meanwhile, both faults that only show as a focus in the wrong place. A count is
// what `movesSoFar()` gave, so never more than the moves so far.
function checkCount(call, since) {
  if (Number.isInteger(since) && since >= 0 && since <= moves) return;
  const given = typeof since === 'number' ? String(since) : typeof since;
  throw new Error(`${call}: since must be the count movesSoFar() gave as the action began (given ${given})`);
}

// Gives the focus to the first of `candidates` that takes it, only when the focus is
// lost and the person has not moved since the action began (`since`, the count of
// `movesSoFar()` then): one they have put elsewhere meanwhile (a field they type in)
// stays, a body they clicked stays with the page scrolled where they left it, and an
// element of a hidden view, which has no box, is passed over. The browser shows the
// keyboard's focus style on it when the person last used the keyboard.
export function placeFocus(candidates, since) {
  checkCount('placeFocus(candidates, since)', since);
  if (!focusLost() || moves !== since) return;
  for (const element of candidates) {
    if (!element?.isConnected || element.getClientRects().length === 0) continue;
    element.focus();
    if (document.activeElement === element) return;
  }
}

// The controls inside `container` from `start` on (itself, what it holds, what
// follows it), in the order Tab reaches them: where the focus goes next once a
// control before `start` has gone.
export function controlsFrom(start, container) {
  if (!start?.isConnected || !container) return [];
  const controls = container.querySelectorAll('button, input, select, textarea, summary, a[href], [tabindex="0"]');
  return [...controls].filter(
    (control) => control === start || start.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING,
  );
}

// An action disables or removes the control that started it, so the focus falls to
// the page's body and the person would start again from the top. `settle(find,
// since)`, called as the action ends with the count the action began with, places
// the focus once that end is drawn: on the first of `find()`'s elements that can take
// it, found only then. An action that ends as it begins (a view shown) passes
// `movesSoFar()` as it ends. The count is checked as settle is called, where the
// caller that forgot it is on the stack.
export function useSettledFocus() {
  const [request, setRequest] = useState(null);
  useLayoutEffect(() => {
    if (request !== null) placeFocus(request.find(), request.since);
  }, [request]);
  return useCallback((find, since) => {
    checkCount('settle(find, since)', since);
    setRequest({ find, since });
  }, []);
}
