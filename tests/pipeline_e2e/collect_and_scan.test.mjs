// collect_and_scan as the page reaches it: qob_dispatch drives the real dispatcher
// against the local scan service, on jobs already stored (the run reuses them, so
// the job board is never asked and nothing is paced), except where a cancel must
// meet the collection itself: there the stand-in browser helper serves new listings.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, it } from 'node:test';

import {
  CREDENTIAL,
  Driver,
  driverWithStandInHelper,
  inspectStore,
  postsReached,
  scanPosts,
  scratchFolder,
  seedStore,
  sleep,
  startService,
} from './harness.mjs';

let scratch;
let service;
before(async () => {
  scratch = scratchFolder('collect-and-scan');
  // Ample credits: the service's `remaining` leaves out what is reserved, so a small
  // balance would hold the run back where a test is not about credits.
  service = await startService(['--balance', '100000', '--concurrency', '2', '--starts-per-minute', '1000']);
});
after(async () => {
  await service?.stop();
  scratch?.remove();
});
beforeEach(async () => {
  await service.ctl.reset();
  // A run that starts more than the capacity it was told is refused at the service.
  await service.ctl.config({ enforceLimits: true, processingMs: 20 });
});

let folders = 0;
function freshStore(jobs, options) {
  const dataHome = `${scratch.dir}/data-${++folders}`;
  return { dataHome, ...seedStore(dataHome, jobs, options) };
}

function driver(store, concurrency = 3, options = {}) {
  return new Driver({ dataHome: store.dataHome, apiUrl: service.url, concurrency, cwd: scratch.dir, ...options });
}

const scanArgs = (store, urls, maxCredits = 50) => ({
  credential: CREDENTIAL,
  maxCredits,
  urls,
  evidenceId: store.evidenceId,
  language: store.language,
});

// Waits until the driver's threads are back to `threads` (a task thread ends just
// after it answered).
async function settledThreads(run, threads) {
  for (let i = 0; i < 100 && run.threads() !== threads; i++) await sleep(10);
  return run.threads();
}

describe('collect_and_scan', () => {
  it('scans each stored job once within the service\'s slots, then reuses every Review', async () => {
    const store = freshStore(20);
    const urls = Array.from({ length: 50 }, (_, i) => store.urls[(i * 7) % 20]);  // 50 URLs, 20 jobs
    const run = driver(store);
    await run.run('warm', 'ai_transfer_consent', {});
    const threads = run.threads();

    const first = await run.run('first', 'collect_and_scan', scanArgs(store, urls));
    assert.deepEqual(first.ok, {
      queued: 0, running: 0, reserved: 0, completed: 20, reused: 0, failed: 0, stopped: false, error: null,
      timingSamples: 20, queueWaitP50Ms: first.ok.queueWaitP50Ms, queueWaitP95Ms: first.ok.queueWaitP95Ms,
    });
    assert.ok(first.ok.queueWaitP50Ms <= first.ok.queueWaitP95Ms);
    // The last event is the reply; `running` never passed the limit, min(2 at the service, 3 here).
    const progress = run.events('scan-pipeline-progress');
    assert.deepEqual(progress.at(-1), first.ok);
    assert.ok(progress.every((p) => p.running <= 2), JSON.stringify(progress.map((p) => p.running)));
    assert.equal(run.events('seek-collection-progress').length, 20);  // repeats say nothing

    const state = await service.ctl.state();
    assert.ok(state.inFlightHighWater >= 1 && state.inFlightHighWater <= 2, String(state.inFlightHighWater));
    assert.deepEqual(state.refusals, { concurrency_limit: 0, rate_limit: 0 });
    // One key per job at the service, each charged once.
    const posts = await scanPosts(service.ctl);
    assert.equal(posts.length, 20);
    assert.equal(new Set(posts.map((p) => p.key)).size, 20);
    const ledger = await service.ctl.ledger();
    const consumed = ledger.entries.filter((e) => e.kind === 'consume').map((e) => e.operationKey);
    assert.deepEqual([...consumed].sort(), posts.map((p) => p.key).sort());
    const local = inspectStore(store.dataHome);
    assert.deepEqual(new Set(local.reviews.map((r) => r.jobId)), new Set(store.jobIds));
    assert.ok(local.operations.every((op) => op.status === 'complete'));

    // Nothing of the run is left: no thread, no database descriptor.
    assert.equal(await settledThreads(run, threads), threads);
    assert.equal(run.storeDescriptors(), 0);

    // The same listings again: every Review is still valid, nothing is spent.
    await service.ctl.raw('DELETE', 'requests');
    const second = await run.run('second', 'collect_and_scan', scanArgs(store, urls, 0));
    assert.equal(second.ok.reused, 20);
    assert.equal(second.ok.completed + second.ok.failed, 0);
    assert.equal((await scanPosts(service.ctl)).length, 0);
    assert.equal((await run.close()).code, 0);
  });

  it('retries three busy answers under the same key after the recorded back-off and is charged once', async () => {
    const store = freshStore(1);
    await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 3, status: 503, body: { code: 'busy', retryable: true } });
    const run = driver(store);
    const reply = await run.run('busy', 'collect_and_scan', scanArgs(store, store.urls));
    assert.equal(reply.ok.completed, 1, JSON.stringify(reply));
    assert.equal(reply.ok.failed, 0);
    const posts = await scanPosts(service.ctl);
    assert.equal(posts.length, 4);
    assert.equal(new Set(posts.map((p) => p.key)).size, 1);
    // Inside the Job Scan: 500 ms, then 1,000 ms; then the run's own retry after the
    // 1,500 ms the last attempt recorded.
    const gaps = posts.slice(1).map((p, i) => p.at - posts[i].at);
    assert.ok(gaps[0] >= 450 && gaps[1] >= 950 && gaps[2] >= 1450, JSON.stringify(gaps));
    const ledger = await service.ctl.ledger();
    assert.equal(ledger.entries.filter((e) => e.kind === 'consume').length, 1);
    await run.close();
  });

  it('spends no more than the confirmation, refusing 51 before the slot', async () => {
    const store = freshStore(6);
    const run = driver(store);
    // A run holds the slot while its one POST is held at the service.
    await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 1, phase: 'before', delayMs: 1000 });
    run.send('hold', 'collect_and_scan', scanArgs(store, store.urls.slice(0, 1)));
    await postsReached(service.ctl, 1);
    // 51 is refused before the slot is looked at; 50 meets the busy slot and leaves the run alone.
    assert.equal((await run.run('51', 'collect_and_scan', scanArgs(store, store.urls, 51))).err,
      'Invalid Scan spending confirmation.');
    assert.equal((await run.run('50', 'collect_and_scan', scanArgs(store, store.urls, 50))).err,
      'QOB is already collecting jobs. Wait for the current run to finish.');
    assert.equal((await run.answer('hold')).ok.completed, 1);

    const fresh = store.urls.slice(1);  // five jobs without a Review
    const none = await run.run('none', 'collect_and_scan', scanArgs(store, fresh, 0));
    assert.equal(none.ok.stopped, true);
    assert.equal(none.ok.error, 'insufficient_balance');
    assert.equal(none.ok.completed, 0);
    assert.equal((await scanPosts(service.ctl)).length, 1);

    const three = await run.run('three', 'collect_and_scan', scanArgs(store, fresh, 3));
    assert.equal(three.ok.completed, 3);
    assert.equal(three.ok.stopped, true);
    assert.equal(three.ok.error, 'insufficient_balance');
    assert.equal(three.ok.reserved, 0);
    const ledger = await service.ctl.ledger();
    assert.equal(ledger.entries.filter((e) => e.kind === 'consume').length, 4);
    await run.close();
  });

  describe('ends when a whole Job Scan failed for a passing reason and the budget holds the rest back', () => {
    // [name, stored jobs, maxCredits, concurrency, how the service answers job 1's POSTs]
    const CASES = [
      ['busy three times, one worker', 5, 2, 1, { status: 503, body: { code: 'busy', retryable: true } }],
      ['busy three times, two workers', 5, 2, 2, { status: 503, body: { code: 'busy', retryable: true } }],
      ['dropped three times, three workers', 8, 3, 3, { action: 'close' }],
    ];
    for (const [name, jobs, maxCredits, concurrency, answer] of CASES) {
      it(name, async () => {
        const store = freshStore(jobs);
        // One slot at the service until job 1 has sent its three POSTs, so that no other
        // job's POST meets the faults; then the run's own width.
        await service.ctl.config({ concurrency: 1 });
        await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 3, ...answer });
        const run = driver(store, concurrency);
        try {
          const startedAt = Date.now();
          run.send('scan', 'collect_and_scan', scanArgs(store, store.urls, maxCredits));
          await postsReached(service.ctl, 3);
          await service.ctl.config({ concurrency });
          const reply = await run.answer('scan');
          const capacityAsked = (await service.ctl.requests()).filter((r) => r.path.endsWith('/v1/capacity')).length;
          console.log(`# ${name}: replied after ${reply.at - startedAt} ms, ${capacityAsked} capacity requests`);

          assert.deepEqual(reply.ok, {
            queued: 0, running: 0, reserved: 0, completed: maxCredits, reused: 0, failed: 0, stopped: true,
            error: 'insufficient_balance', timingSamples: maxCredits,
            queueWaitP50Ms: reply.ok?.queueWaitP50Ms, queueWaitP95Ms: reply.ok?.queueWaitP95Ms,
          }, JSON.stringify(reply));
          assert.deepEqual(run.events('scan-pipeline-progress').at(-1), reply.ok);
          // Job 1's three failed POSTs, then its retry under the same key.
          const posts = await scanPosts(service.ctl);
          const first = posts[0].key;
          assert.deepEqual(posts.slice(0, 3).map((p) => p.key), [first, first, first]);
          assert.equal(posts.filter((p) => p.key === first).length, 4);
          // Charged once per scanned job, never past the confirmation, nothing left reserved.
          const ledger = await service.ctl.ledger();
          const consumed = ledger.entries.filter((e) => e.kind === 'consume').map((e) => e.operationKey);
          assert.equal(consumed.length, maxCredits);
          assert.equal(new Set(consumed).size, maxCredits);
          assert.ok(consumed.includes(first));
          assert.equal(ledger.balance.reserved, 0, JSON.stringify(ledger.balance));
          const local = inspectStore(store.dataHome);
          assert.equal(local.reviews.length, maxCredits);
          assert.ok(local.operations.every((op) => op.status === 'complete'), JSON.stringify(local.operations));
          assert.equal((await run.close()).code, 0);
        } finally {
          // A run that never ends must not outlive the test.
          if (run.child.exitCode === null && run.child.signalCode === null) await run.kill();
        }
      });
    }
  });

  describe('refuses before anything starts', () => {
    // [name, store options, arguments changed, the reply's message]
    const CASES = [
      ['another Profile', {}, (store) => ({ evidenceId: store.evidenceId + 1 }), 'The selected Profile changed. Review it and start again.'],
      ['another Review language', {}, () => ({ language: 'zh-TW' }), 'The selected Profile changed. Review it and start again.'],
      ['51 listings', {}, (store) => ({ urls: Array.from({ length: 51 }, (_, i) => `${store.urls[0]}?n=${i}`) }),
        'Choose at most 50 listings per collection.'],
      ['no consent to the AI transfer', { consent: false }, () => ({}), 'Allow AI data transfer before scanning.'],
    ];
    for (const [name, storeOptions, change, message] of CASES) {
      it(name, async () => {
        const store = freshStore(2, storeOptions);
        const run = driver(store);
        const reply = await run.run('scan', 'collect_and_scan', { ...scanArgs(store, store.urls), ...change(store) });
        assert.equal(reply.err, message);
        assert.deepEqual(await service.ctl.requests(), [], 'nothing was sent to the service');
        assert.deepEqual(run.events('seek-collection-progress'), []);
        assert.deepEqual(run.events('scan-pipeline-progress'), []);
        // The slot was given back: the next run starts.
        assert.equal((await run.run('empty', 'collect_and_scan', scanArgs(store, []))).err ?? 'started',
          storeOptions.consent === false ? message : 'started');
        await run.close();
      });
    }

    it('but an empty list still asks for the balance and ends with a record of zeros', async () => {
      const store = freshStore(1);
      const run = driver(store);
      const reply = await run.run('scan', 'collect_and_scan', scanArgs(store, []));
      assert.deepEqual(reply.ok, {
        queued: 0, running: 0, reserved: 0, completed: 0, reused: 0, failed: 0, stopped: false, error: null,
        timingSamples: 0, queueWaitP50Ms: null, queueWaitP95Ms: null,
      });
      assert.deepEqual(run.events('scan-pipeline-progress').at(-1), reply.ok);
      assert.deepEqual((await service.ctl.requests()).map((r) => `${r.method} ${r.path.replace(/^.*\/api\//, '')}`), ['GET v1/quota']);
      await run.close();
    });
  });

  it('writes one timing line per worker only when QOB_SCAN_DIAGNOSTICS is exactly "1"', async () => {
    const store = freshStore(3);
    // The first job's scan fails for good; the others are stored.
    await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 1, status: 400, body: { code: 'invalid_input', retryable: false } });
    const timing = /^qob_scan_timing queue_ms=(\d+) worker_ms=(\d+) outcome=(saved|failed)$/;
    const linesOf = (run) => run.stderr.split('\n').filter((line) => line.startsWith('qob_scan_timing queue_ms='));

    const on = driver(store, 1, { extraEnv: { QOB_SCAN_DIAGNOSTICS: '1' } });
    const first = await on.run('first', 'collect_and_scan', scanArgs(store, store.urls));
    assert.equal(first.ok.completed, 2, JSON.stringify(first));
    assert.equal(first.ok.failed, 1);
    assert.equal(first.ok.error, 'Job Scan failed: invalid_input');
    // Reused Reviews are "saved" too.
    const again = await on.run('again', 'collect_and_scan', scanArgs(store, store.urls.slice(1, 2)));
    assert.equal(again.ok.reused, 1, JSON.stringify(again));
    await on.close();
    const lines = linesOf(on);
    assert.equal(lines.length, 4, on.stderr);
    assert.ok(lines.every((line) => timing.test(line)), lines.join('\n'));
    assert.deepEqual(lines.map((line) => timing.exec(line)[3]).sort(), ['failed', 'saved', 'saved', 'saved']);

    for (const value of ['1 ', 'true', '0', '']) {
      const off = driver(store, 1, { extraEnv: { QOB_SCAN_DIAGNOSTICS: value } });
      assert.equal((await off.run('off', 'collect_and_scan', scanArgs(store, store.urls.slice(1, 2)))).ok.reused, 1);
      await off.close();
      assert.deepEqual(linesOf(off), [], `QOB_SCAN_DIAGNOSTICS=${JSON.stringify(value)}`);
    }
  });

  describe('a cancel', () => {
    // [name, how the service holds the run, whether the reply waits for a POST in flight]
    const CASES = [
      ['during a 600 s Retry-After wait', async (ctl) => {
        await ctl.faults({ method: 'POST', path: 'v1/scans', times: 1, status: 503, retryAfter: '600', body: { code: 'busy', retryable: true } });
      }, false],
      ['while jobs wait for capacity', async (ctl) => {
        await ctl.config({ startsPerMinute: 1 });
      }, false],
      ['while a POST is in flight', async (ctl) => {
        await ctl.faults({ method: 'POST', path: 'v1/scans', times: 1, phase: 'before', delayMs: 1500 });
      }, true],
    ];
    it('while the producer waits to collect the next listing', async () => {
      // One stored job, then listings the stand-in helper serves, one every 2 s.
      const store = freshStore(1);
      const log = `${scratch.dir}/helper-${folders}.log`;
      const live = [1501, 1502, 1503].map((n) => `https://www.seek.com.au/job/${n}`);
      const run = driver(store, 1, {
        program: driverWithStandInHelper(`${scratch.dir}/helper-${folders}`),
        extraEnv: { QOB_FAKE_SEEK_LOG: log },
      });
      run.send('scan', 'collect_and_scan', scanArgs(store, [store.urls[0], ...live]));
      // The stored job and the first listing are in; the second waits for its turn.
      await run.next(() => run.events('seek-collection-progress').length === 2);
      await sleep(300);
      const cancelAt = Date.now();
      await run.run('cancel', 'cancel_collection', {});
      const reply = await run.answer('scan');
      console.log(`# cancel while collecting: replied ${reply.at - cancelAt} ms after cancel_collection`);
      assert.equal(reply.ok.stopped, true, JSON.stringify(reply));
      assert.ok(reply.at - cancelAt < 1500, 'the reply waited for the next listing');
      // The helper was never asked for a listing after the cancel.
      assert.deepEqual(readFileSync(log, 'utf8').trim().split('\n'), [`live-detail ${live[0]}`]);
      const collected = run.events('seek-collection-progress');
      assert.ok(collected.length <= 3 && collected.slice(2).every((item) => item.outcome === null), JSON.stringify(collected));
      // Both jobs handed over before the cancel were scanned and counted.
      assert.equal(reply.ok.completed + reply.ok.failed, 2, JSON.stringify(reply));
      await run.close();
    });

    // A guard stopped before it reports its start (a stand-in that stays silent for
    // 20 s) holds the listing's helper run: the cancel gives it up, the run replies at
    // once, and the guard is gone with it.
    it('while the guard of a listing\'s helper run has not reported its start', async () => {
      const store = freshStore(1);
      const guardPid = `${scratch.dir}/silent-guard-${folders}`;
      const run = driver(store, 1, {
        program: driverWithStandInHelper(`${scratch.dir}/helper-${folders}`,
          { guard: process.env.QOB_E2E_SILENT_GUARD }),
        extraEnv: { QOB_TEST_GUARD_PID_FILE: guardPid },
      });
      run.send('scan', 'collect_and_scan', scanArgs(store, ['https://www.seek.com.au/job/1601', store.urls[0]]));
      for (let i = 0; i < 1000 && !existsSync(guardPid); i++) await sleep(10);
      assert.ok(existsSync(guardPid), `the silent guard did not start: ${run.stderr}`);
      const guard = Number(readFileSync(guardPid, 'utf8'));
      await sleep(300);
      const cancelAt = Date.now();
      assert.deepEqual((await run.run('cancel', 'cancel_collection', {})).ok, null);
      const reply = await run.answer('scan');
      console.log(`# cancel while a guard is silent: replied ${reply.at - cancelAt} ms after cancel_collection`);
      assert.equal(reply.ok.stopped, true, JSON.stringify(reply));
      assert.ok(reply.at - cancelAt < 1500, 'the reply waited for the silent guard');
      assert.ok(guard > 0 && !existsSync(`/proc/${guard}`), `the guard ${guard} outlived the run`);
      await run.close();
    });

    for (const [name, hold, postInFlight] of CASES) {
      it(name, async () => {
        const store = freshStore(3);
        await hold(service.ctl);
        const run = driver(store, 1);
        run.send('scan', 'collect_and_scan', scanArgs(store, store.urls));
        await postsReached(service.ctl, 1);
        await sleep(200);
        const cancelAt = Date.now();
        assert.deepEqual((await run.run('cancel', 'cancel_collection', {})).ok, null);
        const reply = await run.answer('scan');
        const latency = reply.at - cancelAt;
        console.log(`# cancel ${name}: replied ${latency} ms after cancel_collection`);
        assert.equal(reply.ok.stopped, true, JSON.stringify(reply));
        if (postInFlight) {
          // The POST in flight finishes and is counted.
          assert.equal(reply.ok.completed, 1);
        } else {
          // Within the loop's stop checks, nowhere near the service's waits.
          assert.ok(latency < 5_000, String(latency));
        }
        assert.equal((await scanPosts(service.ctl)).length, 1);  // nothing dispatched after the cancel
        await run.close();
      });
    }
  });
});
