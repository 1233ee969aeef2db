// The one JSON envelope the helper prints per run, and the byte budgets it must
// stay within. The desktop program reads at most 65,536 bytes for a search and
// 327,680 bytes for a job page and treats anything longer as a broken helper, so
// every text is capped by its JSON-escaped size before it is written.

export const PROTOCOL_VERSION = 1;
export const SEARCH_OUTPUT_LIMIT = 65_536;
export const DETAIL_OUTPUT_LIMIT = 327_680;
// The program stores a job description of at most this many UTF-8 bytes.
export const DESCRIPTION_LIMIT = 262_144;

export const OPERATIONS = Object.freeze({
  'fixture-search': Object.freeze({ value: 'fixtureSearch', form: 'search', limit: SEARCH_OUTPUT_LIMIT }),
  'live-search': Object.freeze({ value: 'liveSeekSearch', form: 'search', limit: SEARCH_OUTPUT_LIMIT }),
  'fixture-detail': Object.freeze({ value: 'fixtureDetail', form: 'detail', limit: DETAIL_OUTPUT_LIMIT }),
  'live-detail': Object.freeze({ value: 'liveSeekDetail', form: 'detail', limit: DETAIL_OUTPUT_LIMIT }),
});

// Caps on the escaped size (bytes between the quotes) of each text.
const DIAGNOSTIC_CAPS = Object.freeze({
  engine: 64,
  helperPath: 1024,
  configuredUserAgent: 512,
  requestedUrl: 2048,
  finalUrl: 2048,
  retryAfter: 128,
  title: 512,
  stage: 64,
  matchedSignal: 256,
  bodyExcerpt: 2048,
  errorMessage: 1024,
});
const HEADER_NAME_CAP = 64;
const HEADER_VALUE_CAP = 512;
const HEADERS_CAP = 4096;
const CARD_CAPS = Object.freeze({
  title: 512, url: 2048, externalId: 64, company: 256, location: 256, shortDescription: 1024,
});
const JOB_CAPS = Object.freeze({
  title: 1024, canonicalUrl: 2048, externalId: 128, company: 512, location: 512,
  employmentType: 256, salary: 512, postedDate: 128, shortDescription: 1024,
});
// Everything in a detail envelope but the description fits in 24 KiB by the caps
// above; the description may use the rest.
export const DESCRIPTION_BUDGET = DETAIL_OUTPUT_LIMIT - 24 * 1024;
const MAX_CARDS = 200;

// Request headers that could carry a credential never leave the helper.
const SECRET_HEADER = /^(cookie2?|authorization|proxy-authorization)$|auth|token|secret|session|api-?key|csrf/i;

const WHITE_SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const LEADING_WHITE = new RegExp(`^[${WHITE_SPACE}]+`);
const TRAILING_WHITE = new RegExp(`[${WHITE_SPACE}]+$`);

// Unicode White_Space at both ends, the same set the desktop program trims.
export function trimWhite(text) {
  return text.replace(LEADING_WHITE, '').replace(TRAILING_WHITE, '');
}

// Well-formed text with line ends as \n and no control characters but tab and
// line feed: a lone surrogate would be written as an escape that is no UTF-8, and
// control characters cost six bytes each once escaped.
export function cleanText(value) {
  if (value === null || value === undefined) return null;
  const text = String(value);
  const wellFormed = typeof text.toWellFormed === 'function'
    ? text.toWellFormed()
    : text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
  return wellFormed.replace(/\r\n?/g, '\n').replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, ' ');
}

function escapedUnitSize(text, i) {
  const c = text.charCodeAt(i);
  if (c === 0x22 || c === 0x5c || c === 0x0a || c === 0x0d || c === 0x09 || c === 0x08 || c === 0x0c) return [2, 1];
  if (c < 0x20) return [6, 1];
  if (c < 0x80) return [1, 1];
  if (c < 0x800) return [2, 1];
  if (c >= 0xd800 && c <= 0xdbff) {
    const next = text.charCodeAt(i + 1);
    return next >= 0xdc00 && next <= 0xdfff ? [4, 2] : [6, 1];
  }
  if (c >= 0xdc00 && c <= 0xdfff) return [6, 1];
  return [3, 1];
}

// Bytes the text takes inside a JSON string as JSON.stringify writes it.
export function escapedSize(text) {
  let size = 0;
  for (let i = 0; i < text.length;) {
    const [bytes, units] = escapedUnitSize(text, i);
    size += bytes;
    i += units;
  }
  return size;
}

// The longest prefix whose escaped size is at most `cap`, never splitting a
// surrogate pair.
export function capText(text, cap) {
  let size = 0;
  let i = 0;
  while (i < text.length) {
    const [bytes, units] = escapedUnitSize(text, i);
    if (size + bytes > cap) break;
    size += bytes;
    i += units;
  }
  return i === text.length ? text : text.slice(0, i);
}

function utf8Size(text) {
  return Buffer.byteLength(text, 'utf8');
}

// The trimmed start of a text that holds at least its first `units` UTF-16 code
// units after cleaning. Cleaning shortens a text by at most half (a CR LF pair
// becomes one line feed), so twice as many raw units are enough; it keeps the
// work bounded however long the page text is.
function head(value, units) {
  return String(value).replace(LEADING_WHITE, '').slice(0, 2 * units + 2);
}

// A trimmed optional text, null when blank; cut to its cap. Every code unit
// costs at least one byte, so no more than `cap` units can fit.
function optionalText(value, cap) {
  if (value === null || value === undefined) return null;
  const trimmed = trimWhite(cleanText(head(value, cap)));
  return trimmed === '' ? null : trimWhite(capText(trimmed, cap));
}

// A text that must be whole or not at all (addresses, identifiers): null when it
// would not fit, never a cut that reads as something else.
function wholeText(value, cap) {
  if (value === null || value === undefined) return null;
  const whole = trimWhite(String(value));
  if (whole.length > 2 * cap + 2) return null;
  const trimmed = trimWhite(cleanText(whole));
  return trimmed === '' || escapedSize(trimmed) > cap ? null : trimmed;
}

export function buildRequestHeaders(headers) {
  const entries = [];
  for (const [name, value] of Object.entries(headers ?? {})) {
    const key = wholeText(name, HEADER_NAME_CAP)?.toLowerCase();
    if (!key || SECRET_HEADER.test(key) || typeof value !== 'string') continue;
    entries.push([key, optionalText(value, HEADER_VALUE_CAP) ?? '']);
  }
  entries.sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const kept = {};
  let size = 2;
  for (const [key, value] of entries) {
    const entrySize = escapedSize(key) + escapedSize(value) + 6;
    if (size + entrySize > HEADERS_CAP) break;
    kept[key] = value;
    size += entrySize;
  }
  return kept;
}

// Diagnostics with all thirteen members, in the order the program declares them.
// `requestedUrl` and `stage` are always strings; other texts are null when absent.
export function buildDiagnostics(raw) {
  const status = Number.isInteger(raw.status) && raw.status >= 0 && raw.status <= 65_535 ? raw.status : null;
  return {
    engine: optionalText(raw.engine, DIAGNOSTIC_CAPS.engine),
    helperPath: optionalText(raw.helperPath, DIAGNOSTIC_CAPS.helperPath),
    configuredUserAgent: optionalText(raw.configuredUserAgent, DIAGNOSTIC_CAPS.configuredUserAgent),
    requestedUrl: optionalText(raw.requestedUrl, DIAGNOSTIC_CAPS.requestedUrl) ?? '',
    finalUrl: optionalText(raw.finalUrl, DIAGNOSTIC_CAPS.finalUrl),
    status,
    retryAfter: optionalText(raw.retryAfter, DIAGNOSTIC_CAPS.retryAfter),
    title: optionalText(raw.title, DIAGNOSTIC_CAPS.title),
    stage: optionalText(raw.stage, DIAGNOSTIC_CAPS.stage) ?? 'unknown',
    matchedSignal: optionalText(raw.matchedSignal, DIAGNOSTIC_CAPS.matchedSignal),
    requestHeaders: buildRequestHeaders(raw.requestHeaders),
    bodyExcerpt: optionalText(raw.bodyExcerpt, DIAGNOSTIC_CAPS.bodyExcerpt),
    errorMessage: optionalText(raw.errorMessage, DIAGNOSTIC_CAPS.errorMessage),
  };
}

export function buildCard(raw) {
  return {
    title: optionalText(raw.title, CARD_CAPS.title) ?? '',
    url: wholeText(raw.url, CARD_CAPS.url) ?? '',
    externalId: wholeText(raw.externalId, CARD_CAPS.externalId),
    company: optionalText(raw.company, CARD_CAPS.company),
    location: optionalText(raw.location, CARD_CAPS.location),
    shortDescription: optionalText(raw.shortDescription, CARD_CAPS.shortDescription),
  };
}

// The description as the program will measure it: trimmed, and when longer than
// the program stores, cut just past the limit and ended with an ellipsis, so the
// program still sees it as too large (a cut ending in white space would be
// trimmed back under the limit and stored as if whole).
// Returns null when a description within the limit cannot be written within the
// output budget (only text made mostly of line breaks and quotes can do that).
export function prepareDescription(value) {
  const text = trimWhite(cleanText(head(value ?? '', DESCRIPTION_LIMIT + 1)));
  const encoded = Buffer.from(text, 'utf8');
  if (encoded.length <= DESCRIPTION_LIMIT) {
    return escapedSize(text) <= DESCRIPTION_BUDGET ? text : null;
  }
  // Back off to the start of the character that crosses the limit.
  let end = DESCRIPTION_LIMIT;
  while ((encoded[end] & 0xc0) === 0x80) end -= 1;
  let cut = `${encoded.subarray(0, end).toString('utf8')}\u2026`;
  if (escapedSize(cut) > DESCRIPTION_BUDGET) {
    // Too large either way, and never stored: trade each character that escapes
    // to two bytes for a one-byte one, which keeps the size the program measures.
    cut = cut.replace(/[\n\t"\\]/g, (c) => (c === '"' ? "'" : c === '\\' ? '/' : ' '));
  }
  return cut;
}

export function buildJob(raw) {
  const description = prepareDescription(raw.description);
  if (description === null) return null;
  return {
    title: optionalText(raw.title, JOB_CAPS.title),
    canonicalUrl: wholeText(raw.canonicalUrl, JOB_CAPS.canonicalUrl),
    description,
    externalId: wholeText(raw.externalId, JOB_CAPS.externalId),
    company: optionalText(raw.company, JOB_CAPS.company),
    location: optionalText(raw.location, JOB_CAPS.location),
    employmentType: optionalText(raw.employmentType, JOB_CAPS.employmentType),
    salary: optionalText(raw.salary, JOB_CAPS.salary),
    postedDate: optionalText(raw.postedDate, JOB_CAPS.postedDate),
    shortDescription: optionalText(raw.shortDescription, JOB_CAPS.shortDescription),
  };
}

function render(operationValue, result, diagnostics) {
  return JSON.stringify({ protocolVersion: PROTOCOL_VERSION, operation: operationValue, result, diagnostics });
}

// The envelope text for one operation. `result` is one of
//   { kind: 'searchCards', cards: [raw cards] } and the other search kinds,
//   { kind: 'jobDetail', job: raw job } and the other detail kinds,
//   { kind: 'error', code }.
// Raw cards and jobs are capped here; the text always fits the operation's limit.
export function renderEnvelope(operation, result, rawDiagnostics) {
  const { value, limit } = OPERATIONS[operation];
  const diagnostics = buildDiagnostics(rawDiagnostics);
  let finalResult = result;

  if (result.kind === 'jobDetail') {
    const job = buildJob(result.job);
    if (job === null) {
      finalResult = { kind: 'error', code: 'description_unwritable' };
      diagnostics.errorMessage = 'The job description cannot be written within the helper\'s output limit.';
    } else {
      finalResult = { kind: 'jobDetail', job };
    }
  } else if (result.kind === 'searchCards') {
    const cards = result.cards.slice(0, MAX_CARDS).map(buildCard);
    const note = (kept) => `Only ${kept} of ${result.cards.length} job cards fit within the helper's output limit.`;
    const withNote = { ...diagnostics, errorMessage: note(MAX_CARDS) };
    let size = utf8Size(render(value, { kind: 'searchCards', cards: [] }, withNote));
    const kept = [];
    for (const card of cards) {
      const cardSize = utf8Size(JSON.stringify(card)) + (kept.length > 0 ? 1 : 0);
      if (size + cardSize > limit) break;
      kept.push(card);
      size += cardSize;
    }
    if (kept.length < result.cards.length) diagnostics.errorMessage = note(kept.length);
    finalResult = { kind: 'searchCards', cards: kept };
  }

  let text = render(value, finalResult, diagnostics);
  if (utf8Size(text) > limit) {
    // Unreachable with the caps above; kept so that no input can make the
    // program see an oversized answer.
    text = render(value, { kind: 'error', code: 'output_limit' }, buildDiagnostics({
      requestedUrl: rawDiagnostics.requestedUrl,
      stage: rawDiagnostics.stage,
      status: rawDiagnostics.status,
      retryAfter: rawDiagnostics.retryAfter,
      errorMessage: 'The answer did not fit within the helper\'s output limit.',
    }));
  }
  return text;
}
