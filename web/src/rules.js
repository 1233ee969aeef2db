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
