// The page's rules without a browser: sizes, the Profile editor's checks, the health
// light's labels, the readers of native replies, the details panel's blocks and the
// floating list's placement and type-ahead.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  CV_INVALID,
  NAME_INVALID,
  OUTDATED_HEALTH,
  SUPPLEMENTAL_INVALID,
  detailsBlocks,
  formatStorageSize,
  healthFailure,
  healthLabel,
  linkFailureLines,
  messageOf,
  needsProfile,
  newProfileLanguage,
  placeMenu,
  profileInputError,
  readApiHealth,
  readCleanupResult,
  readProfileList,
  readSavedJobs,
  readStorageUsage,
  selectedProfileOf,
  typeahead,
  utf8Length,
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
