#!/usr/bin/env node
// Crash safety of collect-and-scan: qob_dispatch runs collect_and_scan over 20 stored
// jobs against the local scan service (some answers lost on the way back) and is
// killed with SIGKILL at a seeded point:
//   beforePost  while the first capacity request is held, before any POST
//   postsHeld   while POSTs are held before the service takes them
//   answerHeld  while answers are held after the service charged them
//   random      a random time (under one processing time) after a random POST
// With the service idle, a new driver recovers the pending scans. Then the file must
// pass its integrity check; every key the service's ledger consumed must be complete
// locally with its Review; no key and no job may be consumed twice; nothing may stay
// reserved at the service; only keys the service never took may stay pending, and once
// their rows are older than 30 minutes a second recovery fails them.
//
//   node reliability.mjs [--trials N] [--seed S] [--kind K]
// Each trial prints its seed and kill point; a failing one can be replayed with
// --trials 1 --seed S --kind K.
import assert from 'node:assert/strict';

import { CREDENTIAL, Driver, ageStore, inspectStore, scanPosts, scratchFolder, seedStore, serviceState, sleep, startService } from './harness.mjs';

const KINDS = ['beforePost', 'postsHeld', 'answerHeld', 'random'];
const JOBS = 20;
const CONCURRENCY = 4;

function options(argv) {
  const given = { trials: 5, seed: Date.now() % 1_000_000_007, kind: null };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--trials') given.trials = Number(value);
    else if (name === '--seed') given.seed = Number(value);
    else if (name === '--kind' && KINDS.includes(value)) given.kind = value;
    else throw new Error(`usage: reliability.mjs [--trials N] [--seed S] [--kind ${KINDS.join('|')}]`);
  }
  if (!Number.isInteger(given.trials) || given.trials < 1 || !Number.isInteger(given.seed)) throw new Error('bad --trials or --seed');
  return given;
}

// A small seeded generator (mulberry32), so a trial replays from its seed.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)) };
}

async function until(test, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// Starts the run and returns once it reached the trial's kill point, with what that was.
async function killPoint(run, rnd, kind, lost, store, ctl, processingMs) {
  run.send('scan', 'collect_and_scan', { credential: CREDENTIAL, maxCredits: 50, urls: store.urls, evidenceId: store.evidenceId, language: 'en' });
  const posts = async () => (await scanPosts(ctl)).length;
  if (kind === 'beforePost') {
    await until(async () => (await ctl.requests()).some((r) => r.path.endsWith('/v1/capacity')), 'the capacity request');
    assert.equal(await posts(), 0);
    return '';
  }
  if (kind === 'postsHeld') {
    const held = rnd.int(1, CONCURRENCY);
    await until(async () => (await posts()) >= lost + held, `${held} held POSTs`);
    return `, ${held} POSTs held`;
  }
  if (kind === 'answerHeld') {
    // A lost answer is asked for again by the same worker, whose second answer is then
    // held too: the workers hold at most CONCURRENCY keys between them.
    const charged = rnd.int(1, CONCURRENCY - lost);
    await until(async () => (await ctl.state()).operations.filter((op) => op.status === 'complete').length >= lost + charged,
      `${charged} charged scans`);
    return `, ${charged} answers held`;
  }
  // Anywhere in the run: after the k-th POST arrived, and less than one processing time later.
  const k = rnd.int(0, JOBS - 1);
  const delay = rnd.int(0, processingMs);
  await until(async () => (await posts()) >= k, `${k} POSTs`);
  await sleep(delay);
  const replied = run.records.some((r) => r.id === 'scan');
  return `, killed ${delay} ms after POST ${k}${replied ? ' (after the reply)' : ''}`;
}

async function trial(service, scratch, seed, kind) {
  const rnd = generator(seed);
  const dataHome = `${scratch.dir}/trial-${seed}`;
  const store = seedStore(dataHome, JOBS);
  const { ctl } = service;
  await ctl.reset();
  const processingMs = rnd.int(5, 60);
  await ctl.config({ enforceLimits: true, processingMs });

  // Some answers are lost after the service charged them; the Job Scan asks again
  // under the same key.
  const lost = rnd.int(0, 3);
  let detail = `${lost} answers lost`;
  const faults = [];
  if (kind === 'beforePost') faults.push({ method: 'GET', path: 'v1/capacity', times: 1, action: 'hang' });
  if (lost > 0) faults.push({ method: 'POST', path: 'v1/scans', times: lost, phase: 'after', action: 'close' });
  if (kind === 'postsHeld') faults.push({ method: 'POST', path: 'v1/scans', times: 'always', phase: 'before', action: 'hang' });
  if (kind === 'answerHeld') faults.push({ method: 'POST', path: 'v1/scans', times: 'always', phase: 'after', action: 'hang' });
  if (faults.length > 0) await ctl.faults(faults);

  const run = new Driver({ dataHome, apiUrl: service.url, concurrency: CONCURRENCY, cwd: scratch.dir });
  try {
    detail += await killPoint(run, rnd, kind, lost, store, ctl, processingMs);
  } finally {
    await run.kill();  // also when the kill point was never reached: no driver is left behind
  }
  assert.equal((await run.exited).signal, 'SIGKILL', `the driver ended on its own before the kill: ${run.stderr}`);

  // Recovery with the service idle and no fault left.
  await ctl.raw('DELETE', 'faults');
  await serviceState(ctl, (s) => s.inFlight === 0 && s.operations.every((op) => op.status !== 'processing'));
  const recover = (id) => {
    const driver = new Driver({ dataHome, apiUrl: service.url, concurrency: CONCURRENCY, cwd: scratch.dir });
    return driver.run(id, 'recover_pending_job_scans', { credential: CREDENTIAL, evidenceId: store.evidenceId })
      .finally(() => driver.close());
  };
  const first = await recover('recover');
  if ('err' in first) assert.match(first.err, /^Recovered \d+ pending results; unresolved: operation_not_found$/);

  const local = inspectStore(dataHome);
  assert.equal(local.integrity, 'ok');
  const state = await ctl.state();
  const ledger = await ctl.ledger();
  const opsByKey = new Map(local.operations.map((op) => [op.key, op]));
  const reviewKeys = new Set(local.reviews.map((r) => r.operationKey));
  const consumed = ledger.entries.filter((e) => e.kind === 'consume').map((e) => e.operationKey);
  assert.equal(new Set(consumed).size, consumed.length, 'a key consumed twice');
  for (const key of consumed) {
    assert.equal(opsByKey.get(key)?.status, 'complete', `consumed key ${key} is not complete here`);
    assert.ok(reviewKeys.has(key), `consumed key ${key} has no Review`);
  }
  const consumedJobs = consumed.map((key) => opsByKey.get(key).jobId);
  assert.equal(new Set(consumedJobs).size, consumedJobs.length, 'a job consumed twice');
  assert.equal(ledger.balance.reserved, 0, 'credits left reserved');
  const taken = new Set(state.operations.map((op) => op.key));
  const pending = local.operations.filter((op) => op.status === 'pending');
  for (const op of pending) assert.ok(!taken.has(op.key), `pending key ${op.key} was taken by the service`);

  // Past 30 minutes their requests are gone, and a second recovery fails them.
  ageStore(dataHome, 1800);
  const second = await recover('again');
  assert.deepEqual(second.ok, 0, JSON.stringify(second));
  const after = inspectStore(dataHome);
  assert.equal(after.integrity, 'ok');
  assert.equal(after.operations.filter((op) => op.status === 'pending').length, 0);
  for (const op of pending) assert.equal(after.operations.find((o) => o.key === op.key).status, 'failed');

  return `${detail}; ${consumed.length} charged and stored, ${pending.length} never taken and failed after 30 minutes`;
}

const given = options(process.argv.slice(2));
const scratch = scratchFolder('reliability');
const service = await startService(['--balance', '100000', '--concurrency', String(CONCURRENCY), '--starts-per-minute', '100000']);
let failures = 0;
try {
  for (let i = 0; i < given.trials; i++) {
    const seed = given.seed + i;
    const kind = given.kind ?? KINDS[seed % KINDS.length];
    const started = Date.now();
    try {
      const summary = await trial(service, scratch, seed, kind);
      console.log(`ok ${i + 1} seed=${seed} kind=${kind}: ${summary} (${Date.now() - started} ms)`);
    } catch (e) {
      failures += 1;
      console.log(`not ok ${i + 1} seed=${seed} kind=${kind}: ${e.stack ?? e}`);
      console.log(`# replay: node tests/pipeline_e2e/reliability.mjs --trials 1 --seed ${seed} --kind ${kind}`);
    }
  }
} finally {
  await service.stop();
  scratch.remove();
}
console.log(`${given.trials - failures} of ${given.trials} trials passed`);
process.exitCode = failures === 0 ? 0 : 1;
