// The page's rules without a browser: sizes, the Profile editor's checks, the health
// light's labels, the readers of native replies, the details panel's blocks, the
// floating list's placement and type-ahead, the search form and its run's texts, and
// the results panel's stars, filter, order and credit texts.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  CV_INVALID,
  KEYWORD_REQUIRED,
  LIMIT_INVALID,
  NAME_INVALID,
  SEARCH_FAILED,
  URL_REQUIRED,
  OUTDATED_HEALTH,
  SUPPLEMENTAL_INVALID,
  balanceLine,
  detailsBlocks,
  failureCategory,
  fieldErrorOf,
  finalProgressText,
  formatStorageSize,
  healthFailure,
  healthLabel,
  itemResultOf,
  letterButtonLabel,
  letterConfirmText,
  linkFailureLines,
  listingLimitOf,
  listingUrls,
  matchStars,
  messageOf,
  needsProfile,
  newProfileLanguage,
  passesWorkTypeFilter,
  pendingScanLine,
  pipelineProgressText,
  placeMenu,
  profileInputError,
  readApiHealth,
  readCleanupResult,
  readCoverLetters,
  readCreditBalance,
  readItemOutcomes,
  readLetterPolicy,
  readPendingScans,
  readProfileList,
  readSavedJobs,
  readSavedReviews,
  readSearchReply,
  readStorageUsage,
  readUsage,
  resultsReady,
  scoreBand,
  searchFailureOf,
  searchFieldErrors,
  selectedProfileOf,
  sortReviews,
  summaryLimit,
  toolVersionsLine,
  typeahead,
  usageRow,
  utf8Length,
  SCAN_AGAIN_REASON_IDS,
  scanAgainReasonIds,
} from '../../web/src/rules.js';

describe('storage size', () => {
  const cases = [
    [0, '0 bytes'],
    [999, '999 bytes'],
    [1_000, '1.00 KB'],
    [999_999, '1000.00 KB'],
    [1_000_000, '1.00 MB'],
    [1_234_567, '1.23 MB'],
    [999_999_999, '1000.00 MB'],
    [1_000_000_000, '1.00 GB'],
    [1_000_000_001, '1.00 GB'],
    [12_345_678_901, '12.35 GB'],
  ];
  for (const [bytes, shown] of cases) {
    it(`${bytes} bytes show as ${shown}`, () => assert.equal(formatStorageSize(bytes), shown));
  }
});

describe('Profile editor checks', () => {
  const ok = { name: 'Developer', cv: 'Ten years of C++.', supplemental: '' };
  const cases = [
    ['a valid Profile', ok, null],
    ['a name of 128 UTF-16 units after trimming', { ...ok, name: `  ${'n'.repeat(128)}\t` }, null],
    ['a name of 129 UTF-16 units', { ...ok, name: 'n'.repeat(129) }, NAME_INVALID],
    // Astral characters are two UTF-16 units each: 64 of them fill the limit, 65 pass it.
    ['64 astral characters', { ...ok, name: '😀'.repeat(64) }, null],
    ['65 astral characters', { ...ok, name: '😀'.repeat(65) }, NAME_INVALID],
    ['a name of spaces only', { ...ok, name: ' \u3000 ' }, NAME_INVALID],
    ['a CV of exactly 262,144 bytes', { ...ok, cv: 'c'.repeat(262_144) }, null],
    ['a CV of 262,145 bytes', { ...ok, cv: 'c'.repeat(262_145) }, CV_INVALID],
    // Counted untrimmed: the trailing space is what passes the limit.
    ['a CV over the limit only by its white space', { ...ok, cv: `${'c'.repeat(262_144)} ` }, CV_INVALID],
    ['a CV of 262,144 bytes of three-byte characters', { ...ok, cv: '語'.repeat(87_381) + 'c' }, null],
    ['a CV one three-byte character over', { ...ok, cv: '語'.repeat(87_382) }, CV_INVALID],
    ['a CV of spaces only', { ...ok, cv: '   \n\t ' }, CV_INVALID],
    ['supplemental text of 65,536 bytes', { ...ok, supplemental: 's'.repeat(65_536) }, null],
    ['supplemental text of 65,537 bytes', { ...ok, supplemental: 's'.repeat(65_537) }, SUPPLEMENTAL_INVALID],
    ['a bad name and a bad CV: the name first', { name: '', cv: '', supplemental: 's'.repeat(70_000) }, NAME_INVALID],
    ['a bad CV and bad supplemental text: the CV first', { ...ok, cv: ' ', supplemental: 's'.repeat(70_000) }, CV_INVALID],
  ];
  for (const [name, input, want] of cases) {
    it(name, () => assert.equal(profileInputError(input), want));
  }

  it('counts UTF-8 bytes as the native side receives them', () => {
    const cases = [
      ['', 0],
      ['a', 1],
      ['é', 2],
      ['語', 3],
      ['😀', 4],
      ['\ud800', 3], // a lone surrogate arrives as U+FFFD
      ['\udc00a', 4],
    ];
    for (const [text, bytes] of cases) assert.equal(utf8Length(text), bytes, JSON.stringify(text));
  });

  it('gives a new Profile zh-TW only on a Chinese web view', () => {
    const cases = [
      ['zh-HK', 'zh-TW'],
      ['zh-CN', 'zh-TW'],
      ['ZH', 'zh-TW'],
      ['en-AU', 'en'],
      ['de', 'en'],
      ['', 'en'],
      [undefined, 'en'],
    ];
    for (const [language, want] of cases) assert.equal(newProfileLanguage(language), want, String(language));
  });
});

describe('selected Profile', () => {
  const profile = (id, archived, cv = 'cv') => ({
    id,
    name: `P${id}`,
    cv,
    supplemental: '',
    language: 'en',
    archived,
    evidenceId: id,
  });
  const cases = [
    ['no list yet', null, null],
    ['nothing selected', { profiles: [profile(1, false)], selectedId: null }, null],
    ['an active selection', { profiles: [profile(1, false), profile(2, false)], selectedId: 2 }, 2],
    ['only archived Profiles, one of them stored as selected', { profiles: [profile(1, true), profile(2, true)], selectedId: 1 }, null],
    ['a selection that no longer exists', { profiles: [profile(1, false)], selectedId: 9 }, null],
  ];
  for (const [name, list, want] of cases) {
    it(name, () => assert.equal(selectedProfileOf(list)?.id ?? null, want));
  }

  it('asks for a Profile when none is selected or its CV is blank', () => {
    assert.equal(needsProfile(null), true);
    assert.equal(needsProfile(profile(1, false, ' \n ')), true);
    assert.equal(needsProfile(profile(1, false, 'cv')), false);
  });
});

describe('health light', () => {
  it('labels each state as the header shows it', () => {
    const cases = [
      [null, 'Checking API server connection via /healthz…'],
      [{ reachable: true, url: 'http://127.0.0.1:1/healthz', message: 'HTTP 200' }, 'API server connected'],
      [
        { reachable: false, url: 'https://api.qob.app/healthz', message: 'HTTP 503' },
        'API server unavailable — https://api.qob.app/healthz. HTTP 503 Retrying every 30 seconds.',
      ],
      [
        { reachable: false, url: null, message: 'QOB_API_URL requires HTTPS; HTTP is limited to loopback development.' },
        'API connection status unavailable. QOB_API_URL requires HTTPS; HTTP is limited to loopback development. Retrying every 30 seconds.',
      ],
      [
        healthFailure(OUTDATED_HEALTH),
        'API connection status unavailable. Didaviz health check unavailable: Native health check uses an outdated ' +
          'response format. Restart QOB Didaviz to load native changes. Retrying every 30 seconds.',
      ],
      [
        healthFailure('command api_server_health not found'),
        'API connection status unavailable. Didaviz health check unavailable: command api_server_health not found. ' +
          'Restart QOB Didaviz to load native changes. Retrying every 30 seconds.',
      ],
    ];
    for (const [status, label] of cases) assert.equal(healthLabel(status), label);
  });

  it('reads only a reply with a boolean reachable, a URL or null, and a message', () => {
    const cases = [
      [{ reachable: true, url: 'u', message: 'HTTP 200' }, true],
      [{ reachable: false, url: null, message: 'm' }, true],
      [{ reachable: 'true', url: 'u', message: 'm' }, false],
      [{ url: 'u', message: 'm' }, false],
      [{ reachable: false, url: 3, message: 'm' }, false],
      [{ reachable: false, url: null }, false],
      [[true], false],
      ['ok', false],
      [null, false],
    ];
    for (const [reply, readable] of cases) assert.equal(readApiHealth(reply) !== null, readable, JSON.stringify(reply));
  });
});

describe('reply readers', () => {
  const job = {
    id: 1,
    source: 'seek',
    sourceExternalId: null,
    canonicalUrl: 'https://www.seek.com.au/job/1',
    title: 'Analyst',
    company: null,
    location: 'Sydney',
    employmentType: null,
    salary: null,
    postedAt: null,
    shortDescription: null,
    description: 'Do analysis.',
    createdAt: '2025-01-01T00:00:00.000Z',
    updatedAt: '2025-01-01T00:00:00.000Z',
  };
  const profile = { id: 1, name: 'P', cv: 'c', supplemental: '', language: 'en', archived: false, evidenceId: 4 };
  const cases = [
    ['saved jobs', readSavedJobs, { jobs: [job] }, true],
    ['no saved jobs', readSavedJobs, { jobs: [] }, true],
    ['saved jobs without the list', readSavedJobs, {}, false],
    ['a saved job without its title', readSavedJobs, { jobs: [{ ...job, title: undefined }] }, false],
    ['a saved job with a numeric company', readSavedJobs, { jobs: [{ ...job, company: 7 }] }, false],
    ['a saved job with a text id', readSavedJobs, { jobs: [{ ...job, id: '1' }] }, false],
    ['Profiles', readProfileList, { profiles: [profile], selectedId: 1 }, true],
    ['Profiles, none selected', readProfileList, { profiles: [], selectedId: null }, true],
    ['Profiles without the selection', readProfileList, { profiles: [] }, false],
    ['a Profile without archived', readProfileList, { profiles: [{ ...profile, archived: undefined }], selectedId: null }, false],
    ['storage usage', readStorageUsage, { bytes: 12, warning: false }, true],
    ['storage usage without bytes', readStorageUsage, { warning: false }, false],
    ['storage usage in text', readStorageUsage, { bytes: '12', warning: false }, false],
    ['storage usage without the warning', readStorageUsage, { bytes: 12 }, false],
    ['a clean-up result', readCleanupResult, { removed: 2, usage: { bytes: 12, warning: false } }, true],
    ['a clean-up result without its usage', readCleanupResult, { removed: 2 }, false],
    ['a clean-up result with a fraction removed', readCleanupResult, { removed: 1.5, usage: { bytes: 1, warning: false } }, false],
  ];
  for (const [name, read, reply, readable] of cases) {
    it(`${name}: ${readable ? 'read' : 'refused'}`, () => assert.equal(read(reply) !== null, readable));
  }
  it('refuses every reply that is not an object', () => {
    for (const read of [readSavedJobs, readProfileList, readStorageUsage, readCleanupResult]) {
      for (const reply of [null, 'text', 3, [], true]) assert.equal(read(reply), null, `${read.name} ${JSON.stringify(reply)}`);
    }
  });
  it('shows a rejection text, else the step\'s own', () => {
    assert.equal(messageOf('Profile no longer exists.', 'fixed'), 'Profile no longer exists.');
    assert.equal(messageOf('', 'fixed'), 'fixed');
    assert.equal(messageOf(new Error('boom'), 'fixed'), 'fixed');
    assert.equal(messageOf(null, 'fixed'), 'fixed');
  });
});

describe('link button failure', () => {
  it('names the URL and the opener\'s reason', () => {
    const url = 'https://example.com/';
    assert.deepEqual(linkFailureLines(url, 'refused'), [
      'Could not open SEEK in your browser. Try again. https://example.com/',
      'Browser opening error: refused',
    ]);
    assert.deepEqual(linkFailureLines(url, new Error('gone'))[1], 'Browser opening error: gone');
    assert.deepEqual(linkFailureLines(url, {})[1], 'Browser opening error: Unknown browser-opening error');
    assert.deepEqual(linkFailureLines(url, '')[1], 'Browser opening error: Unknown browser-opening error');
  });
});

describe('details panel blocks', () => {
  const text = (blocks) => blocks.map((block) => `${block.kind}:${block.text}`);
  it('says that nothing was captured without diagnostics', () => {
    assert.deepEqual(text(detailsBlocks('Failed.', null)), [
      'p:Failed.',
      'p:No browser page details were captured for this error.',
    ]);
  });
  it('lists every field, with the stand-ins for missing ones', () => {
    const blocks = detailsBlocks('Failed.', {
      engine: 'chromium',
      requestedUrl: 'https://www.seek.com.au/job/1',
      finalUrl: null,
      status: null,
      title: null,
      stage: 'navigate',
      errorMessage: null,
      matchedSignal: null,
      requestHeaders: {},
      bodyExcerpt: '',
    });
    assert.deepEqual(text(blocks), [
      'p:Failed.',
      'p:Browser engine: chromium',
      'p:Requested URL: https://www.seek.com.au/job/1',
      'p:Final URL: Unavailable',
      'p:HTTP status: Unavailable',
      'p:Page title: Unavailable',
      'p:Stage: navigate',
      'p:Matched signal: None recorded',
      'p:Observed request headers',
      'p:Unavailable',
      'p:Page text preview (first 5,000 characters)',
      'p:No page content available.',
    ]);
  });
  it('shows the error, the headers as indented JSON and the page text as preformatted blocks', () => {
    const blocks = detailsBlocks('Failed.', {
      engine: 'chromium',
      helperPath: '/opt/qob/runtime/browser-helper/index.mjs',
      configuredUserAgent: 'UA',
      requestedUrl: 'https://www.seek.com.au/job/1',
      finalUrl: 'https://www.seek.com.au/job/1?x',
      status: 403,
      title: 'Just a moment...',
      stage: 'extract',
      errorMessage: 'Timeout 15000ms exceeded.\n  at goto',
      matchedSignal: 'status:403',
      requestHeaders: { accept: 'text/html', 'user-agent': 'UA' },
      bodyExcerpt: '<p>One moment.</p>',
    });
    assert.deepEqual(text(blocks), [
      'p:Failed.',
      'p:Browser engine: chromium',
      'p:Helper path: /opt/qob/runtime/browser-helper/index.mjs',
      'p:Configured User-Agent: UA',
      'p:Requested URL: https://www.seek.com.au/job/1',
      'p:Final URL: https://www.seek.com.au/job/1?x',
      'p:HTTP status: 403',
      'p:Page title: Just a moment...',
      'p:Stage: extract',
      'pre:Timeout 15000ms exceeded.\n  at goto',
      'p:Matched signal: status:403',
      'p:Observed request headers',
      'pre:{\n  "accept": "text/html",\n  "user-agent": "UA"\n}',
      'p:Page text preview (first 5,000 characters)',
      'pre:<p>One moment.</p>',
    ]);
  });
});

describe('floating list placement', () => {
  const button = (top, height = 32, left = 100, width = 180) => ({ top, bottom: top + height, left, width });
  // Two options need 40 * 2 + 12 = 92 px.
  const cases = [
    ['room below', { windowHeight: 900, button: button(100), optionCount: 2 }, { side: 'below', top: 138, maxHeight: 756 }],
    // Below: 900 - 832 - 12 = 56 < 92, above: 800 - 12 = 788 > 56.
    ['too little room below', { windowHeight: 900, button: button(800), optionCount: 2 }, { side: 'above', top: 702, maxHeight: 788 }],
    // Below 88 < 92 but above 78 is not larger: it stays below, capped at 88.
    ['short below, shorter above', { windowHeight: 222, button: button(90), optionCount: 2 }, { side: 'below', top: 128, maxHeight: 88 }],
    // Either side under 40 px: at least 40, and never closer than 6 px to the top.
    ['no room anywhere', { windowHeight: 70, button: button(20, 32, 2), optionCount: 5 }, { side: 'above', top: 6, maxHeight: 40, left: 6 }],
  ];
  for (const [name, input, want] of cases) {
    it(name, () => {
      const got = placeMenu(input);
      for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, key);
      assert.equal(got.width, input.button.width);
    });
  }
});

describe('type-ahead', () => {
  const labels = ['All work types', 'Full time', 'Part time / Casual', 'Other work types', 'Not provided'];
  it('extends the search within 700 ms and starts again after a longer pause', () => {
    let state = null;
    const press = (key, at) => {
      const found = typeahead(state, key, at, labels);
      state = found.state;
      return found.index;
    };
    assert.equal(press('p', 0), 2);
    assert.equal(press('a', 700), 2); // "pa"
    assert.equal(press('n', 1300), null); // "pan": nothing starts so
    assert.equal(press('n', 2001), 4); // a new search: "n"
    assert.equal(press('O', 2100), 4); // "no", in any case
    assert.equal(press('o', 2801), 3); // a new search: "o"
  });
});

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

describe('match score', () => {
  const cases = [
    [100, 'strong', { count: 4, filled: 4, size: 20 }],
    [90, 'strong', { count: 4, filled: 4, size: 20 }],
    [89, 'strong', { count: 3, filled: 3, size: 14 }],
    [81, 'strong', { count: 3, filled: 3, size: 14 }],
    // 80 is "potential" here, whatever band the service wrote.
    [80, 'potential', { count: 3, filled: 3, size: 14 }],
    [79, 'potential', { count: 3, filled: 2, size: 14 }],
    [70, 'potential', { count: 3, filled: 2, size: 14 }],
    [69, 'potential', { count: 3, filled: 1, size: 14 }],
    [60, 'potential', { count: 3, filled: 1, size: 14 }],
    [59, 'low', { count: 3, filled: 0, size: 14 }],
    [0, 'low', { count: 3, filled: 0, size: 14 }],
  ];
  for (const [score, band, stars] of cases) {
    it(`${score}: ${band}, ${stars.filled} of ${stars.count} stars`, () => {
      assert.equal(scoreBand(score), band);
      assert.deepEqual(matchStars(score), stars);
    });
  }
});

describe('work-type filter', () => {
  const types = [null, '', '  ', 'Full time', 'full-time', 'FULLTIME', 'Full   time', 'Part time', 'part-time', 'Casual/Vacation',
    'Full time, Casual', 'Contract/Temp', 'Fulltimer', 'Casualty ward'];
  // Which filters pass each type, in the order: all, fullTime, partTimeCasual, other, unknown.
  const passes = {
    null: [1, 0, 0, 0, 1],
    '': [1, 0, 0, 0, 1],
    '  ': [1, 0, 0, 0, 1],
    'Full time': [1, 1, 0, 0, 0],
    'full-time': [1, 1, 0, 0, 0],
    FULLTIME: [1, 1, 0, 0, 0],
    'Full   time': [1, 1, 0, 0, 0],
    'Part time': [1, 0, 1, 0, 0],
    'part-time': [1, 0, 1, 0, 0],
    'Casual/Vacation': [1, 0, 1, 0, 0],
    'Full time, Casual': [1, 1, 1, 0, 0],
    'Contract/Temp': [1, 0, 0, 1, 0],
    // Not whole words.
    Fulltimer: [1, 0, 0, 1, 0],
    'Casualty ward': [1, 0, 0, 1, 0],
  };
  const filters = ['all', 'fullTime', 'partTimeCasual', 'other', 'unknown'];
  for (const type of types) {
    it(`${JSON.stringify(type)}`, () => {
      const got = filters.map((filter) => (passesWorkTypeFilter(type, filter) ? 1 : 0));
      assert.deepEqual(got, passes[String(type)]);
    });
  }
});

describe('Review order and credit texts', () => {
  const review = (id, score) => ({ id, result: { review: { score } } });
  it('sorts by score, highest first, equal scores keeping the order received', () => {
    const got = sortReviews([review(1, 50), review(2, 90), review(3, 50), review(4, 90), review(5, 70)]);
    assert.deepEqual(got.map((r) => r.id), [2, 4, 5, 1, 3]);
    const ties = Array.from({ length: 40 }, (_, i) => review(40 - i, 75));
    assert.deepEqual(sortReviews(ties).map((r) => r.id), ties.map((r) => r.id));
  });

  it('is ready with a Profile, consent and credits, and nothing running', () => {
    const ok = { busy: false, profile: { id: 1 }, consent: true, balance: 1 };
    const cases = [
      [ok, true],
      [{ ...ok, busy: true }, false],
      [{ ...ok, profile: null }, false],
      [{ ...ok, consent: false }, false],
      [{ ...ok, balance: 0 }, false],
      [{ ...ok, balance: null }, false],
    ];
    for (const [state, want] of cases) assert.equal(resultsReady(state), want, JSON.stringify(state));
  });

  it('names the shown reasons why "Scan again" is disabled, and none when it is enabled', () => {
    const ids = SCAN_AGAIN_REASON_IDS;
    const ok = { busyKind: null, collecting: false, profile: { id: 1 }, consentShown: false, balance: 5 };
    const cases = [
      [ok, undefined],
      [{ ...ok, busyKind: 'scan' }, ids.busy],
      [{ ...ok, busyKind: 'letter' }, ids.busy],
      // Recovery shows its status in the credits area, not in the panel.
      [{ ...ok, busyKind: 'recover' }, ids.recovering],
      [{ ...ok, collecting: true }, ids.collecting],
      [{ ...ok, profile: null }, ids.profile],
      [{ ...ok, consentShown: true }, ids.consent],
      [{ ...ok, balance: 0 }, ids.balance],
      [{ ...ok, balance: null }, ids.balance],
      [{ busyKind: 'delete', collecting: true, profile: null, consentShown: true, balance: null },
        `${ids.busy} ${ids.collecting} ${ids.profile} ${ids.consent} ${ids.balance}`],
    ];
    for (const [state, want] of cases) assert.equal(scanAgainReasonIds(state), want, JSON.stringify(state));
    // With automatic review on (the consent notice shown without consent), a reason is
    // named exactly when the button is disabled for the panel's state.
    for (const busyKind of [null, 'scan'])
      for (const collecting of [false, true])
        for (const profile of [null, { id: 1 }])
          for (const consent of [false, true])
            for (const balance of [null, 0, 1]) {
              const ready = resultsReady({ busy: busyKind !== null, profile, consent, balance });
              const named = scanAgainReasonIds({ busyKind, collecting, profile, consentShown: !consent, balance });
              assert.equal(named === undefined, ready && !collecting, JSON.stringify({ busyKind, collecting, profile, consent, balance }));
            }
  });

  it('writes the balance, usage rows, pending Scans and the Cover Letter texts', () => {
    assert.equal(balanceLine(null, 0), 'Credit balance unavailable');
    assert.equal(balanceLine(12, 0), 'Credits Remaining: 12');
    assert.equal(balanceLine(12, 3), 'Credits Remaining: 12 · Reserved by API: 3');
    const item = { time: 't', operationId: 'op', status: 'refund_pending', consumed: 1, grantType: 'bonus', errorCode: 'provider_timeout' };
    assert.deepEqual(usageRow(item, (time) => `at ${time}`), ['at t', 'op', 'refund pending', '1 credits', 'bonus', 'provider timeout']);
    assert.equal(usageRow({ ...item, errorCode: null }, String)[5], '—');
    assert.equal(pendingScanLine(['k1', true]), 'Operation k1: Recovery pending');
    assert.equal(pendingScanLine(['k2', false]),
      'Operation k2: Recovery window expired; request content cleared. Accounting remains unresolved.');
    const one = { model: 'gpt-letter', creditCost: 1 };
    const nine = { model: 'gpt-letter', creditCost: 9 };
    assert.equal(letterButtonLabel(false, null), 'Generate Cover Letter');
    assert.equal(letterButtonLabel(false, one), 'Generate Cover Letter · 1 credit');
    assert.equal(letterButtonLabel(true, nine), 'Generate another Cover Letter · 9 credits');
    assert.equal(letterConfirmText(nine, 12),
      'Successful generation uses 9 credits. Available: 12. Your selected CV, supplemental information, JD and Review ' +
        'are sent to QOB API and OpenAI using gpt-letter. Existing versions remain saved.');
    assert.match(letterConfirmText(one, 1), /^Successful generation uses 1 credit\. Available: 1\. /);
  });
});

describe('readers of the search and results replies', () => {
  const evidence = { claim: 'c', jdQuote: 'j', candidateQuote: 'q', candidateSource: 'cv' };
  const savedReview = {
    id: 1, jobId: 2, protected: false, validity: [],
    result: { matchLevel: 'strong_match', review: { score: 85, summary: 's', keyRequirements: ['r'], matches: [], gaps: [],
      unknowns: [], evidence: [evidence], constraintConflicts: [] } },
  };
  const withReview = (change) => ({ ...savedReview, result: { ...savedReview.result, review: { ...savedReview.result.review, ...change } } });
  const usage = { balance: { remaining: 1, reserved: 0, purchased: 1, bonus: 0 }, items: [], nextCursor: null };
  const item = { url: 'u', outcome: { kind: 'notSaved', outcome: { kind: 'accessChallenge' } }, error: null, diagnostics: null };
  const cases = [
    ['search cards', readSearchReply, { outcome: { kind: 'searchCards', cards: [{ url: 'u' }] }, diagnostics: null }, true],
    ['no results', readSearchReply, { outcome: { kind: 'emptyResults' }, diagnostics: {} }, true],
    ['cards without a list', readSearchReply, { outcome: { kind: 'searchCards' }, diagnostics: null }, false],
    ['a card without a URL', readSearchReply, { outcome: { kind: 'searchCards', cards: [{}] }, diagnostics: null }, false],
    ['a search without an outcome', readSearchReply, { diagnostics: null }, false],
    ['listings', readItemOutcomes, [item, { url: 'v', outcome: null, error: 'e', diagnostics: null }], true],
    ['a listing with neither outcome nor error', readItemOutcomes, [{ url: 'u', outcome: null, error: null }], false],
    ['a listing saved without its job', readItemOutcomes, [{ url: 'u', outcome: { kind: 'saved' }, error: null }], false],
    ['pending Scans', readPendingScans, [['k', true], ['l', false]], true],
    ['a pending Scan of three', readPendingScans, [['k', true, 1]], false],
    ['a balance', readCreditBalance, { remaining: 3, reserved: 1 }, true],
    ['a balance without its reservation', readCreditBalance, { remaining: 3 }, true],
    ['a balance in text', readCreditBalance, { remaining: '3' }, false],
    ['Reviews', readSavedReviews, [savedReview], true],
    ['a Review without validity', readSavedReviews, [{ ...savedReview, validity: undefined }], false],
    ['a Review with a text score', readSavedReviews, [withReview({ score: '85' })], false],
    ['a Review with a quote missing', readSavedReviews, [withReview({ evidence: [{ ...evidence, jdQuote: null }] })], false],
    ['usage', readUsage, usage, true],
    ['usage with a number cursor', readUsage, { ...usage, nextCursor: 3 }, false],
    ['usage without the bonus', readUsage, { ...usage, balance: { remaining: 1, reserved: 0, purchased: 1 } }, false],
    ['letters', readCoverLetters, [{ id: 1, jobId: 2, candidateHash: 'h', result: { text: 't', model: 'm' } }], true],
    ['a letter without its text', readCoverLetters, [{ id: 1, result: { model: 'm' } }], false],
  ];
  for (const [name, read, reply, readable] of cases) {
    it(`${name}: ${readable ? 'read' : 'refused'}`, () => assert.equal(read(reply) !== null, readable));
  }
  it('tells a missing Cover Letter policy from one it cannot read', () => {
    assert.deepEqual(readLetterPolicy({ model: 'm', creditCost: 1 }), { model: 'm', creditCost: 1 });
    assert.equal(readLetterPolicy(null), null);
    assert.equal(readLetterPolicy({ model: 'm' }), undefined);
    assert.equal(readLetterPolicy('m'), undefined);
  });
});
