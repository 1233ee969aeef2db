// The page reader over the helper's own document tree, and that tree itself.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { extractPage } from '../lib/extract.mjs';
import { parseHtml } from '../lib/html.mjs';
import { PAGES } from './support/pages.mjs';

// Compares the members the case names; a job is compared member by member.
export function assertAnswer(answer, expect, name) {
  for (const [key, value] of Object.entries(expect)) {
    if (key === 'job') {
      for (const [field, wanted] of Object.entries(value)) assert.deepEqual(answer.job?.[field], wanted, `${name}: job.${field}`);
    } else {
      assert.deepEqual(answer[key], value, `${name}: ${key}`);
    }
  }
}

describe('page reader', () => {
  for (const page of PAGES) {
    it(page.name, () => {
      assertAnswer(extractPage(page.input, parseHtml(page.html)), page.expect, page.name);
    });
  }

  it('reports the page title and the start of its text', () => {
    const answer = extractPage({ mode: 'search', pageUrl: 'https://www.seek.com.au/jobs', status: 200 },
      parseHtml(`<title> Jobs \n here </title><body><p>${'word '.repeat(1000)}</p></body>`));
    assert.equal(answer.title, 'Jobs here');
    assert.equal(answer.bodyExcerpt.length, 1500);
  });
});

describe('document tree', () => {
  const doc = parseHtml(`<!DOCTYPE html><html><head><title>A &amp; B</title>
    <script>if (a < b && c > d) { document.write("<div id='fake'></div>"); }</script></head>
    <body><!-- <div id="commented"></div> -->
    <div id=one class="card wide" data-x='single'><span data-automation="jobTitle">T&#39;s &#x2014; &nbsp;&bogus; &#0;</span>
    <input type="checkbox" checked><p>open paragraph<br/>after break</div>
    <section data-job-id="42"><div><a href="/job/42">deep link</a></div></section>
    <a href="https://example.com/job/7">outside</a></body></html>`);

  it('decodes character references and keeps script text raw', () => {
    assert.equal(doc.title, 'A & B');
    assert.equal(doc.querySelector('[data-automation="jobTitle"]').textContent, 'T\'s \u2014 \u00a0&bogus; \ufffd');
    assert.match(doc.querySelector('script').textContent, /document\.write\("<div id='fake'><\/div>"\)/);
    assert.equal(doc.querySelector('#fake'), null);
    assert.equal(doc.querySelector('#commented'), null);
  });

  it('reads quoted, unquoted and bare attributes', () => {
    const div = doc.querySelector('div');
    assert.equal(div.getAttribute('id'), 'one');
    assert.equal(div.getAttribute('DATA-X'), 'single');
    assert.equal(doc.querySelector('input').getAttribute('checked'), '');
    assert.equal(div.getAttribute('missing'), null);
  });

  it('closes elements left open by an end tag further up', () => {
    const section = doc.querySelector('section');
    assert.equal(section.parentNode.nodeName, 'BODY');
    assert.equal(doc.querySelector('p').textContent, 'open paragraphafter break');
  });

  it('matches the selectors the reader uses, in document order', () => {
    const cases = [
      ['.card', ['DIV']],
      ['div.wide#one', ['DIV']],
      ['a[href^="/job/"]', ['deep link']],
      ['a[href*="/job/"]', ['deep link', 'outside']],
      ['a[href$="/7"]', ['outside']],
      ['section a', ['deep link']],
      ['section div a', ['deep link']],
      ['div section a', []],
      ['[data-job-id] a, [data-automation="jobTitle"]', ['T\'s \u2014 \u00a0&bogus; \ufffd', 'deep link']],
      ['* [data-job-id="42"]', ['']],
    ];
    for (const [selector, wanted] of cases) {
      const found = doc.querySelectorAll(selector).map((element) => (element.nodeName === 'DIV' ? 'DIV'
        : element.nodeName === 'SECTION' ? '' : element.textContent));
      assert.deepEqual(found, wanted, selector);
    }
  });

  it('refuses a selector it cannot match rather than matching wrongly', () => {
    for (const selector of ['div > a', 'a:first-child', 'a + b', 'div,']) {
      assert.throws(() => doc.querySelectorAll(selector), SyntaxError, selector);
    }
  });
});
