// The "Job search" view: the form's checks, the listings of a search, what its
// failures and each listing's outcome show, and the run's progress texts.

import { isObject, isText } from './replies.js';

export const LISTING_LIMIT_MAX = 50;
export const KEYWORD_REQUIRED = 'Enter a keyword.';
export const LIMIT_INVALID = 'Enter a whole number from 1 to 50.';
export const URL_REQUIRED = 'Enter a SEEK search URL.';
export const SEARCH_FAILED = 'QOB could not run the live SEEK search.';

// The listing limit field's text when it holds a whole number from 1 to 50, as that
// number; else null.
export function listingLimitOf(text) {
  if (String(text).trim() === '') return null;
  const number = Number(text);
  return Number.isInteger(number) && number >= 1 && number <= LISTING_LIMIT_MAX ? number : null;
}

// The errors of the search form, by field; empty when it may be sent.
export function searchFieldErrors({ mode, keyword, limit, url }) {
  const errors = {};
  if (mode === 'query' && keyword.trim() === '') errors.keyword = KEYWORD_REQUIRED;
  if (listingLimitOf(limit) === null) errors.limit = LIMIT_INVALID;
  if (mode === 'url' && url.trim() === '') errors.url = URL_REQUIRED;
  return errors;
}

// The number the search summary names: the field as a number, 20 when that is 0 or
// not a number.
export function summaryLimit(text) {
  const number = Number(text);
  return Number.isNaN(number) || number === 0 ? 20 : number;
}

// The URLs of the search cards in the order they first appear, each once, cut to
// the listing limit.
export function listingUrls(cards, limit) {
  const seen = new Set();
  for (const card of cards) {
    if (seen.size >= limit) break;
    seen.add(card.url);
  }
  return [...seen];
}

// A JSON text with a string `message` (how collection failures carry their
// diagnostics): that message and the diagnostics; any other text: itself.
export function unpackFailure(text) {
  if (text.startsWith('{')) {
    try {
      const value = JSON.parse(text);
      if (isObject(value) && isText(value.message)) {
        return { message: value.message, diagnostics: isObject(value.diagnostics) ? value.diagnostics : null };
      }
    } catch {
      // Not JSON after all: the text is the message.
    }
  }
  return { message: text, diagnostics: null };
}

// A rejection of the search or collection: a string as it is, an error object's
// message, else the fixed text; then unpacked.
export function searchFailureOf(rejection) {
  let text = SEARCH_FAILED;
  if (typeof rejection === 'string') text = rejection;
  else if (rejection instanceof Error && typeof rejection.message === 'string') text = rejection.message;
  return unpackFailure(text);
}

// A native form-field message ("keyword: …", "limit: …", "url: …"): the field and
// the rest of the text; null for any other message.
export function fieldErrorOf(message) {
  const match = /^(keyword|limit|url): ([\s\S]+)$/.exec(message);
  return match === null ? null : { field: match[1], text: match[2] };
}

export const FAILURE_CATEGORIES = [
  { test: (m) => m.includes('navigation timed out'), category: 'navigationTimeout', text: 'Browser navigation exceeded 15 seconds. Retry the collection.' },
  { test: (m) => m.includes('helper timed out'), category: 'helperTimeout', text: 'The browser helper exceeded 30 seconds. Retry the collection.' },
  { test: (m) => m.includes('incompatible'), category: 'incompatibleProtocol', text: 'The browser helper version is incompatible. Update QOB and try again.' },
  { test: (m) => m.includes('protocol response'), category: 'malformedProtocol', text: 'The browser helper returned an invalid response. Check local tool readiness.' },
  { test: (m) => m.includes('Lightpanda could not start'), category: 'lightpandaStartupFailure', text: 'Lightpanda could not start. Check its installation and readiness.' },
  { test: (m) => m.includes('page layout'), category: 'selectorMismatch', text: 'QOB could not recognize the page layout. QOB may need an update.' },
  {
    test: (m) => ['SQLite', 'database', 'local storage', 'local data folder'].some((word) => m.includes(word)),
    category: 'sqliteFailure',
    text: 'QOB could not save this candidate locally. Check local storage and retry.',
  },
  { test: () => true, category: 'helperProcessFailure', text: 'The browser helper failed. Check local tool readiness and retry.' },
];

// The category of a failed search or collection, judged on its whole message (a
// field message keeps its prefix here): {category, text}, or null when it has none.
export function failureCategory(message) {
  if (message.includes('already collecting') || /^(keyword|url|limit):/.test(message)) return null;
  const { category, text } = FAILURE_CATEGORIES.find((rule) => rule.test(message));
  return { category, text };
}

// The tool versions line under a failure's category; `readiness` is null while the
// answer is missing or failed.
export function toolVersionsLine(readiness) {
  const node = readiness?.node?.version || 'Unavailable';
  const chromium = readiness?.chromium?.version || readiness?.chromium?.status || 'Unavailable';
  const helper = readiness?.helper?.version || 'Unavailable';
  return `Node.js: ${node}. Chromium: ${chromium}. Browser dependency: ${helper}.`;
}

const INCOMPLETE_REASONS = {
  missingTitle: 'The JD is missing a job title. No job was saved.',
  missingCanonicalUrl: 'The JD is missing a valid job URL. No job was saved.',
  missingDescription: 'The job page has no readable JD text. No job was saved.',
  descriptionTooLarge: 'The JD exceeds 256 KiB. No job was saved.',
};

// What one listing's outcome shows: "saved" with the job, or "error" with the
// message and diagnostics; `boardStopped` when the job board stopped the run.
export function itemResultOf(item) {
  if (item.outcome?.kind === 'saved') return { kind: 'saved', job: item.outcome.job, boardStopped: false };
  let diagnostics = isObject(item.diagnostics) ? item.diagnostics : null;
  const detail = item.outcome?.kind === 'notSaved' ? item.outcome.outcome : null;
  const boardStopped = detail?.kind === 'accessChallenge' || detail?.kind === 'authenticationRequired';
  let message;
  if (isText(item.error)) {
    const unpacked = unpackFailure(item.error);
    message = unpacked.message;
    diagnostics ??= unpacked.diagnostics;
  } else if (detail?.kind === 'incomplete' && Object.hasOwn(INCOMPLETE_REASONS, detail.reason)) {
    message = INCOMPLETE_REASONS[detail.reason];
  } else if (detail?.kind === 'accessChallenge') {
    message = 'SEEK presented an access challenge. Collection stopped.';
  } else if (detail?.kind === 'authenticationRequired') {
    message = 'SEEK requires authentication. Collection stopped.';
  } else {
    message = 'The full JD could not be read. No job was saved.';
  }
  return { kind: 'error', message, diagnostics, boardStopped };
}

export const SEARCH_OUTCOME_TEXTS = {
  emptyResults: 'No jobs matched this search.',
  selectorMismatch: 'QOB could not recognize the search result layout. It may need an update.',
  accessChallenge: 'SEEK presented an access challenge. QOB stopped without attempting to bypass it.',
  authenticationRequired: 'SEEK requires authentication for this page. QOB does not collect or automate account credentials.',
};

// The status line of a collect-and-scan run; `saved` counts the listings saved so far.
export function pipelineProgressText(saved, p) {
  return (
    `JDs available: ${saved} · Queued: ${p.queued} · Comparing: ${p.running} · Reserved locally: ${p.reserved} · ` +
    `Saved: ${p.completed} · Reused: ${p.reused} · Failed: ${p.failed}`
  );
}

// The progress text a run ends with.
export function finalProgressText({ scanError, stopped, processed, saved }) {
  if (scanError) {
    return 'Scanning stopped. Completed JDs and Reviews remain saved. Check the Scan error or balance before retrying.';
  }
  if (stopped) return 'Collection stopped. Completed JDs remain saved.';
  return `Processed ${processed} listings. ${saved} JDs available locally.`;
}
