// The service's own limits as a client sees them: scans in flight, their high-water
// mark and the starts of the last minute in the control state, and, when asked to
// enforce them, 429 refusals that leave nothing behind.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { SAMPLE_EN, control, newKey, pollScan, postScan, startService } from './helpers.mjs';

let svc;
let ctl;
before(async () => {
  svc = await startService({ balance: 50 });
  ctl = control(svc.url);
});
after(() => svc.close());
beforeEach(() => ctl.reset());

// Resolves once the control state satisfies `ready`.
async function until(ready) {
  for (let i = 0; i < 200; i++) {
    const state = await ctl.state();
    if (ready(state)) return state;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error('the service never reached the state');
}

describe('limits', () => {
  test('the state shows scans in flight, their high-water mark, recent starts and what was served until a reset', async () => {
    await ctl.config({ processingMs: 300 });
    const before = Date.now();
    const scans = [postScan(svc.url, SAMPLE_EN), postScan(svc.url, SAMPLE_EN), postScan(svc.url, SAMPLE_EN)];
    const busy = await until((s) => s.inFlight === 3);
    assert.equal(busy.inFlightHighWater, 3);
    assert.equal(busy.recentStarts.length, 3);
    for (const at of busy.recentStarts) assert.ok(at >= before && at <= Date.now());
    assert.ok((await Promise.all(scans)).every((r) => r.status === 200));

    const idle = await ctl.state();
    assert.deepEqual([idle.inFlight, idle.inFlightHighWater, idle.recentStarts.length], [0, 3, 3]);
    assert.deepEqual(idle.refusals, { concurrency_limit: 0, rate_limit: 0 });
    // The three scans, each answered no sooner than its processing time after it
    // arrived; control requests are not counted.
    assert.equal(idle.served.requests, 3);
    assert.ok(idle.served.ms >= 3 * 300, `served for ${idle.served.ms} ms`);
    const fresh = await ctl.reset();
    assert.deepEqual([fresh.inFlight, fresh.inFlightHighWater, fresh.recentStarts], [0, 0, []]);
    assert.deepEqual(fresh.served, { requests: 0, ms: 0 });
  });

  test('past its limits a new scan is served unless enforcement is switched on', async () => {
    // [settings, scans started together, expected statuses in order, expected refusals,
    //  most scans in flight at once]. The first scan of a concurrency case must still be
    // in flight when the second arrives, however slow the machine: hence 2 s.
    const CASES = [
      [{ concurrency: 1, processingMs: 2000 }, 2, [200, 200], { concurrency_limit: 0, rate_limit: 0 }, 2],
      [{ concurrency: 1, processingMs: 2000, enforceLimits: true }, 2, [200, 429], { concurrency_limit: 1, rate_limit: 0 }, 1],
      [{ startsPerMinute: 2, enforceLimits: true }, 3, [200, 200, 429], { concurrency_limit: 0, rate_limit: 1 }, 1],
    ];
    for (const [settings, count, statuses, refusals, highWater] of CASES) {
      await ctl.reset();
      await ctl.config(settings);
      const keys = Array.from({ length: count }, newKey);
      const answers = [];
      // Each scan starts once the previous one is in flight or done, so the order is fixed.
      for (const key of keys) {
        const answer = postScan(svc.url, SAMPLE_EN, key);
        answers.push(answer);
        await until((s) => s.operations.some((op) => op.key === key) || s.refusals.concurrency_limit + s.refusals.rate_limit > 0);
      }
      const got = await Promise.all(answers);
      assert.deepEqual(got.map((r) => r.status), statuses, JSON.stringify(settings));
      const state = await ctl.state();
      assert.deepEqual(state.refusals, refusals, JSON.stringify(settings));
      assert.equal(state.inFlightHighWater, highWater, JSON.stringify(settings));
      const refused = got.findIndex((r) => r.status === 429);
      if (refused < 0) continue;
      const code = refusals.rate_limit ? 'rate_limit' : 'concurrency_limit';
      assert.deepEqual(got[refused].json, { code, retryable: true });
      assert.ok(Number(got[refused].headers['retry-after']) >= 1);
      // Nothing was reserved or remembered for the refused key: it is unknown and may come again.
      assert.equal((await pollScan(svc.url, keys[refused])).json.code, 'operation_not_found');
      assert.equal(state.balance.reserved, 0);
      assert.equal(state.balance.remaining, 50 - statuses.filter((s) => s === 200).length);
    }
  });
});
