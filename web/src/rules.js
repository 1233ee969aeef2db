// The page's rules that need no component: sizes, field checks, labels, the shapes of
// the native replies, and where the floating list goes. Plain functions, so node:test
// can check them without a browser.

// ---- Failures -------------------------------------------------------------------

// The text of a rejection when it is one, else the fixed text of the step.
export function messageOf(error, fallback) {
  return typeof error === 'string' && error !== '' ? error : fallback;
}

// ---- Replies ----------------------------------------------------------------------
// A reply that lacks a field the page reads is that step's failure: the readers
// answer null and the caller shows its failure text instead of rendering a hole.

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value) => typeof value === 'string';
const isTextOrNull = (value) => value === null || typeof value === 'string';
const isInteger = (value) => Number.isSafeInteger(value);

export const OUTDATED_HEALTH = 'Native health check uses an outdated response format';

// `ApiHealth`, or null when the reply is in another format.
export function readApiHealth(reply) {
  if (!isObject(reply) || typeof reply.reachable !== 'boolean') return null;
  if (!isTextOrNull(reply.url) || !isText(reply.message)) return null;
  return { reachable: reply.reachable, url: reply.url, message: reply.message };
}

// The status shown when the health check failed with `text`.
export function healthFailure(text) {
  return {
    reachable: false,
    url: null,
    message: `Didaviz health check unavailable: ${text}. Restart QOB Didaviz to load native changes.`,
  };
}

// The light's tooltip and accessible name; `status` null before the first answer.
export function healthLabel(status) {
  if (status === null) return 'Checking API server connection via /healthz…';
  if (status.reachable) return 'API server connected';
  const where = status.url ? `API server unavailable — ${status.url}` : 'API connection status unavailable';
  return `${where}. ${status.message} Retrying every 30 seconds.`;
}

const SAVED_JOB_TEXTS = ['source', 'canonicalUrl', 'title', 'description'];
const SAVED_JOB_OPTIONAL_TEXTS = ['sourceExternalId', 'company', 'location', 'employmentType', 'salary'];

function isSavedJob(job) {
  return (
    isObject(job) &&
    isInteger(job.id) &&
    SAVED_JOB_TEXTS.every((key) => isText(job[key])) &&
    SAVED_JOB_OPTIONAL_TEXTS.every((key) => isTextOrNull(job[key]))
  );
}

// The jobs of a `SavedJobList`, or null.
export function readSavedJobs(reply) {
  if (!isObject(reply) || !Array.isArray(reply.jobs) || !reply.jobs.every(isSavedJob)) return null;
  return reply.jobs;
}

function isProfile(profile) {
  return (
    isObject(profile) &&
    isInteger(profile.id) &&
    isInteger(profile.evidenceId) &&
    ['name', 'cv', 'supplemental', 'language'].every((key) => isText(profile[key])) &&
    typeof profile.archived === 'boolean'
  );
}

// A `ProfileList`, or null.
export function readProfileList(reply) {
  if (!isObject(reply) || !Array.isArray(reply.profiles) || !reply.profiles.every(isProfile)) return null;
  if (reply.selectedId !== null && !isInteger(reply.selectedId)) return null;
  return { profiles: reply.profiles, selectedId: reply.selectedId };
}

// A `StorageUsage`, or null.
export function readStorageUsage(reply) {
  if (!isObject(reply) || typeof reply.bytes !== 'number' || !Number.isFinite(reply.bytes) || reply.bytes < 0) {
    return null;
  }
  if (typeof reply.warning !== 'boolean') return null;
  return { bytes: reply.bytes, warning: reply.warning };
}

// A `ReviewCleanupResult`, or null.
export function readCleanupResult(reply) {
  if (!isObject(reply) || !isInteger(reply.removed) || reply.removed < 0) return null;
  const usage = readStorageUsage(reply.usage);
  return usage === null ? null : { removed: reply.removed, usage };
}

// ---- Profiles ---------------------------------------------------------------------

export const NAME_LIMIT = 128; // UTF-16 code units, after trimming
export const CV_LIMIT = 262_144; // UTF-8 bytes, untrimmed
export const SUPPLEMENTAL_LIMIT = 65_536; // UTF-8 bytes, untrimmed

export const NAME_INVALID = 'Enter a Profile name of 1 to 128 characters.';
export const CV_INVALID = 'Paste a CV of at most 256 KiB.';
export const SUPPLEMENTAL_INVALID = 'Supplemental text must be at most 64 KiB.';

// Bytes of `text` in UTF-8; a lone surrogate counts as the 3 bytes of U+FFFD that
// the native side receives in its place.
export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else {
        bytes += 3;
      }
    } else bytes += 3;
  }
  return bytes;
}

// The first failing check of the editor's fields, in the order the user reads
// them, or null when the Profile may be saved.
export function profileInputError({ name, cv, supplemental }) {
  const trimmedName = name.trim();
  if (trimmedName.length === 0 || trimmedName.length > NAME_LIMIT) return NAME_INVALID;
  if (cv.trim().length === 0 || utf8Length(cv) > CV_LIMIT) return CV_INVALID;
  if (utf8Length(supplemental) > SUPPLEMENTAL_LIMIT) return SUPPLEMENTAL_INVALID;
  return null;
}

// The Review language of a new Profile: the web view's language decides it once.
export function newProfileLanguage(webViewLanguage) {
  return String(webViewLanguage ?? '')
    .toLowerCase()
    .startsWith('zh')
    ? 'zh-TW'
    : 'en';
}

// The stored selection when it names an active Profile, else null.
export function selectedProfileOf(list) {
  if (list === null || list.selectedId === null) return null;
  return list.profiles.find((profile) => profile.id === list.selectedId && !profile.archived) ?? null;
}

// Whether the sidebar asks the user to add a Profile.
export function needsProfile(selected) {
  return selected === null || selected.cv.trim() === '';
}

// ---- Storage ----------------------------------------------------------------------

// Powers of 1,000, two decimals from a kilobyte up.
export function formatStorageSize(bytes) {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(2)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(2)} MB`;
  if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(2)} KB`;
  return `${bytes} bytes`;
}

// ---- Saved jobs -------------------------------------------------------------------

// The present parts joined by " · ".
export function joinPresent(parts) {
  return parts.filter((part) => typeof part === 'string' && part !== '').join(' · ');
}

// ---- Link button ------------------------------------------------------------------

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

// ---- Details panel ----------------------------------------------------------------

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

// ---- Work-type menu ---------------------------------------------------------------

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

// ---- Job search ---------------------------------------------------------------------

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

// A `SearchReply`, or null.
export function readSearchReply(reply) {
  if (!isObject(reply) || !isObject(reply.outcome) || !isText(reply.outcome.kind)) return null;
  if (reply.diagnostics !== null && reply.diagnostics !== undefined && !isObject(reply.diagnostics)) return null;
  if (reply.outcome.kind === 'searchCards') {
    const { cards } = reply.outcome;
    if (!Array.isArray(cards) || !cards.every((card) => isObject(card) && isText(card.url))) return null;
  }
  return { outcome: reply.outcome, diagnostics: reply.diagnostics ?? null };
}

// One `CollectionItemOutcome`, or null.
export function readItemOutcome(item) {
  if (!isObject(item) || !isText(item.url)) return null;
  if (!isTextOrNull(item.error ?? null)) return null;
  const outcome = item.outcome ?? null;
  if (outcome !== null && !(isObject(outcome) && isText(outcome.kind))) return null;
  if (outcome === null && !isText(item.error)) return null;
  if (outcome?.kind === 'saved' && !isSavedJob(outcome.job)) return null;
  return item;
}

// The reply of `collect_seek_jobs`, or null.
export function readItemOutcomes(reply) {
  return Array.isArray(reply) && reply.every((item) => readItemOutcome(item) !== null) ? reply : null;
}

const isCount = (value) => typeof value === 'number' && Number.isFinite(value);

// A `ScanPipelineProgress`, or null.
export function readPipelineProgress(value) {
  if (!isObject(value)) return null;
  if (!['queued', 'running', 'reserved', 'completed', 'reused', 'failed'].every((key) => isCount(value[key]))) return null;
  if (!isTextOrNull(value.error ?? null)) return null;
  return value;
}

// ---- Job Scan results -----------------------------------------------------------

// The frame of a Review card: above 80 strong, 60 to 80 potential, below 60 low.
export function scoreBand(score) {
  if (score > 80) return 'strong';
  if (score >= 60) return 'potential';
  return 'low';
}

// The match stars: 4 large ones, all filled, from 90; else 3 small ones, filled 3
// from 80, 2 from 70, 1 from 60.
export function matchStars(score) {
  if (score >= 90) return { count: 4, filled: 4, size: 20 };
  const filled = score >= 80 ? 3 : score >= 70 ? 2 : score >= 60 ? 1 : 0;
  return { count: 3, filled, size: 14 };
}

const FULL_TIME = /\bfull[\s-]*time\b/i;
const PART_TIME_OR_CASUAL = /\bpart[\s-]*time\b|\bcasual\b/i;

// Whether a job's employment type passes the work-type filter.
export function passesWorkTypeFilter(employmentType, filter) {
  if (filter === 'all') return true;
  if (typeof employmentType !== 'string' || employmentType.trim() === '') return filter === 'unknown';
  const full = FULL_TIME.test(employmentType);
  const partOrCasual = PART_TIME_OR_CASUAL.test(employmentType);
  if (filter === 'fullTime') return full;
  if (filter === 'partTimeCasual') return partOrCasual;
  if (filter === 'other') return !full && !partOrCasual;
  return false;
}

// Highest score first; equal scores keep the order received.
export function sortReviews(reviews) {
  return reviews
    .map((review, index) => ({ review, index }))
    .sort((a, b) => b.review.result.review.score - a.review.result.review.score || a.index - b.index)
    .map(({ review }) => review);
}

export const underscoresAsSpaces = (text) => String(text).replaceAll('_', ' ');

export const creditWord = (count) => (count === 1 ? 'credit' : 'credits');

// The credits area's balance line; `balance` null when unknown.
export function balanceLine(balance, reserved) {
  if (balance === null) return 'Credit balance unavailable';
  return `Credits Remaining: ${balance}${reserved !== 0 ? ` · Reserved by API: ${reserved}` : ''}`;
}

export function usageBalanceLine({ remaining, reserved, purchased, bonus }) {
  return `Available: ${remaining} · Reserved: ${reserved} · Purchased: ${purchased} · Bonus: ${bonus}`;
}

// One row of the usage table, as shown; `formatTime` turns the item's time into a
// local date and time.
export function usageRow(item, formatTime) {
  return [
    formatTime(item.time),
    String(item.operationId),
    underscoresAsSpaces(item.status),
    `${item.consumed} credits`,
    String(item.grantType),
    item.errorCode === null || item.errorCode === undefined || item.errorCode === '' ? '—' : underscoresAsSpaces(item.errorCode),
  ];
}

// The line of one pending Scan.
export function pendingScanLine([key, requestStored]) {
  return `Operation ${key}: ${
    requestStored ? 'Recovery pending' : 'Recovery window expired; request content cleared. Accounting remains unresolved.'
  }`;
}

// Whether a Scan or an automatic review may run.
export function resultsReady({ busy, profile, consent, balance }) {
  return !busy && profile !== null && consent && balance !== null && balance > 0;
}

// The ids of the shown texts that say why "Scan again" is disabled, for its
// aria-describedby: a disabled button is out of the Tab order, so its description is
// how keyboard and screen-reader users learn the reason. A reason with no text on
// screen (the consent notice hides while automatic review is off) is left out;
// undefined when no reason is shown.
export const SCAN_AGAIN_REASON_IDS = {
  busy: 'results-busy',
  recovering: 'credits-recovering',
  collecting: 'search-run-status',
  profile: 'search-current-profile',
  consent: 'consent-notice-text',
  balance: 'credits-balance',
};
export function scanAgainReasonIds({ busyKind, collecting, profile, consentShown, balance }) {
  const ids = [];
  if (busyKind === 'recover') ids.push(SCAN_AGAIN_REASON_IDS.recovering);
  else if (busyKind !== null) ids.push(SCAN_AGAIN_REASON_IDS.busy);
  if (collecting) ids.push(SCAN_AGAIN_REASON_IDS.collecting);
  if (profile === null) ids.push(SCAN_AGAIN_REASON_IDS.profile);
  if (consentShown) ids.push(SCAN_AGAIN_REASON_IDS.consent);
  if (balance === null || balance < 1) ids.push(SCAN_AGAIN_REASON_IDS.balance);
  return ids.length > 0 ? ids.join(' ') : undefined;
}

// The Cover Letter buttons' and confirmation's texts, given the policy.
export function letterButtonLabel(hasLetters, policy) {
  const base = hasLetters ? 'Generate another Cover Letter' : 'Generate Cover Letter';
  return policy === null ? base : `${base} · ${policy.creditCost} ${creditWord(policy.creditCost)}`;
}

export function letterConfirmText(policy, balance) {
  return (
    `Successful generation uses ${policy.creditCost} ${creditWord(policy.creditCost)}. Available: ${balance}. ` +
    'Your selected CV, supplemental information, JD and Review are sent to QOB API and OpenAI using ' +
    `${policy.model}. Existing versions remain saved.`
  );
}

// The list of pending Scans, or null.
export function readPendingScans(reply) {
  const isPair = (pair) => Array.isArray(pair) && pair.length === 2 && isText(pair[0]) && typeof pair[1] === 'boolean';
  return Array.isArray(reply) && reply.every(isPair) ? reply : null;
}

// A `CreditBalance` as {remaining, reserved} (reserved 0 when absent), or null.
export function readCreditBalance(reply) {
  if (!isObject(reply) || !isCount(reply.remaining)) return null;
  const reserved = reply.reserved ?? 0;
  return isCount(reserved) ? { remaining: reply.remaining, reserved } : null;
}

const isTextList = (value) => Array.isArray(value) && value.every(isText);
const isEvidence = (item) =>
  isObject(item) && isText(item.claim) && isText(item.jdQuote) && isText(item.candidateQuote) && isText(item.candidateSource);

function isSavedReview(review) {
  if (!isObject(review) || !isInteger(review.id) || !isInteger(review.jobId)) return false;
  if (typeof review.protected !== 'boolean' || !isTextList(review.validity)) return false;
  const result = review.result;
  if (!isObject(result) || !isText(result.matchLevel) || !isObject(result.review)) return false;
  const r = result.review;
  return (
    isCount(r.score) &&
    isText(r.summary) &&
    ['keyRequirements', 'matches', 'gaps', 'unknowns'].every((key) => isTextList(r[key])) &&
    ['evidence', 'constraintConflicts'].every((key) => Array.isArray(r[key]) && r[key].every(isEvidence))
  );
}

// The list of `SavedReview`, or null.
export function readSavedReviews(reply) {
  return Array.isArray(reply) && reply.every(isSavedReview) ? reply : null;
}

// The usage document as the page reads it, or null.
export function readUsage(reply) {
  if (!isObject(reply) || !isObject(reply.balance) || !Array.isArray(reply.items)) return null;
  if (!['remaining', 'reserved', 'purchased', 'bonus'].every((key) => isCount(reply.balance[key]))) return null;
  if (!isTextOrNull(reply.nextCursor ?? null)) return null;
  if (!reply.items.every(isObject)) return null;
  return { balance: reply.balance, items: reply.items, nextCursor: reply.nextCursor ?? null };
}

// A `CoverLetterPolicy`; `null` for none; undefined for a reply in another shape.
export function readLetterPolicy(reply) {
  if (reply === null) return null;
  if (!isObject(reply) || !isText(reply.model) || !isCount(reply.creditCost)) return undefined;
  return { model: reply.model, creditCost: reply.creditCost };
}

// The list of `SavedCoverLetter`, newest first, or null.
export function readCoverLetters(reply) {
  const isLetter = (letter) =>
    isObject(letter) && isInteger(letter.id) && isObject(letter.result) && isText(letter.result.text) && isText(letter.result.model);
  return Array.isArray(reply) && reply.every(isLetter) ? reply : null;
}

// A `BrowserReadiness`, or null.
export function readReadiness(reply) {
  const isCheck = (check) => isObject(check) && isText(check.status) && isTextOrNull(check.version ?? null);
  return isObject(reply) && ['node', 'helper', 'chromium'].every((key) => isCheck(reply[key])) ? reply : null;
}
