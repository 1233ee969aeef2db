// The shared controls: the link button's failure lines, the details panel's blocks,
// the floating list's placement and type-ahead.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { detailsBlocks, linkFailureLines, placeMenu, typeahead } from '../../../web/src/rules/controls.js';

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
