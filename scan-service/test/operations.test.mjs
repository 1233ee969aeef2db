import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { AUTH, SAMPLE_EN, SAMPLE_ZH, control, newKey, pollScan, postLetter, postScan, sendJson, startService } from './helpers.mjs';
import { resultBreaks } from './record-rules.mjs';

let svc;
let ctl;
before(async () => {
  svc = await startService({ balance: 10 });
  ctl = control(svc.url);
});
after(() => svc.close());
beforeEach(() => ctl.reset());

const ledgerKinds = async (key) => (await ctl.ledger()).entries.filter((e) => e.operationKey === key).map((e) => e.kind);

describe('idempotency by operation key', () => {
  test('a replay with the same body returns the same result and charges once', async () => {
    const key = newKey();
    const first = await postScan(svc.url, SAMPLE_EN, key);
    // The same record with its keys in another order and as the array form is the same request.
    const reordered = await postScan(svc.url, { language: 'en', jd: SAMPLE_EN.jd, supplemental: SAMPLE_EN.supplemental, cv: SAMPLE_EN.cv }, key);
    const arrayForm = await postScan(svc.url, JSON.stringify([SAMPLE_EN.cv, SAMPLE_EN.supplemental, SAMPLE_EN.jd, 'en']), key);
    const polled = await pollScan(svc.url, key);
    for (const r of [first, reordered, arrayForm, polled]) {
      assert.equal(r.status, 200, r.body);
      assert.equal(r.body, first.body);
    }
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 9, reserved: 0 });
    assert.deepEqual(await ledgerKinds(key), ['reserve', 'consume']);
  });

  test('another body under a used key is a conflict and changes nothing', async () => {
    const key = newKey();
    await postScan(svc.url, SAMPLE_EN, key);
    const cases = [
      ['another CV', () => postScan(svc.url, { ...SAMPLE_EN, cv: 'Different CV text.' }, key)],
      ['another language', () => postScan(svc.url, { ...SAMPLE_EN, language: 'zh-TW' }, key)],
      ['the key of a scan used for a letter', async () => {
        const review = (await pollScan(svc.url, key)).json.review;
        return postLetter(svc.url, { candidate: SAMPLE_EN, review }, key);
      }],
    ];
    for (const [name, attempt] of cases) {
      const r = await attempt();
      assert.equal(r.status, 409, name);
      assert.deepEqual(r.json, { code: 'idempotency_conflict', retryable: false }, name);
    }
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 9, reserved: 0 });
  });

  test('an unknown key is not found, also under the other kind of operation', async () => {
    const key = newKey();
    await postScan(svc.url, SAMPLE_EN, key);
    for (const path of [`v1/scans/${newKey()}`, `v1/cover-letters/${key}`]) {
      const r = await sendJson(new URL(path, svc.url), { headers: AUTH });
      assert.equal(r.status, 404);
      assert.deepEqual(r.json, { code: 'operation_not_found', retryable: false });
    }
  });
});

describe('requests the service refuses without charging', () => {
  const big = (bytes) => 'a'.repeat(bytes);
  const CASES = [
    ['no Idempotency-Key', { headers: { 'Idempotency-Key': '' } }, 400, 'invalid_input'],
    ['an upper-case key', { key: newKey().toUpperCase() }, 400, 'invalid_input'],
    ['a key that is not version 4', { key: '6ba7b810-9dad-11d1-80b4-00c04fd430c8' }, 400, 'invalid_input'],
    ['another content type', { headers: { 'Content-Type': 'text/plain' } }, 415, 'invalid_input'],
    ['a repeated key', { body: '{"cv":"a","cv":"a","supplemental":"","jd":"b","language":"en"}' }, 400, 'invalid_input'],
    ['an unknown key', { body: { ...SAMPLE_EN, extra: 1 } }, 400, 'invalid_input'],
    ['a missing key', { body: { cv: 'a', jd: 'b', language: 'en' } }, 400, 'invalid_input'],
    ['an array of three values', { body: '["a","","b"]' }, 400, 'invalid_input'],
    ['upper-case EN', { body: { ...SAMPLE_EN, language: 'EN' } }, 400, 'invalid_input'],
    ['text after the value', { body: `${JSON.stringify(SAMPLE_EN)} x` }, 400, 'invalid_input'],
    ['invalid UTF-8', { body: Buffer.concat([Buffer.from('{"cv":"'), Buffer.from([0xff]), Buffer.from('","supplemental":"","jd":"b","language":"en"}')]) }, 400, 'invalid_input'],
    ['a lone surrogate escape', { body: '{"cv":"\\ud800","supplemental":"","jd":"b","language":"en"}' }, 400, 'invalid_input'],
    ['a CV of ideographic spaces', { body: { ...SAMPLE_EN, cv: '\u3000\u00a0' } }, 400, 'invalid_input'],
    ['a CV one byte over its limit', { body: { ...SAMPLE_EN, cv: `${big(262_144)}\n` } }, 400, 'invalid_input'],
    ['supplemental text one byte over its limit', { body: { ...SAMPLE_EN, supplemental: big(65_537) } }, 400, 'invalid_input'],
    ['a body over 786,432 bytes', { body: { ...SAMPLE_EN, cv: big(786_432) } }, 413, 'body_too_large'],
  ];
  for (const [name, { key, headers = {}, body = SAMPLE_EN }, status, code] of CASES) {
    test(name, async () => {
      const r = await postScan(svc.url, body, key ?? newKey(), headers);
      assert.equal(r.status, status, r.body);
      assert.deepEqual(r.json, { code, retryable: false });
      assert.deepEqual((await ctl.ledger()).entries, []);
    });
  }

  test('texts exactly at their limits and a language written as {"zh-TW": null} are accepted', async () => {
    const r = await postScan(svc.url, { cv: 'a'.repeat(262_144), supplemental: ' '.repeat(65_536), jd: 'Needs a.', language: { 'zh-TW': null } });
    assert.equal(r.status, 200, r.body);
    assert.match(r.json.review.summary, /主要要求|職缺描述/);
  });
});

describe('credit ledger', () => {
  test('without enough credits a scan is refused, nothing is reserved, and a replay gets the same answer', async () => {
    await ctl.balance(0);
    const key = newKey();
    for (let i = 0; i < 2; i++) {
      const r = await postScan(svc.url, SAMPLE_EN, key);
      assert.equal(r.status, 402);
      assert.deepEqual(r.json, { code: 'insufficient_balance', retryable: false });
    }
    await ctl.balance(5);
    assert.equal((await postScan(svc.url, SAMPLE_EN, key)).status, 402);
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 5, reserved: 0 });
    assert.deepEqual(await ledgerKinds(key), []);
  });

  test('a pending scan holds its reservation until it completes', async () => {
    await ctl.config({ pendingAnswers: 2, pendingRetryAfterSeconds: 3 });
    const key = newKey();
    const first = await postScan(svc.url, SAMPLE_EN, key);
    assert.equal(first.status, 503);
    assert.deepEqual(first.json, { code: 'busy', retryable: true });
    assert.equal(first.headers['retry-after'], '3');
    const quota = await sendJson(new URL('v1/quota', svc.url), { headers: AUTH });
    assert.deepEqual(quota.json, { remaining: 9, reserved: 1 });
    assert.equal((await pollScan(svc.url, key)).status, 503);
    const done = await pollScan(svc.url, key);
    assert.equal(done.status, 200);
    assert.deepEqual(resultBreaks(done.json), []);
    assert.equal((await postScan(svc.url, SAMPLE_EN, key)).body, done.body);
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 9, reserved: 0 });
    assert.deepEqual(await ledgerKinds(key), ['reserve', 'consume']);
  });

  test('a scripted terminal failure releases the reservation and is answered the same way again', async () => {
    await ctl.outcomes({ kind: 'scan', code: 'provider_refusal', retryable: false, pendingAnswers: 1 });
    const key = newKey();
    assert.equal((await postScan(svc.url, SAMPLE_EN, key)).status, 503);
    for (const r of [await pollScan(svc.url, key), await postScan(svc.url, SAMPLE_EN, key)]) {
      assert.equal(r.status, 422);
      assert.deepEqual(r.json, { code: 'provider_refusal', retryable: false });
    }
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 10, reserved: 0 });
    assert.deepEqual(await ledgerKinds(key), ['reserve', 'release']);
  });

  test('after a retryable failure the key is free: a poll finds nothing and a resend runs again', async () => {
    await ctl.outcomes({ code: 'provider_unavailable', retryable: true, retryAfter: 2 });
    const key = newKey();
    const failed = await postScan(svc.url, SAMPLE_EN, key);
    assert.equal(failed.status, 503);
    assert.equal(failed.headers['retry-after'], '2');
    assert.deepEqual(failed.json, { code: 'provider_unavailable', retryable: true });
    assert.equal((await pollScan(svc.url, key)).json.code, 'operation_not_found');
    assert.equal((await postScan(svc.url, SAMPLE_EN, key)).status, 200);
    assert.deepEqual(await ledgerKinds(key), ['reserve', 'release', 'reserve', 'consume']);
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 9, reserved: 0 });
  });

  test('letters cost the policy price and are charged once', async () => {
    await ctl.config({ letterCost: 9 });
    const review = (await postScan(svc.url, SAMPLE_ZH)).json.review;
    const key = newKey();
    const letter = await postLetter(svc.url, { candidate: SAMPLE_ZH, review }, key);
    assert.equal(letter.status, 200);
    const again = await sendJson(new URL(`v1/cover-letters/${key}`, svc.url), { headers: AUTH });
    assert.equal(again.body, letter.body);
    assert.deepEqual((await ctl.ledger()).balance, { remaining: 0, reserved: 0 });
    assert.equal((await postLetter(svc.url, { candidate: SAMPLE_ZH, review })).json.code, 'insufficient_balance');
  });

  test('a letter request whose Review is not grounded in the texts is refused', async () => {
    const review = (await postScan(svc.url, SAMPLE_EN)).json.review;
    const CASES = [
      ['a version-1 Review', { ...review, schemaVersion: 1 }],
      ['a quote missing from the job description', { ...review, evidence: [{ ...review.evidence[0], jdQuote: `${review.evidence[0].jdQuote} ` }] }],
      ['a CV quote marked as supplemental', { ...review, evidence: [{ ...review.evidence[0], candidateSource: 'supplemental' }] }],
      ['a conflict quote that is not in the CV', { ...review, constraintConflicts: [{ ...review.constraintConflicts[0], candidateQuote: 'Not there.' }] }],
      ['a score above 100', { ...review, score: 101 }],
    ];
    const { schemaVersion, ...unversioned } = review; // read as version 1
    CASES.push(['a Review without its schema version', unversioned]);
    const asText = JSON.stringify({ candidate: SAMPLE_EN, review });
    const fractional = asText.replace(`"score":${review.score}`, `"score":${review.score}.0`);
    assert.notEqual(fractional, asText);
    CASES.push(['a score written with a fraction', fractional]);
    for (const [name, bad] of CASES) {
      const r =
        typeof bad === 'string'
          ? await sendJson(new URL('v1/cover-letters', svc.url), {
              method: 'POST',
              headers: { ...AUTH, 'Idempotency-Key': newKey(), 'Content-Type': 'application/json' },
              body: bad,
            })
          : await postLetter(svc.url, { candidate: SAMPLE_EN, review: bad });
      assert.equal(r.status, 400, name);
      assert.equal(r.json.code, 'invalid_input', name);
    }
    assert.equal((await ctl.ledger()).balance.remaining, 9);
  });
});

describe('usage history', () => {
  test('one item per operation, newest first, paged by a cursor in any UUID form', async () => {
    await ctl.config({ usagePageSize: 2 });
    await ctl.balance(2);
    const keys = [newKey(), newKey(), newKey()];
    for (const key of keys) await postScan(svc.url, SAMPLE_EN, key); // the third is refused: no credits left
    const page = async (cursor) => {
      const url = new URL('v1/usage', svc.url);
      if (cursor !== undefined) url.searchParams.set('cursor', cursor);
      return sendJson(url, { headers: AUTH });
    };
    const first = (await page()).json;
    assert.deepEqual(first.items.map((i) => [i.operationId, i.status, i.consumed, i.errorCode]), [
      [keys[2], 'failed', 0, 'insufficient_balance'],
      [keys[1], 'complete', 1, null],
    ]);
    assert.ok(first.items.every((i) => i.kind === 'scan' && i.grantType === 'purchased' && !Number.isNaN(Date.parse(i.time))));
    // The starting 10 credits were bought; lowering the balance added no bonus.
    assert.deepEqual(first.balance, { remaining: 0, reserved: 0, purchased: 10, bonus: 0 });
    await ctl.balance(5);
    assert.deepEqual((await page()).json.balance, { remaining: 5, reserved: 0, purchased: 10, bonus: 5 });
    const id = first.nextCursor;
    await postScan(svc.url, SAMPLE_ZH); // a newer item does not shift older pages
    const forms = [id, id.toUpperCase(), id.replaceAll('-', ''), `{${id}}`, `urn:uuid:${id}`];
    for (const form of forms) {
      const next = (await page(form)).json;
      assert.deepEqual(next.items.map((i) => i.operationId), [keys[0]], form);
      assert.equal(next.nextCursor, null);
    }
    for (const bad of ['abc', newKey(), `{${id}`]) {
      const r = await page(bad);
      assert.equal(r.status, 400, bad);
      assert.equal(r.json.code, 'invalid_input');
    }
  });
});
