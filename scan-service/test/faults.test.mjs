import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { AUTH, SAMPLE_EN, control, newKey, pollScan, postScan, send, sendJson, startService } from './helpers.mjs';

let svc;
let ctl;
before(async () => {
  svc = await startService({ balance: 10 });
  ctl = control(svc.url);
});
after(() => svc.close());
beforeEach(() => ctl.reset());

const get = (path, options = {}) => sendJson(new URL(path, svc.url), { headers: AUTH, ...options });
const ledgerEntries = async () => (await ctl.ledger()).entries.map((e) => e.kind);
// The requests held, once there are any; none after some seconds of looking.
async function heldOnceThere() {
  for (let i = 0; i < 500; i++) {
    const { held } = await ctl.state();
    if (held.length > 0) return held;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return [];
}

describe('scripted answers', () => {
  test('a scripted status, body and Retry-After answer in place of the service', async () => {
    await ctl.faults({ method: 'POST', path: 'v1/scans', status: 503, body: { code: 'busy', retryable: true }, retryAfter: 7 });
    const key = newKey();
    const faulted = await postScan(svc.url, SAMPLE_EN, key);
    assert.equal(faulted.status, 503);
    assert.equal(faulted.headers['retry-after'], '7');
    assert.deepEqual(faulted.json, { code: 'busy', retryable: true });
    assert.deepEqual(await ledgerEntries(), []);
    // Used up: the next request reaches the service.
    assert.equal((await postScan(svc.url, SAMPLE_EN, key)).status, 200);
    const log = await ctl.requests();
    assert.deepEqual(log.map((r) => r.faulted), [true, false]);
  });

  test('faults match by method and path, and count down their uses', async () => {
    await ctl.faults([
      { method: 'GET', path: 'v1/scans/*', status: 404, body: { code: 'operation_not_found', retryable: false }, times: 2 },
      { path: 'healthz', status: 204, times: 'always' },
      { path: 'v1/quota', status: 401, body: '<html>login</html>', headers: { 'Content-Type': 'text/html', 'Retry-After': ['1', '2'] } },
    ]);
    const key = newKey();
    assert.equal((await postScan(svc.url, SAMPLE_EN, key)).status, 200); // POST is not matched
    assert.equal((await pollScan(svc.url, key)).status, 404);
    assert.equal((await pollScan(svc.url, key)).status, 404);
    assert.equal((await pollScan(svc.url, key)).status, 200);
    for (let i = 0; i < 3; i++) {
      const health = await get('healthz', { headers: {} });
      assert.deepEqual([health.status, health.body], [204, '']);
    }
    const quota = await send(new URL('v1/quota', svc.url), { headers: AUTH });
    assert.deepEqual([quota.status, quota.body, quota.headers['content-type']], [401, '<html>login</html>', 'text/html']);
    assert.deepEqual(quota.rawHeaders.flatMap((v, i) => (i % 2 === 1 && quota.rawHeaders[i - 1] === 'Retry-After' ? [v] : [])), ['1', '2']);
    await sendJson(new URL('/__control/faults', svc.url), { method: 'DELETE', headers: { 'X-QOB-Control-Token': 'control-token-abcdef0123456789' } });
    assert.equal((await get('healthz', { headers: {} })).status, 200);
  });

  test('a scripted body of any size is sent whole', async () => {
    const body = `{"remaining":1,"pad":"${'x'.repeat(131_073)}"}`;
    await ctl.faults({ path: 'v1/quota', status: 200, body });
    const r = await send(new URL('v1/quota', svc.url), { headers: AUTH });
    assert.equal(r.bytes.length, Buffer.byteLength(body));
  });
});

describe('broken connections', () => {
  test('a delay longer than the client waits times the client out; a patient client gets the real answer', async () => {
    await ctl.faults({ path: 'v1/quota', delayMs: 1500 });
    await assert.rejects(get('v1/quota', { timeoutMs: 200 }), /timed out/);
    await ctl.faults({ path: 'v1/quota', delayMs: 50 });
    assert.deepEqual((await get('v1/quota')).json, { remaining: 10, reserved: 0 });
  });

  test('closing without an answer and closing mid-body both fail the request', async () => {
    await ctl.faults([
      { path: 'v1/analysis', action: 'close' },
      { path: 'v1/analysis', status: 200, body: '{"model":"m","promptVersion":"p"}', action: 'closeMidBody' },
    ]);
    await assert.rejects(get('v1/analysis'), /socket hang up|ECONNRESET/);
    await assert.rejects(get('v1/analysis'), /aborted|ECONNRESET/);
    assert.equal((await get('v1/analysis')).status, 200);
  });

  test('a hanging request never gets an answer while others are served; reset lets it go', async () => {
    await ctl.faults({ path: 'v1/capacity', action: 'hang' });
    const hung = assert.rejects(get('v1/capacity', { timeoutMs: 10_000 }), /socket hang up|ECONNRESET|aborted/);
    assert.equal((await get('v1/quota')).status, 200);
    // The capacity request travels on its own connection; wait until it has arrived.
    while (!(await ctl.requests()).some((r) => r.path.endsWith('v1/capacity'))) await new Promise((r) => setTimeout(r, 10));
    assert.equal((await ctl.state()).faults.length, 0);
    await ctl.reset();
    await hung;
  });

  test('a held request is answered only once released, as its phase says; a reset drops it unanswered', async () => {
    // [fault, the ledger while the scan is held, the answer's status after a release, or null when reset instead]
    const CASES = [
      [{ status: 503, body: { code: 'busy', retryable: true } }, [], 503],
      [{}, [], 200],
      [{ phase: 'after' }, ['reserve', 'consume'], 200],
      [{}, [], null],
      [{ phase: 'after' }, ['reserve', 'consume'], null],
    ];
    for (const [fault, whileHeld, status] of CASES) {
      const name = JSON.stringify([fault, status]);
      await ctl.reset();
      await ctl.faults({ method: 'POST', path: 'v1/scans', hold: true, ...fault });
      let answered = false;
      const scan = postScan(svc.url, SAMPLE_EN).then((r) => { answered = true; return r; }, (e) => e);
      assert.deepEqual(await heldOnceThere(), [{ seq: 1, method: 'POST', path: '/api/v1/scans' }], name);
      // Others are served meanwhile; the held one is neither answered nor, in phase
      // "before", taken by the service.
      assert.equal((await get('v1/quota')).status, 200);
      assert.deepEqual(await ledgerEntries(), whileHeld, name);
      assert.equal(answered, false, name);
      if (status === null) {
        await ctl.reset();
        assert.match(String(await scan), /socket hang up|ECONNRESET|aborted/, name);
        assert.deepEqual(await ledgerEntries(), [], name);
      } else {
        assert.deepEqual(await ctl.release(), { released: 1 });
        assert.equal((await scan).status, status, name);
        assert.deepEqual(await ledgerEntries(), status === 200 ? ['reserve', 'consume'] : [], name);
      }
      assert.deepEqual((await ctl.state()).held, [], name);
    }
  });

  test('phase "after": the service charges and completes, then the answer is lost; a poll recovers it', async () => {
    const CASES = [
      { action: 'closeMidBody' },
      { action: 'close' },
      { status: 502, body: '' },
    ];
    for (const fault of CASES) {
      await ctl.reset();
      await ctl.faults({ method: 'POST', path: 'v1/scans', phase: 'after', ...fault });
      const key = newKey();
      const lost = await postScan(svc.url, SAMPLE_EN, key).catch((e) => e);
      assert.ok(lost instanceof Error || lost.status === 502, JSON.stringify(fault));
      assert.deepEqual(await ledgerEntries(), ['reserve', 'consume']);
      const recovered = await pollScan(svc.url, key);
      assert.equal(recovered.status, 200);
      assert.equal(recovered.json.matchLevel.endsWith('_match'), true);
    }
  });
});

describe('reset', () => {
  test('reset restores the starting balance, configuration and empty records', async () => {
    await ctl.config({ pendingAnswers: 3, model: 'x' });
    await ctl.faults({ path: '*', status: 500, times: 'always' });
    await ctl.outcomes({ code: 'busy', retryable: true });
    await ctl.balance(1);
    const state = await ctl.reset();
    assert.deepEqual(state.balance, { remaining: 10, reserved: 0 });
    assert.equal(state.config.pendingAnswers, 0);
    assert.equal(state.config.model, 'qob-local-reviewer-1');
    assert.deepEqual([state.operations, state.faults, state.outcomes], [[], [], []]);
    assert.deepEqual(await ctl.requests(), []);
    assert.equal((await postScan(svc.url, SAMPLE_EN)).status, 200);
  });

  test('a scan under way during a reset settles on the ledger it was charged on', async () => {
    await ctl.config({ processingMs: 500 });
    const inFlight = postScan(svc.url, SAMPLE_EN);
    while ((await ctl.requests()).length === 0) await new Promise((resolve) => setTimeout(resolve, 10));
    await ctl.reset();
    assert.equal((await inFlight).status, 200);
    const { balance, entries } = await ctl.ledger();
    assert.deepEqual([balance, entries], [{ remaining: 10, reserved: 0 }, []]);
    assert.equal((await sendJson(new URL('v1/capacity', svc.url), { headers: AUTH })).json.availableSlots, 4);
  });
});
