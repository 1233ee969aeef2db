import { useCallback, useLayoutEffect, useState } from 'preact/hooks';

// Whether the focus is lost: on the page's body, or still on a control that was
// disabled, hidden or removed, which the browser is about to drop.
export function focusLost() {
  const active = document.activeElement;
  if (active === null || active === document.body) return true;
  return !active.isConnected || active.matches(':disabled') || active.getClientRects().length === 0;
}

// Gives the focus to the first of `candidates` that takes it, only when the focus is
// lost: one the person has put elsewhere meanwhile (a field they type in) stays, and
// an element of a hidden view, which has no box, is passed over. The browser shows
// the keyboard's focus style on it when the person last used the keyboard.
export function placeFocus(candidates) {
  if (!focusLost()) return;
  for (const element of candidates) {
    if (!element?.isConnected || element.getClientRects().length === 0) continue;
    element.focus();
    if (document.activeElement === element) return;
  }
}

// An action disables or removes the control that started it, so the focus falls to
// the page's body and the person would start again from the top. `settle(find)`,
// called as the action ends, places the focus once that end is drawn: on the first
// of `find()`'s elements that can take it, found only then.
export function useSettledFocus() {
  const [request, setRequest] = useState(null);
  useLayoutEffect(() => {
    if (request !== null) placeFocus(request.find());
  }, [request]);
  return useCallback((find) => setRequest({ find }), []);
}
