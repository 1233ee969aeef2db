// The search form's checks, the listings of a search, its failures and each
// listing's outcome.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  failureCategory,
  fieldErrorOf,
  finalProgressText,
  itemResultOf,
  KEYWORD_REQUIRED,
  LIMIT_INVALID,
  listingLimitOf,
  listingUrls,
  pipelineProgressText,
  SEARCH_FAILED,
  searchFailureOf,
  searchFieldErrors,
  summaryLimit,
  toolVersionsLine,
  URL_REQUIRED,
} from '../../../web/src/rules/search.js';

describe('search form checks', () => {
  const form = { mode: 'query', keyword: 'Data Analyst', limit: '20', url: '' };
  const cases = [
    ['a query', form, {}],
    ['a limit of 50', { ...form, limit: '50' }, {}],
    ['a limit of 1', { ...form, limit: '1' }, {}],
    ['a limit of 0', { ...form, limit: '0' }, { limit: LIMIT_INVALID }],
    ['a limit of 51', { ...form, limit: '51' }, { limit: LIMIT_INVALID }],
    ['a limit of 2.5', { ...form, limit: '2.5' }, { limit: LIMIT_INVALID }],
    ['an empty limit', { ...form, limit: '' }, { limit: LIMIT_INVALID }],
    ['a limit in letters', { ...form, limit: 'ten' }, { limit: LIMIT_INVALID }],
    ['a limit of spaces', { ...form, limit: '  ' }, { limit: LIMIT_INVALID }],
    ['a negative limit', { ...form, limit: '-3' }, { limit: LIMIT_INVALID }],
    ['a keyword of white space and a bad limit: both', { ...form, keyword: ' \t ', limit: '0' }, { keyword: KEYWORD_REQUIRED, limit: LIMIT_INVALID }],
    ['URL mode ignores the keyword', { ...form, mode: 'url', keyword: '', url: 'https://au.seek.com/jobs' }, {}],
    ['URL mode with a blank URL', { ...form, mode: 'url', url: '  ' }, { url: URL_REQUIRED }],
    ['query mode ignores the URL', { ...form, url: '' }, {}],
  ];
  for (const [name, input, want] of cases) it(name, () => assert.deepEqual(searchFieldErrors(input), want));

  it('sends the limit as a number and names 20 in the summary when the field holds none', () => {
    assert.equal(listingLimitOf('07'), 7);
    assert.equal(listingLimitOf('1e1'), 10);
    const summary = [['20', 20], ['0', 20], ['', 20], ['abc', 20], ['2.5', 2.5], ['70', 70]];
    for (const [text, want] of summary) assert.equal(summaryLimit(text), want, text);
  });
});

describe('listings of a search', () => {
  const cards = (...ids) => ids.map((id) => ({ url: `https://www.seek.com.au/job/${id}`, title: `Job ${id}` }));
  const urls = (...ids) => ids.map((id) => `https://www.seek.com.au/job/${id}`);
  const cases = [
    ['each URL once, in the order of first appearance', cards(3, 1, 3, 2, 1), 20, urls(3, 1, 2)],
    ['the limit counts distinct URLs', cards(1, 1, 1, 2, 2, 3), 2, urls(1, 2)],
    ['more distinct URLs than the limit', cards(5, 4, 3, 2, 1), 3, urls(5, 4, 3)],
    ['no cards', [], 5, []],
  ];
  for (const [name, given, limit, want] of cases) it(name, () => assert.deepEqual(listingUrls(given, limit), want));
});

describe('search and collection failures', () => {
  const diagnostics = { requestedUrl: 'https://www.seek.com.au/job/1', stage: 'navigate' };
  const json = JSON.stringify({ diagnostics, message: 'The browser helper navigation timed out.' });
  const cases = [
    ['a plain text', 'QOB is already collecting jobs. Wait for the current run to finish.',
      { message: 'QOB is already collecting jobs. Wait for the current run to finish.', diagnostics: null }],
    ['a JSON text with a message', json, { message: 'The browser helper navigation timed out.', diagnostics }],
    ['a JSON text without a string message', '{"message":3}', { message: '{"message":3}', diagnostics: null }],
    ['a text that only looks like JSON', '{not json', { message: '{not json', diagnostics: null }],
    ['an error object', new Error('lost'), { message: 'lost', diagnostics: null }],
    ['no text', null, { message: SEARCH_FAILED, diagnostics: null }],
    ['an empty object', {}, { message: SEARCH_FAILED, diagnostics: null }],
  ];
  for (const [name, rejection, want] of cases) it(`reads ${name}`, () => assert.deepEqual(searchFailureOf(rejection), want));

  it('takes a native field message apart, and only one', () => {
    assert.deepEqual(fieldErrorOf('url: Enter an HTTPS SEEK Australia search URL.'), {
      field: 'url',
      text: 'Enter an HTTPS SEEK Australia search URL.',
    });
    assert.deepEqual(fieldErrorOf('limit: Choose 1 to 50.\nAgain.'), { field: 'limit', text: 'Choose 1 to 50.\nAgain.' });
    for (const message of ['url: ', 'url:Enter', 'URL: Enter', ' keyword: Enter', 'location: Enter', 'The url: is bad']) {
      assert.equal(fieldErrorOf(message), null, message);
    }
  });

  it('gives each failure its category, judged on the whole message', () => {
    const cases = [
      ['The browser helper navigation timed out after 15 seconds.', 'navigationTimeout'],
      ['The browser helper timed out.', 'helperTimeout'],
      ['The browser helper protocol is incompatible.', 'incompatibleProtocol'],
      ['The browser helper returned an invalid protocol response.', 'malformedProtocol'],
      ['Lightpanda could not start.', 'lightpandaStartupFailure'],
      ['SEEK changed its page layout.', 'selectorMismatch'],
      ['SQLite said no.', 'sqliteFailure'],
      ['QOB could not open its database.', 'sqliteFailure'],
      ['QOB could not save this job to local storage. No job was saved.', 'sqliteFailure'],
      ['QOB could not find its local data folder.', 'sqliteFailure'],
      ['Something else.', 'helperProcessFailure'],
      // The first rule that matches wins.
      ['The page layout timed out: navigation timed out in the database.', 'navigationTimeout'],
      // No category for a field message (judged with its prefix) or a held slot.
      ['url: Enter an HTTPS SEEK Australia search URL from the database.', null],
      ['keyword: Enter a keyword.', null],
      ['limit: Choose 1 to 50.', null],
      ['QOB is already collecting jobs. Wait for the current run to finish.', null],
    ];
    for (const [message, want] of cases) assert.equal(failureCategory(message)?.category ?? null, want, message);
    assert.equal(failureCategory('x').text, 'The browser helper failed. Check local tool readiness and retry.');
  });

  it('names the tool versions, "Unavailable" without an answer', () => {
    const check = (status, version) => ({ status, version, message: '' });
    const cases = [
      [null, 'Node.js: Unavailable. Chromium: Unavailable. Browser dependency: Unavailable.'],
      [{ node: check('ready', 'v24.1.0'), helper: check('ready', '1.66.0'), chromium: check('ready', '140.0') },
        'Node.js: v24.1.0. Chromium: 140.0. Browser dependency: 1.66.0.'],
      [{ node: check('missing', null), helper: check('missing', null), chromium: check('missing', null) },
        'Node.js: Unavailable. Chromium: missing. Browser dependency: Unavailable.'],
    ];
    for (const [readiness, want] of cases) assert.equal(toolVersionsLine(readiness), want);
  });
});

describe('outcome of one listing', () => {
  const url = 'https://www.seek.com.au/job/1';
  const notSaved = (outcome) => ({ url, outcome: { kind: 'notSaved', outcome }, error: null, diagnostics: null });
  const cases = [
    ['an incomplete job without title', notSaved({ kind: 'incomplete', reason: 'missingTitle' }), 'The JD is missing a job title. No job was saved.', false],
    ['without a job URL', notSaved({ kind: 'incomplete', reason: 'missingCanonicalUrl' }), 'The JD is missing a valid job URL. No job was saved.', false],
    ['without a description', notSaved({ kind: 'incomplete', reason: 'missingDescription' }), 'The job page has no readable JD text. No job was saved.', false],
    ['with a description too large', notSaved({ kind: 'incomplete', reason: 'descriptionTooLarge' }), 'The JD exceeds 256 KiB. No job was saved.', false],
    ['an unknown reason', notSaved({ kind: 'incomplete', reason: 'somethingNew' }), 'The full JD could not be read. No job was saved.', false],
    ['an access challenge', notSaved({ kind: 'accessChallenge' }), 'SEEK presented an access challenge. Collection stopped.', true],
    ['a sign-in page', notSaved({ kind: 'authenticationRequired' }), 'SEEK requires authentication. Collection stopped.', true],
    ['a failure text', { url, outcome: null, error: 'QOB could not save this job to local storage. No job was saved.', diagnostics: null },
      'QOB could not save this job to local storage. No job was saved.', false],
  ];
  for (const [name, item, message, boardStopped] of cases) {
    it(name, () => assert.deepEqual(itemResultOf(item), { kind: 'error', message, diagnostics: null, boardStopped }));
  }

  it('takes the message of a JSON failure and its diagnostics unless the item has its own', () => {
    const inner = { stage: 'navigate', requestedUrl: url };
    const own = { stage: 'extract', requestedUrl: url };
    const error = JSON.stringify({ diagnostics: inner, message: 'The page did not finish loading.' });
    assert.deepEqual(itemResultOf({ url, outcome: null, error, diagnostics: null }).diagnostics, inner);
    assert.deepEqual(itemResultOf({ url, outcome: null, error, diagnostics: own }).diagnostics, own);
    assert.equal(itemResultOf({ url, outcome: null, error, diagnostics: own }).message, 'The page did not finish loading.');
  });

  it('writes the texts of a run', () => {
    const counts = { queued: 1, running: 2, reserved: 3, completed: 4, reused: 5, failed: 6, error: null };
    assert.equal(pipelineProgressText(7, counts),
      'JDs available: 7 · Queued: 1 · Comparing: 2 · Reserved locally: 3 · Saved: 4 · Reused: 5 · Failed: 6');
    const cases = [
      [{ scanError: true, stopped: true, processed: 2, saved: 1 },
        'Scanning stopped. Completed JDs and Reviews remain saved. Check the Scan error or balance before retrying.'],
      [{ scanError: false, stopped: true, processed: 2, saved: 1 }, 'Collection stopped. Completed JDs remain saved.'],
      [{ scanError: false, stopped: false, processed: 3, saved: 2 }, 'Processed 3 listings. 2 JDs available locally.'],
    ];
    for (const [run, want] of cases) assert.equal(finalProgressText(run), want);
  });
});
