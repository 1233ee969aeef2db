// Credits a Scan may already have spent, through the real dispatcher against the local
// scan service: a run never spends past its confirmation whatever a job's later attempt
// reports, an operation the service never held is freed by an account answer to its
// resend, and a key the service refused for credit is told from one it charged once
// there is credit, so the pair can be scanned once the balance allows.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';

import {
  CREDENTIAL, Driver, ageStore, inspectStore, postsReached, scanPosts, scratchFolder, seedStore, serviceState, startService,
} from './harness.mjs';

const ORPHANED = 'Pending accounting must be recovered before new dispatch.';

let scratch;
let service;
before(async () => {
  scratch = scratchFolder('spending');
  service = await startService(['--balance', '100000', '--concurrency', '2', '--starts-per-minute', '1000']);
});
after(async () => {
  await service?.stop();
  scratch?.remove();
});
beforeEach(async () => {
  await service.ctl.reset();
  await service.ctl.config({ enforceLimits: true, processingMs: 20 });
});

let folders = 0;
function freshStore(jobs) {
  const dataHome = `${scratch.dir}/data-${++folders}`;
  return { dataHome, ...seedStore(dataHome, jobs) };
}

// Runs `body` with a driver over the store, which never outlives the test.
async function withDriver(store, concurrency, body) {
  const run = new Driver({ dataHome: store.dataHome, apiUrl: service.url, concurrency, cwd: scratch.dir });
  try {
    await body(run);
    assert.equal((await run.close()).code, 0);
  } finally {
    if (run.child.exitCode === null && run.child.signalCode === null) await run.kill();
  }
}

const scanArgs = (store, urls, maxCredits) => ({
  credential: CREDENTIAL, maxCredits, urls, evidenceId: store.evidenceId, language: store.language,
});
const scanJob = (store, jobId) => ({
  credential: CREDENTIAL, jobId, scanAgain: false, evidenceId: store.evidenceId, language: store.language,
});
const recover = (store) => ({ credential: CREDENTIAL, evidenceId: store.evidenceId });

// Ages every pending operation by as much as makes `key`'s `seconds` old now (the tool
// reads the clock a moment later, which can only add to that); how many were aged.
function ageTo(dataHome, key, seconds) {
  const { createdAt } = inspectStore(dataHome).operations.find((op) => op.key === key);
  return ageStore(dataHome, seconds - (Math.floor(Date.now() / 1000) - createdAt));
}

async function consumed() {
  const ledger = await service.ctl.ledger();
  return { keys: ledger.entries.filter((e) => e.kind === 'consume').map((e) => e.operationKey), reserved: ledger.balance.reserved };
}

describe('a retry never spends past the confirmed limit', () => {
  // Job 1's POST is charged and its answer lost, then two POSTs are answered busy, the
  // last advising `retryAfter` seconds. While that last answer is held, job 1's
  // operation is given its age: the attempt has already looked at the operation and
  // sent, and its retry looks again no sooner than `retryAfter` seconds later, however
  // slow the machine. [name, an earlier Scan left job 1's operation pending, the age
  // it is given, retryAfter, the reply's counts]
  const CASES = [
    ['the retry finds the operation past its window', false, 1800, 4,
      { completed: 1, failed: 1, reserved: 1, error: ORPHANED }],
    // Six seconds short of its window, which passes on the clock during the advice.
    ['an earlier Scan\'s operation is resent and passes its window in real time', true, 1794, 6,
      { completed: 1, failed: 1, reserved: 1, error: ORPHANED }],
    ['the retry within the window fetches the paid result', false, null, 1,
      { completed: 2, failed: 0, reserved: 0, error: 'insufficient_balance' }],
  ];
  for (const [name, earlier, age, retryAfter, counts] of CASES) {
    it(name, async () => {
      const store = freshStore(4);
      await withDriver(store, 1, async (run) => {
        await run.run('warm', 'ai_transfer_consent', {});
        if (earlier) {
          // POSTs dropped before they reached the service: pending, never charged.
          await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 3, action: 'close' });
          assert.equal((await run.run('earlier', 'scan_saved_job', scanJob(store, store.jobIds[0]))).err,
            'Job Scan failed: api_unavailable');
          await service.ctl.raw('DELETE', 'requests');
        }
        await service.ctl.faults([
          { method: 'POST', path: 'v1/scans', phase: 'after', action: 'close' },
          { method: 'POST', path: 'v1/scans', status: 503, body: { code: 'busy', retryable: true } },
          { method: 'POST', path: 'v1/scans', status: 503, retryAfter, body: { code: 'busy', retryable: true }, hold: age !== null },
        ]);
        run.send('scan', 'collect_and_scan', scanArgs(store, store.urls, 2));
        await postsReached(service.ctl, 3);
        const jobKey = (await scanPosts(service.ctl))[0].key;
        if (age !== null) {
          await serviceState(service.ctl, (state) => state.held.length === 1);
          // With one scan at a time, job 2 has no operation yet: only job 1's is aged.
          assert.equal(ageTo(store.dataHome, jobKey, age), 1);
          assert.deepEqual(await service.ctl.release(), { released: 1 });
        }
        const reply = await run.answer('scan');
        assert.deepEqual(reply.ok, {
          queued: 0, running: 0, reused: 0, stopped: true, ...counts, timingSamples: counts.completed + counts.failed,
          queueWaitP50Ms: reply.ok?.queueWaitP50Ms, queueWaitP95Ms: reply.ok?.queueWaitP95Ms,
        }, JSON.stringify(reply));
        if (counts.failed) {
          assert.equal(run.events('scan-pipeline-progress').at(-1).error, ORPHANED);
          assert.deepEqual(inspectStore(store.dataHome).operations.filter((op) => op.status === 'pending').map((op) => op.key),
            [jobKey]);
        }
        // Exactly the confirmation is charged, job 1's key once.
        let spent = await consumed();
        assert.equal(spent.keys.length, 2, JSON.stringify(spent));
        assert.equal(new Set(spent.keys).size, 2);
        assert.ok(spent.keys.includes(jobKey));

        // Recovery stores job 1's paid result without paying again.
        assert.deepEqual((await run.run('recover', 'recover_pending_job_scans', recover(store))).ok, counts.failed);
        spent = await consumed();
        assert.equal(spent.keys.length, 2, JSON.stringify(spent));
        assert.equal(spent.reserved, 0);
        const local = inspectStore(store.dataHome);
        assert.deepEqual(local.reviews.map((r) => r.jobId).sort(), store.jobIds.slice(0, 2).sort());
        assert.ok(local.operations.every((op) => op.status === 'complete'), JSON.stringify(local.operations));
      });
    });
  }
});

describe('a resend after "operation_not_found"', () => {
  it('refused for credit frees its pair, which is charged once after a top-up', async () => {
    const store = freshStore(4);
    const job = store.jobIds[0];
    await withDriver(store, 3, async (run) => {
      // POSTs dropped before they reached the service: the operation stays pending.
      await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 3, action: 'close' });
      assert.equal((await run.run('dropped', 'scan_saved_job', scanJob(store, job))).err, 'Job Scan failed: api_unavailable');
      const [dropped] = inspectStore(store.dataHome).operations;
      assert.equal(dropped.status, 'pending');

      // With no credits the poll finds nothing and the resend is refused: the service never
      // took the request, so the operation ends.
      await service.ctl.balance(0);
      await service.ctl.raw('DELETE', 'requests');
      assert.equal((await run.run('broke', 'scan_saved_job', scanJob(store, job))).err, 'Job Scan failed: insufficient_balance');
      assert.deepEqual((await service.ctl.requests()).map((r) => `${r.method} ${r.path.replace(/^.*\/api\//, '')}`),
        [`GET v1/scans/${dropped.key}`, 'POST v1/scans']);
      assert.deepEqual(inspectStore(store.dataHome).operations.map((op) => [op.key, op.status]), [[dropped.key, 'failed']]);

      await service.ctl.balance(10);
      assert.deepEqual((await run.run('recover', 'recover_pending_job_scans', recover(store))).ok, 0);
      const reply = await run.run('scan', 'collect_and_scan', scanArgs(store, store.urls, 4));
      assert.equal(reply.ok?.completed, 4, JSON.stringify(reply));
      assert.equal(reply.ok.failed, 0);
      assert.equal(reply.ok.stopped, false);
      const spent = await consumed();
      assert.equal(new Set(spent.keys).size, 4);
      assert.equal(spent.keys.length, 4);
      assert.ok(!spent.keys.includes(dropped.key));
      assert.deepEqual(inspectStore(store.dataHome).reviews.map((r) => r.jobId).sort(), [...store.jobIds].sort());
    });
  });
});

describe('a key the service refused for credit', () => {
  const refused = { method: 'POST', path: 'v1/scans', times: 1 };
  // Each leaves the pair's operation pending at a balance of 0, its key refused for good
  // by the service after an earlier answer was lost, so the refusal may hide a charge.
  const STAGINGS = [
    ['its first POST dropped, its retry refused', async (run, store, job) => {
      await service.ctl.faults({ ...refused, action: 'close' });
      return run.run('refused', 'scan_saved_job', scanJob(store, job));
    }],
    ['a proxy answered its first POST, its retry refused', async (run, store, job) => {
      await service.ctl.faults({ ...refused, status: 502, headers: { 'Content-Type': 'text/html' }, body: '<html>Bad gateway</html>' });
      return run.run('refused', 'scan_saved_job', scanJob(store, job));
    }],
    ['the resend after "operation_not_found" dropped, its retry refused', async (run, store, job) => {
      await service.ctl.balance(10);
      await service.ctl.faults({ ...refused, times: 3, action: 'close' });
      assert.equal((await run.run('dropped', 'scan_saved_job', scanJob(store, job))).err, 'Job Scan failed: api_unavailable');
      await service.ctl.balance(0);
      await service.ctl.faults({ ...refused, action: 'close' });
      return run.run('refused', 'scan_saved_job', scanJob(store, job));
    }],
  ];
  // After the top-up, each way the pair is reached again settles the refused key and
  // stores the pair's Review, charged once under a new key.
  const FOLLOW_UPS = [
    ['the next Scan', async (run, store, job) => {
      assert.equal((await run.run('scan', 'scan_saved_job', scanJob(store, job))).ok?.reused, false);
    }],
    ['recovery, then a Scan', async (run, store, job) => {
      assert.equal((await run.run('recover', 'recover_pending_job_scans', recover(store))).ok, 0);
      assert.equal((await run.run('scan', 'scan_saved_job', scanJob(store, job))).ok?.reused, false);
    }],
    ['recovery past the window, then a Scan', async (run, store, job) => {
      assert.equal(ageStore(store.dataHome, 1800), 1);
      assert.match((await run.run('aged', 'scan_saved_job', scanJob(store, job))).err, /outside its 30-minute recovery window/);
      assert.equal((await run.run('recover', 'recover_pending_job_scans', recover(store))).ok, 0);
      assert.equal((await run.run('scan', 'scan_saved_job', scanJob(store, job))).ok?.reused, false);
    }],
    ['a collect-and-scan over it and fresh jobs', async (run, store) => {
      const reply = await run.run('run', 'collect_and_scan', scanArgs(store, store.urls, store.urls.length));
      assert.deepEqual([reply.ok?.completed, reply.ok?.failed, reply.ok?.stopped, reply.ok?.reserved],
        [store.urls.length, 0, false, 0], JSON.stringify(reply));
    }],
  ];
  for (const [staging, stage] of STAGINGS) {
    for (const [followUp, follow] of FOLLOW_UPS) {
      it(`${staging}: ${followUp}`, async () => {
        const store = freshStore(3);
        const job = store.jobIds[0];
        await withDriver(store, 2, async (run) => {
          await service.ctl.balance(0);
          assert.equal((await stage(run, store, job)).err, 'Job Scan failed: insufficient_balance');
          const [held] = inspectStore(store.dataHome).operations;
          assert.equal(held.status, 'pending');
          // No credit, nothing decided: it may hide a paid result.
          assert.equal((await run.run('broke', 'recover_pending_job_scans', recover(store))).err,
            'Recovered 0 pending results; unresolved: insufficient_balance');
          assert.equal(inspectStore(store.dataHome).operations[0].status, 'pending');

          await service.ctl.balance(10);
          await follow(run, store, job);
          const local = inspectStore(store.dataHome);
          assert.deepEqual(local.operations.find((op) => op.key === held.key).status, 'failed');
          assert.ok(local.operations.every((op) => op.key === held.key || op.status === 'complete'), JSON.stringify(local));
          const scanned = followUp.startsWith('a collect') ? store.jobIds : [job];
          assert.deepEqual(local.reviews.map((r) => r.jobId).sort(), [...scanned].sort());
          const spent = await consumed();
          assert.equal(spent.keys.length, scanned.length, JSON.stringify(spent));
          assert.equal(new Set(spent.keys).size, scanned.length);
          assert.ok(!spent.keys.includes(held.key), 'the refused key is never charged');
        });
      });
    }
  }

  // A key the service charged, refused while the balance is 0 by a service that checks
  // the balance first, is not such a key: it stays pending, and its paid result is
  // fetched once there is credit.
  for (const [name, fetch] of [
    ['by the next Scan', async (run, store, job) => {
      assert.equal((await run.run('again', 'scan_saved_job', scanJob(store, job))).ok?.reused, false);
    }],
    ['by recovery', async (run, store) => {
      assert.equal((await run.run('recover', 'recover_pending_job_scans', recover(store))).ok, 1);
    }],
  ]) {
    it(`a charged key refused at a balance of 0 stays pending; its result is fetched ${name}`, async () => {
      const store = freshStore(1);
      const job = store.jobIds[0];
      await withDriver(store, 1, async (run) => {
        // Charged, and every answer lost.
        await service.ctl.faults({ method: 'POST', path: 'v1/scans', times: 3, phase: 'after', action: 'close' });
        assert.equal((await run.run('lost', 'scan_saved_job', scanJob(store, job))).err, 'Job Scan failed: api_unavailable');
        await service.ctl.balance(0);
        await service.ctl.faults({ method: 'GET', path: 'v1/scans/*', times: 'always', status: 402,
          body: { code: 'insufficient_balance', retryable: false } });
        assert.equal((await run.run('poll', 'scan_saved_job', scanJob(store, job))).err, 'Job Scan failed: insufficient_balance');
        assert.equal((await run.run('broke', 'recover_pending_job_scans', recover(store))).err,
          'Recovered 0 pending results; unresolved: insufficient_balance');
        const [held] = inspectStore(store.dataHome).operations;
        assert.equal(held.status, 'pending');

        await service.ctl.raw('DELETE', 'faults');
        await service.ctl.balance(10);
        await fetch(run, store, job);
        assert.deepEqual(inspectStore(store.dataHome).operations.map((op) => [op.key, op.status]), [[held.key, 'complete']]);
        assert.deepEqual((await consumed()).keys, [held.key]);
      });
    });
  }
});
