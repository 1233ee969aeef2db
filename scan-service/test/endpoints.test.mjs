import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { AUTH, CREDENTIAL, SAMPLE_EN, control, newKey, pollScan, postLetter, postScan, send, sendJson, startService } from './helpers.mjs';
import { resultBreaks } from './record-rules.mjs';

let svc;
let ctl;
before(async () => {
  svc = await startService({ balance: 50 });
  ctl = control(svc.url);
});
after(() => svc.close());
beforeEach(() => ctl.reset());

const get = (path, headers = AUTH) => sendJson(new URL(path, svc.url), { headers });

describe('endpoints', () => {
  test('healthz answers without a credential', async () => {
    const r = await get('healthz', {});
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { status: 'ok' });
  });

  test('quota is the credit balance', async () => {
    assert.deepEqual((await get('v1/quota')).json, { remaining: 50, reserved: 0 });
  });

  test('analysis names the current model and prompt, which the Reviews carry', async () => {
    await ctl.config({ model: 'model-b', promptVersion: 'prompt-7', answeringModel: 'model-b-2024' });
    assert.deepEqual((await get('v1/analysis')).json, { model: 'model-b', promptVersion: 'prompt-7' });
    const result = (await postScan(svc.url, SAMPLE_EN)).json;
    assert.deepEqual([result.configuredModel, result.promptVersion, result.model], ['model-b', 'prompt-7', 'model-b-2024']);
  });

  test('usage starts empty', async () => {
    assert.deepEqual((await get('v1/usage')).json, {
      balance: { remaining: 50, reserved: 0, purchased: 50, bonus: 0 },
      items: [],
      nextCursor: null,
    });
  });

  test('capacity reports slots, starts in the last minute and the balance', async () => {
    await ctl.config({ concurrency: 3, startsPerMinute: 2 });
    assert.deepEqual((await get('v1/capacity')).json, {
      concurrency: 3,
      reconciliationRequired: false,
      availableSlots: 3,
      startsPerMinute: 2,
      startsRemaining: 2,
      retryAfterSeconds: 0,
      balance: { remaining: 50, reserved: 0 },
    });
    await postScan(svc.url, SAMPLE_EN);
    await postScan(svc.url, SAMPLE_EN);
    const spent = (await get('v1/capacity')).json;
    assert.equal(spent.startsRemaining, 0);
    assert.ok(spent.retryAfterSeconds >= 1 && spent.retryAfterSeconds <= 60);

    // A scan being worked on occupies a slot until it is answered.
    await ctl.reset();
    await ctl.config({ concurrency: 1, processingMs: 1000 });
    const inFlight = postScan(svc.url, SAMPLE_EN);
    // Work starts as soon as the request is logged.
    while ((await ctl.requests()).length === 0) await new Promise((resolve) => setTimeout(resolve, 10));
    const busy = (await get('v1/capacity')).json;
    assert.deepEqual([busy.availableSlots, busy.retryAfterSeconds], [0, 1]);
    assert.equal((await inFlight).status, 200);
    assert.equal((await get('v1/capacity')).json.availableSlots, 1);
  });

  test('the letter policy is the letter model and cost, or null when there is none', async () => {
    assert.deepEqual((await get('v1/cover-letters/policy')).json, { model: 'qob-local-letter-1', creditCost: 1 });
    await ctl.config({ policyAvailable: false });
    assert.equal((await get('v1/cover-letters/policy')).body, 'null');
  });

  test('a scan is posted and then read back by its key', async () => {
    const key = newKey();
    const posted = await postScan(svc.url, SAMPLE_EN, key);
    assert.equal(posted.status, 200);
    assert.match(posted.headers['content-type'], /^application\/json/);
    assert.deepEqual(resultBreaks(posted.json), []);
    assert.equal((await pollScan(svc.url, key)).body, posted.body);
  });

  test('a letter is posted and then read back by its key', async () => {
    const review = (await postScan(svc.url, SAMPLE_EN)).json.review;
    const key = newKey();
    const posted = await postLetter(svc.url, { candidate: SAMPLE_EN, review }, key);
    assert.equal(posted.status, 200);
    assert.equal(posted.json.promptVersion, 'cover-letter-v1');
    assert.ok(posted.json.text.startsWith('Dear Hiring Manager,'));
    assert.equal((await get(`v1/cover-letters/${key}`)).body, posted.body);
  });
});

describe('credentials', () => {
  const ENDPOINTS = ['v1/quota', 'v1/usage', 'v1/analysis', 'v1/capacity', `v1/scans/${newKey()}`, 'v1/cover-letters/policy', `v1/cover-letters/${newKey()}`];
  const WRONG = [
    ['none', {}],
    ['another token', { Authorization: 'Bearer local-dev-credential' }],
    ['another scheme', { Authorization: `Basic ${CREDENTIAL}` }],
    ['two spaces after the scheme', { Authorization: `Bearer  ${CREDENTIAL}` }],
    ['the token alone', { Authorization: CREDENTIAL }],
    ['a prefix of the token', { Authorization: `Bearer ${CREDENTIAL.slice(0, -1)}` }],
  ];
  test('every endpoint but healthz refuses a missing or wrong credential', async () => {
    for (const path of ENDPOINTS) {
      for (const [name, headers] of WRONG) {
        const r = await get(path, headers);
        assert.equal(r.status, 401, `${path} with ${name}`);
        assert.deepEqual(r.json, { code: 'unauthorized', retryable: false });
      }
    }
    for (const post of [postScan, postLetter]) {
      const r = await sendJson(new URL(post === postScan ? 'v1/scans' : 'v1/cover-letters', svc.url), {
        method: 'POST',
        headers: { 'Idempotency-Key': newKey(), 'Content-Type': 'application/json' },
        body: SAMPLE_EN,
      });
      assert.equal(r.status, 401);
    }
    assert.deepEqual((await ctl.ledger()).entries, []);
  });

  test('the request log shows every header but never the credential', async () => {
    const key = newKey();
    await postScan(svc.url, SAMPLE_EN, key);
    await get('healthz', {});
    const [scan, health] = await ctl.requests();
    assert.equal(scan.credential, 'accepted');
    assert.deepEqual(
      scan.headers.map(([name]) => name.toLowerCase()).sort(),
      ['authorization', 'connection', 'content-length', 'content-type', 'host', 'idempotency-key'],
    );
    assert.deepEqual(scan.headers.find(([n]) => n === 'Idempotency-Key'), ['Idempotency-Key', key]);
    assert.deepEqual(scan.headers.find(([n]) => n === 'Authorization'), ['Authorization', 'Bearer [redacted]']);
    assert.equal(JSON.parse(scan.body).cv, SAMPLE_EN.cv);
    assert.equal(health.credential, 'absent');
    assert.ok(!JSON.stringify(await ctl.requests()).includes(CREDENTIAL));
  });
});

describe('requests outside the service', () => {
  test('unknown paths, wrong methods and foreign host names', async () => {
    const CASES = [
      ['a path outside the base', () => send(new URL('/v1/quota', svc.url), { headers: AUTH }), 404],
      ['an unknown endpoint', () => get('v1/unknown'), 404],
      ['POST to quota', () => send(new URL('v1/quota', svc.url), { method: 'POST', headers: AUTH, body: '{}' }), 405],
      ['GET of the scan collection', () => get('v1/scans'), 405],
      ['a foreign Host header', () => send(new URL('healthz', svc.url), { headers: { Host: 'example.com' } }), 421],
      ['a foreign Host header on the control interface', () =>
        send(new URL('/__control/state', svc.url), { headers: { Host: 'attacker.example:80', 'X-QOB-Control-Token': 'control-token-abcdef0123456789' } }), 421],
    ];
    for (const [name, attempt, status] of CASES) assert.equal((await attempt()).status, status, name);
  });

  test('the control interface needs its own token, and is off without one', async () => {
    const root = new URL('/__control/state', svc.url);
    assert.equal((await send(root)).status, 403);
    assert.equal((await send(root, { headers: { 'X-QOB-Control-Token': 'wrong', ...AUTH } })).status, 403);
    const plain = await startService({ controlToken: null });
    try {
      assert.equal((await send(new URL('/__control/state', plain.url), { headers: { 'X-QOB-Control-Token': 'anything' } })).status, 404);
    } finally {
      await plain.close();
    }
  });

  test('bad control input is refused with a reason', async () => {
    const CASES = [
      ['POST', 'config', { pendingAnswers: -1 }],
      ['POST', 'config', { nonsense: true }],
      ['POST', 'config', { concurrency: 17 }],
      ['POST', 'balance', { remaining: 4_294_967_296 }],
      ['POST', 'faults', { path: '/v1/scans', status: 500 }],
      ['POST', 'faults', { path: 'v1/scans', body: 'x' }],
      ['POST', 'faults', { path: 'v1/scans', status: 503, headers: { 'Retry-After': 'a\nb' } }],
      ['POST', 'outcomes', { kind: 'scan' }],
    ];
    for (const [method, path, body] of CASES) {
      const r = await ctl.raw(method, path, body);
      assert.equal(r.status, 400, `${path} ${JSON.stringify(body)}`);
      assert.ok(r.json.error.length > 0);
    }
  });
});
