// The envelope writer: escaped sizes, caps, the description cut and the two byte
// budgets, checked with the program's strict reading of the envelope.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  DESCRIPTION_LIMIT, DETAIL_OUTPUT_LIMIT, SEARCH_OUTPUT_LIMIT,
  capText, cleanText, escapedSize, prepareDescription, renderEnvelope,
} from '../lib/protocol.mjs';
import { readEnvelope } from './support/strict-reader.mjs';

const WHITE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
const programBytes = (text) => Buffer.byteLength(text.replace(WHITE_SPACE, ''), 'utf8');
const bytesOf = (text) => Buffer.from(text, 'utf8');

// Texts whose escaping costs differ: quotes and line breaks double, control
// characters take six bytes, astral characters are surrogate pairs, and lone
// surrogates cannot be written as UTF-8 at all.
const AWKWARD = [
  'plain ascii text',
  'quote " backslash \\ newline \n tab \t return \r',
  'controls \u0000\u0001\u001f\u0008\u000c end',
  'emoji \u{1f600}\u{1f680} and CJK \u6771\u4eac',
  'lone \ud800 high and \udc00 low and pair \ud83d\ude00',
  '\u2028 line separator \u00a0 no-break space \u0085 next line',
];
const awkward = (size) => AWKWARD.join(' | ').repeat(Math.ceil(size / 100)).slice(0, size);

describe('escaped sizes and caps', () => {
  it('measure a text as JSON.stringify writes it', () => {
    for (const text of AWKWARD) {
      assert.equal(escapedSize(text), Buffer.byteLength(JSON.stringify(text), 'utf8') - 2, JSON.stringify(text));
    }
  });

  it('cut at the longest prefix that fits, never inside a surrogate pair', () => {
    for (const text of AWKWARD) {
      const full = escapedSize(text);
      for (let cap = 0; cap <= full + 1; cap += 1) {
        const cut = capText(text, cap);
        assert.ok(text.startsWith(cut));
        assert.ok(escapedSize(cut) <= cap, `cap ${cap}`);
        if (cut.length < text.length) {
          const next = text.codePointAt(cut.length) > 0xffff ? 2 : 1;
          assert.ok(escapedSize(text.slice(0, cut.length + next)) > cap, `cap ${cap} left room`);
          const last = cut.charCodeAt(cut.length - 1);
          assert.ok(!(last >= 0xd800 && last <= 0xdbff && text.charCodeAt(cut.length) >= 0xdc00), 'split pair');
        }
      }
    }
  });

  it('clean a text into well-formed UTF-8 with only tab and line feed as controls', () => {
    assert.equal(cleanText('a\r\nb\rc\u0000d\u001be'), 'a\nb\nc d e');
    assert.equal(cleanText('x\ud800y\udc00z\ud83d\ude00'), 'x\ufffdy\ufffdz\ud83d\ude00');
    assert.equal(cleanText(null), null);
  });
});

describe('job description', () => {
  const limitText = 'x'.repeat(DESCRIPTION_LIMIT);

  it('keeps a description of exactly the limit, trimmed', () => {
    assert.equal(prepareDescription(`\n  ${limitText}\u3000 `), limitText);
  });

  it('cuts a longer one just past the limit, so the program still finds it too large', () => {
    const cases = [
      ['one byte over', `${limitText}y`],
      ['a four-byte character across the limit', `${'x'.repeat(DESCRIPTION_LIMIT - 2)}\u{1f600}${'x'.repeat(50)}`],
      ['white space where the cut falls', `${limitText}${' '.repeat(5000)}tail`],
      ['line breaks and quotes throughout', '"a"\n\\'.repeat(120_000)],
    ];
    for (const [name, text] of cases) {
      const cut = prepareDescription(text);
      const bytes = programBytes(cut);
      assert.ok(bytes > DESCRIPTION_LIMIT && bytes <= DESCRIPTION_LIMIT + 4, `${name}: ${bytes}`);
      assert.equal(cut, cut.toWellFormed(), name);
      const envelope = renderEnvelope('live-detail', { kind: 'jobDetail', job: { title: 't', description: text } },
        { requestedUrl: 'https://www.seek.com.au/job/1', stage: 'complete' });
      assert.ok(Buffer.byteLength(envelope) <= DETAIL_OUTPUT_LIMIT, name);
    }
  });

  it('reports a description within the limit that cannot be written within the budget', () => {
    const dense = `a${'"'.repeat(DESCRIPTION_LIMIT - 2)}b`;
    assert.equal(prepareDescription(dense), null);
    const text = renderEnvelope('fixture-detail', { kind: 'jobDetail', job: { title: 't', description: dense } },
      { requestedUrl: 'fixture:dense', stage: 'extract' });
    const envelope = readEnvelope(bytesOf(text), 'detail', DETAIL_OUTPUT_LIMIT);
    assert.deepEqual(envelope.result, { kind: 'error', code: 'description_unwritable' });
    assert.match(envelope.diagnostics.errorMessage, /output limit/);
  });
});

describe('byte budgets', () => {
  const hugeDiagnostics = () => ({
    engine: awkward(5000),
    helperPath: awkward(100_000),
    configuredUserAgent: awkward(100_000),
    requestedUrl: awkward(1_000_000),
    finalUrl: awkward(1_000_000),
    status: 200,
    retryAfter: awkward(10_000),
    title: awkward(100_000),
    stage: awkward(10_000),
    matchedSignal: awkward(100_000),
    requestHeaders: Object.fromEntries(Array.from({ length: 2000 }, (_, i) => [`x-header-${i}`, awkward(5000)])),
    bodyExcerpt: awkward(1_000_000),
    errorMessage: awkward(1_000_000),
  });

  it('keeps a job page with every text oversized within 327,680 bytes', () => {
    const job = {
      title: awkward(500_000), canonicalUrl: awkward(500_000), description: awkward(2_000_000),
      externalId: awkward(10_000), company: awkward(500_000), location: awkward(500_000),
      employmentType: awkward(500_000), salary: awkward(500_000), postedDate: awkward(500_000),
      shortDescription: awkward(500_000),
    };
    const text = renderEnvelope('live-detail', { kind: 'jobDetail', job }, hugeDiagnostics());
    const envelope = readEnvelope(bytesOf(text), 'detail', DETAIL_OUTPUT_LIMIT);
    assert.equal(envelope.result.kind, 'jobDetail');
    assert.ok(programBytes(envelope.result.job.description) > DESCRIPTION_LIMIT);
    // Addresses and identifiers that do not fit are left out rather than cut.
    assert.equal(envelope.result.job.canonicalUrl, null);
    assert.equal(envelope.result.job.externalId, null);
  });

  it('keeps a results page with many oversized cards within 65,536 bytes and says what it left out', () => {
    const big = awkward(50_000);
    const cards = Array.from({ length: 500 }, (_, i) => ({
      title: big, url: `https://www.seek.com.au/job/${i}`, externalId: String(i),
      company: big, location: big, shortDescription: big,
    }));
    const text = renderEnvelope('live-search', { kind: 'searchCards', cards }, hugeDiagnostics());
    const envelope = readEnvelope(bytesOf(text), 'search', SEARCH_OUTPUT_LIMIT);
    const kept = envelope.result.cards.length;
    assert.ok(kept >= 10 && kept < 500, `${kept} cards`);
    assert.deepEqual(envelope.result.cards.map((card) => card.externalId), cards.slice(0, kept).map((card) => card.externalId));
    assert.equal(envelope.diagnostics.errorMessage, `Only ${kept} of 500 job cards fit within the helper's output limit.`);
  });

  it('keeps every card of an ordinary results page', () => {
    const cards = Array.from({ length: 22 }, (_, i) => ({
      title: `Data Analyst ${i}`, url: `https://www.seek.com.au/job/${81_000_000 + i}`, externalId: String(81_000_000 + i),
      company: 'Harbour Analytics', location: 'Sydney NSW', shortDescription: 'Own the weekly reporting pack. '.repeat(8),
    }));
    const text = renderEnvelope('live-search', { kind: 'searchCards', cards }, hugeDiagnostics());
    const envelope = readEnvelope(bytesOf(text), 'search', SEARCH_OUTPUT_LIMIT);
    assert.equal(envelope.result.cards.length, 22);
    assert.equal(envelope.diagnostics.errorMessage.length > 0, true, 'the oversized errorMessage is only capped');
    assert.doesNotMatch(envelope.diagnostics.errorMessage, /^Only /);
  });
});

describe('diagnostics', () => {
  const render = (diagnostics) => JSON.parse(renderEnvelope('fixture-search', { kind: 'emptyResults' },
    { requestedUrl: 'https://www.seek.com.au/jobs', stage: 'extract', ...diagnostics })).diagnostics;

  it('writes all thirteen members in declaration order, null when absent', () => {
    assert.deepEqual(Object.entries(render({})), [
      ['engine', null], ['helperPath', null], ['configuredUserAgent', null],
      ['requestedUrl', 'https://www.seek.com.au/jobs'], ['finalUrl', null], ['status', null], ['retryAfter', null],
      ['title', null], ['stage', 'extract'], ['matchedSignal', null], ['requestHeaders', {}], ['bodyExcerpt', null],
      ['errorMessage', null],
    ]);
  });

  it('writes a status only as an integer from 0 to 65,535, and Retry-After as its text', () => {
    for (const [status, written] of [[429, 429], [0, 0], [65_535, 65_535], [65_536, null], [-1, null], [429.5, null],
      ['429', null], [null, null]]) {
      assert.equal(render({ status }).status, written, String(status));
    }
    assert.equal(render({ status: 429, retryAfter: 'Wed, 21 Oct 2026 07:28:00 GMT' }).retryAfter,
      'Wed, 21 Oct 2026 07:28:00 GMT');
  });

  it('never passes on a request header that can carry a credential', () => {
    const headers = render({
      requestHeaders: {
        'User-Agent': 'Chrome', Cookie: 'a=b', cookie2: 'c', Authorization: 'Bearer x', 'Proxy-Authorization': 'Basic y',
        'X-Auth-Token': 't', 'x-csrf-token': 'u', 'X-Api-Key': 'k', 'x-session-id': 's', Accept: 'text/html',
        'sec-fetch-mode': 'navigate',
      },
    }).requestHeaders;
    assert.deepEqual(Object.entries(headers), [['accept', 'text/html'], ['sec-fetch-mode', 'navigate'],
      ['user-agent', 'Chrome']]);
  });
});
