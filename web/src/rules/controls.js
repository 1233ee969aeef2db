// Controls that several views share: the joined job line, the link button's
// failure, the details panel's blocks and the work-type menu's placement and
// type-ahead.

import { isObject } from './replies.js';

// The present parts joined by " · ".
export function joinPresent(parts) {
  return parts.filter((part) => typeof part === 'string' && part !== '').join(' · ');
}

// The two lines shown under a link button that could not open `url`.
export function linkFailureLines(url, error) {
  const reason =
    typeof error === 'string' && error !== ''
      ? error
      : typeof error?.message === 'string' && error.message !== ''
        ? error.message
        : 'Unknown browser-opening error';
  return [`Could not open SEEK in your browser. Try again. ${url}`, `Browser opening error: ${reason}`];
}

// The blocks of an open details panel after the copy button, in order: paragraphs
// ("p") and preformatted texts ("pre").
export function detailsBlocks(message, diagnostics) {
  const blocks = [{ kind: 'p', text: message }];
  if (!isObject(diagnostics)) {
    blocks.push({ kind: 'p', text: 'No browser page details were captured for this error.' });
    return blocks;
  }
  const d = diagnostics;
  const present = (value) => value !== undefined && value !== null && value !== '';
  const or = (value, otherwise) => (present(value) ? String(value) : otherwise);
  if (present(d.engine)) blocks.push({ kind: 'p', text: `Browser engine: ${d.engine}` });
  if (present(d.helperPath)) blocks.push({ kind: 'p', text: `Helper path: ${d.helperPath}` });
  if (present(d.configuredUserAgent)) blocks.push({ kind: 'p', text: `Configured User-Agent: ${d.configuredUserAgent}` });
  blocks.push({ kind: 'p', text: `Requested URL: ${or(d.requestedUrl, '')}` });
  blocks.push({ kind: 'p', text: `Final URL: ${or(d.finalUrl, 'Unavailable')}` });
  blocks.push({ kind: 'p', text: `HTTP status: ${or(d.status, 'Unavailable')}` });
  blocks.push({ kind: 'p', text: `Page title: ${or(d.title, 'Unavailable')}` });
  blocks.push({ kind: 'p', text: `Stage: ${or(d.stage, '')}` });
  if (present(d.errorMessage)) blocks.push({ kind: 'pre', text: String(d.errorMessage) });
  blocks.push({ kind: 'p', text: `Matched signal: ${or(d.matchedSignal, 'None recorded')}` });
  blocks.push({ kind: 'p', text: 'Observed request headers' });
  const headers = isObject(d.requestHeaders) ? d.requestHeaders : {};
  blocks.push(
    Object.keys(headers).length === 0
      ? { kind: 'p', text: 'Unavailable' }
      : { kind: 'pre', text: JSON.stringify(headers, null, 2) },
  );
  blocks.push({ kind: 'p', text: 'Page text preview (first 5,000 characters)' });
  blocks.push(
    present(d.bodyExcerpt)
      ? { kind: 'pre', text: String(d.bodyExcerpt) }
      : { kind: 'p', text: 'No page content available.' },
  );
  return blocks;
}

export const MENU_OPTION_HEIGHT = 40;
export const MENU_PADDING = 12;
export const MENU_GAP = 6;
export const MENU_EDGE = 6;
export const TYPEAHEAD_PAUSE_MS = 700;

// Where the floating list goes, given the window height and the button's box:
// below, or above when the room below is short of what the list needs and the room
// above is larger. Heights are capped by the room on the chosen side, at least 40 px.
export function placeMenu({ windowHeight, button, optionCount }) {
  const needed = MENU_OPTION_HEIGHT * optionCount + MENU_PADDING;
  const below = windowHeight - button.bottom - MENU_PADDING;
  const above = button.top - MENU_PADDING;
  const side = below < needed && above > below ? 'above' : 'below';
  const maxHeight = Math.max(MENU_OPTION_HEIGHT, side === 'below' ? below : above);
  const height = Math.min(needed, maxHeight);
  const top = side === 'below' ? button.bottom + MENU_GAP : button.top - MENU_GAP - height;
  return {
    side,
    top: Math.max(MENU_EDGE, top),
    left: Math.max(MENU_EDGE, button.left),
    width: button.width,
    maxHeight,
  };
}

// Type-ahead: a letter within 700 ms of the previous one extends the search text,
// a longer pause starts it again. Answers the new state and the index of the first
// label that starts with the text (or null).
export function typeahead(state, key, now, labels) {
  const text = state !== null && now - state.at <= TYPEAHEAD_PAUSE_MS ? state.text + key.toLowerCase() : key.toLowerCase();
  const index = labels.findIndex((label) => label.toLowerCase().startsWith(text));
  return { state: { text, at: now }, index: index < 0 ? null : index };
}
