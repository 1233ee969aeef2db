import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { SAMPLE_EN, SAMPLE_ZH, postLetter, postScan, startService } from './helpers.mjs';
import { groundingBreaks, letterBreaks, resultBreaks } from './record-rules.mjs';

const RESPONSE_CAP = 131_072;

const sentence = (i) => `Delivered project ${i} using TypeScript, React and PostgreSQL for enterprise clients. `;
// Whole units up to the byte limit, then ASCII padding to reach it exactly.
const fill = (unit, bytes) => {
  const parts = [];
  let size = 0;
  for (let i = 0; size + Buffer.byteLength(unit(i)) <= bytes; i++) {
    parts.push(unit(i));
    size += Buffer.byteLength(unit(i));
  }
  return parts.join('') + 'x'.repeat(bytes - size);
};

const CASES = [
  { name: 'sample with gaps and a work-arrangement conflict', input: SAMPLE_EN },
  { name: 'Chinese sample', input: SAMPLE_ZH },
  {
    name: 'CV that repeats the requirements is a strong match',
    input: {
      cv: 'I have 7 years experience with Go and Kubernetes.\nI build gRPC services on Google Cloud.',
      supplemental: '',
      jd: 'Must have 5 years experience with Go and Kubernetes.\nYou will build gRPC services on Google Cloud.',
    },
    expect: (r) => assert.equal(r.matchLevel, 'strong_match'),
  },
  {
    name: 'evidence found only in the supplemental text',
    input: {
      cv: 'Retail store manager for ten years.',
      supplemental: 'Completed a certificate in Python programming and data analysis with pandas.',
      jd: 'Experience with Python programming and pandas data analysis required.',
    },
    expect: (r) => assert.ok(r.review.evidence.some((e) => e.candidateSource === 'supplemental')),
  },
  {
    name: 'job description without recognisable requirements',
    input: { cv: 'Accountant.', supplemental: '', jd: '!!! ??? ---' },
    expect: (r) => {
      assert.equal(r.review.score, 0);
      assert.equal(r.matchLevel, 'low_match');
    },
  },
  {
    name: 'unusual white space, CRLF and bullets around every line',
    input: {
      cv: '\u3000• Built data pipelines with Apache Spark and Scala\u0085\u00a0– Tuned Spark jobs on AWS EMR\u2028',
      supplemental: '\u0085\u3000',
      jd: '\u3000\r\n* Experience with Apache Spark and Scala\r\n\u2022 Experience tuning Spark jobs on AWS EMR\u2029\u0085',
    },
    expect: (r) => assert.ok(r.review.evidence.length >= 1),
  },
  {
    name: 'one line far longer than a quote may be, in two-byte and three-byte characters',
    input: {
      cv: `${'é'.repeat(3000)} React ${'é'.repeat(10)}`,
      supplemental: '',
      jd: `React ${'職'.repeat(5000)} React`,
    },
  },
  {
    name: 'every text at its largest size',
    input: {
      cv: fill(sentence, 262_144),
      supplemental: fill((i) => `Mentored developer ${i} in React. `, 65_536),
      jd: fill((i) => `Requirement ${i}: experience with TypeScript and React for client ${i}.\n`, 262_144),
    },
  },
];

describe('Job Reviews', () => {
  let svc;
  before(async () => {
    svc = await startService({ balance: 1000 });
  });
  after(() => svc.close());

  for (const { name, input, expect } of CASES) {
    for (const language of ['en', 'zh-TW']) {
      test(`${name} (${language})`, async () => {
        const request = { ...input, language };
        const answer = await postScan(svc.url, request);
        assert.equal(answer.status, 200, answer.body);
        assert.ok(answer.bytes.length <= RESPONSE_CAP, `answer of ${answer.bytes.length} bytes`);
        const result = answer.json;
        assert.deepEqual(resultBreaks(result), []);
        assert.deepEqual(groundingBreaks(result.review, request), []);
        expect?.(result);

        // The same texts under another key give the same Review.
        const again = await postScan(svc.url, request);
        assert.equal(again.body, answer.body);

        const letter = await postLetter(svc.url, { candidate: request, review: result.review });
        assert.equal(letter.status, 200, letter.body);
        assert.deepEqual(letterBreaks(letter.json), []);
        for (const e of result.review.evidence.slice(0, 3)) assert.ok(letter.json.text.includes(e.candidateQuote));
      });
    }
  }

  test('the Review language decides the wording, not the quotes', async () => {
    const en = (await postScan(svc.url, SAMPLE_EN)).json;
    const zh = (await postScan(svc.url, { ...SAMPLE_EN, language: 'zh-TW' })).json;
    assert.match(en.review.summary, /key requirements/);
    assert.match(zh.review.summary, /主要要求/);
    assert.deepEqual(
      zh.review.evidence.map((e) => [e.jdQuote, e.candidateQuote]),
      en.review.evidence.map((e) => [e.jdQuote, e.candidateQuote]),
    );
    assert.equal(zh.review.score, en.review.score);
  });

  test('a work arrangement the CV rules out is a constraint conflict quoting both sides', async () => {
    const { review } = (await postScan(svc.url, SAMPLE_EN)).json;
    assert.deepEqual(
      review.constraintConflicts.map((c) => [c.jdQuote, c.candidateQuote]),
      [['This role is fully on-site in our Sydney office.', 'Looking for remote work only.']],
    );
  });

  test('the score follows the share of requirement terms the candidate covers', async () => {
    const weak = (await postScan(svc.url, { cv: 'Barista.', supplemental: '', jd: 'Experience with Rust and embedded systems.', language: 'en' })).json;
    const strong = (await postScan(svc.url, { cv: 'Experience with Rust and embedded systems.', supplemental: '', jd: 'Experience with Rust and embedded systems.', language: 'en' })).json;
    assert.equal(weak.review.score, 0);
    assert.deepEqual(weak.review.gaps.length, 1);
    assert.equal(strong.review.score, 100);
    assert.equal(strong.review.matches.length, 1);
  });
});
