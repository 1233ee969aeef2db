// The shapes of the native replies as the page reads them. A reply that lacks a
// field the page reads is that step's failure: the readers answer null and the
// caller shows its failure text instead of rendering a hole. Plain functions, so
// node:test can check them without a browser.

// The text of a rejection when it is one, else the fixed text of the step.
export function messageOf(error, fallback) {
  return typeof error === 'string' && error !== '' ? error : fallback;
}

export const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
export const isText = (value) => typeof value === 'string';
const isTextOrNull = (value) => value === null || typeof value === 'string';
const isInteger = (value) => Number.isSafeInteger(value);

// `ApiHealth`, or null when the reply is in another format.
export function readApiHealth(reply) {
  if (!isObject(reply) || typeof reply.reachable !== 'boolean') return null;
  if (!isTextOrNull(reply.url) || !isText(reply.message)) return null;
  return { reachable: reply.reachable, url: reply.url, message: reply.message };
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

