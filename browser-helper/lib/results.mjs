// From what the page reader found to the result the envelope carries.

// Error codes of our own; the program shows its general helper message for them
// and the diagnostics say what happened.
const ERROR_CODES = Object.freeze({
  rateLimited: 'rate_limited',
  httpError: 'http_error',
  selectorMismatch: 'selector_mismatch',
});

const ERROR_MESSAGES = Object.freeze({
  rateLimited: 'The job board answered with HTTP 429 (too many requests).',
  httpError: 'The job board answered with an HTTP error status.',
  layoutMismatch: 'The page has no job content where the helper looks for it.',
});

// `form` is 'search' or 'detail'; `answer` comes from extractPage.
// Returns { result, errorMessage }.
export function resultFromPage(form, answer) {
  switch (answer.kind) {
    case 'cards':
      return { result: { kind: 'searchCards', cards: answer.cards }, errorMessage: null };
    case 'emptyResults':
      return { result: { kind: 'emptyResults' }, errorMessage: null };
    case 'job':
      return { result: { kind: 'jobDetail', job: answer.job }, errorMessage: null };
    case 'accessChallenge':
      return { result: { kind: 'accessChallenge' }, errorMessage: null };
    case 'authenticationRequired':
      return { result: { kind: 'authenticationRequired' }, errorMessage: null };
    case 'rateLimited':
      return { result: { kind: 'error', code: ERROR_CODES.rateLimited }, errorMessage: ERROR_MESSAGES.rateLimited };
    case 'httpError':
      return { result: { kind: 'error', code: ERROR_CODES.httpError }, errorMessage: ERROR_MESSAGES.httpError };
    default:
      // A results page the helper cannot read is a result of its own; a job page
      // has no such result and reports it as an error.
      return form === 'search'
        ? { result: { kind: 'selectorMismatch' }, errorMessage: ERROR_MESSAGES.layoutMismatch }
        : { result: { kind: 'error', code: ERROR_CODES.selectorMismatch }, errorMessage: ERROR_MESSAGES.layoutMismatch };
  }
}
