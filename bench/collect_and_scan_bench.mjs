#!/usr/bin/env node
// collect_and_scan over 50 stored jobs through the command driver against the local
// scan service, for each (workers, service slots) pair and service latency. Prints the
// throughput as a ratio to the ideal min(workers, slots) / latency, and the most scans
// in flight at the service and in the progress events beside the limit.
//
// Beside them: the local time of a job with one worker (the run's time less its jobs'
// latency, per job), split into the stand-in service's own work beyond its latency (as
// it reports the time it took to answer) and the program's, and the floor it is
// measured against, two durable SQLite commits in the same folder (the sqlite3 shell,
// one process, rollback journal as the store keeps).
//
// Run through scripts/bench-collect-and-scan.sh, which builds what it needs.
//   node bench/collect_and_scan_bench.mjs [--jobs N] [--latencies 100,300] [--pairs 1x4,3x4,8x4,16x16] [--runs N]
//                                         [--stored-reviews N]
// With --runs N each configuration runs N times and its median run is shown. With
// --stored-reviews N the store also holds N older jobs with a saved Review each, as a
// store in long use does.
import { execFileSync } from 'node:child_process';
import { performance } from 'node:perf_hooks';

import { CREDENTIAL, Driver, scratchFolder, seedStore, startService } from '../tests/pipeline_e2e/harness.mjs';

function options(argv) {
  const given = { jobs: 50, latencies: [100, 300], pairs: [[1, 4], [3, 4], [8, 4], [16, 16]], runs: 1, reviewed: 0 };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--jobs') given.jobs = Number(value);
    else if (name === '--latencies') given.latencies = value.split(',').map(Number);
    else if (name === '--pairs') given.pairs = value.split(',').map((pair) => pair.split('x').map(Number));
    else if (name === '--runs') given.runs = Math.max(1, Number(value));
    else if (name === '--stored-reviews') given.reviewed = Number(value);
    else {
      throw new Error('usage: collect_and_scan_bench.mjs [--jobs N] [--latencies 100,300] [--pairs 1x4,3x4] [--runs N] ' +
        '[--stored-reviews N]');
    }
  }
  return given;
}

const given = options(process.argv.slice(2));
const scratch = scratchFolder('collect-and-scan-bench');
const service = await startService(['--balance', '4000000000', '--starts-per-minute', '1000000']);
// One run of collect_and_scan over fresh stored jobs: its time and what the service saw.
let folder = 0;
async function measure(latency, workers, slots) {
  const dataHome = `${scratch.dir}/data-${++folder}`;
  const store = seedStore(dataHome, given.jobs, { reviewed: given.reviewed });
  await service.ctl.reset();
  // Enforced, so a run that exceeds the slots it was told shows up as refusals.
  await service.ctl.config({ concurrency: slots, processingMs: latency, enforceLimits: true });
  const run = new Driver({ dataHome, apiUrl: service.url, concurrency: workers, cwd: scratch.dir });
  await run.run('warm', 'ai_transfer_consent', {});
  const started = Date.now();
  const reply = await run.run('bench', 'collect_and_scan',
    { credential: CREDENTIAL, maxCredits: 50, urls: store.urls, evidenceId: store.evidenceId, language: store.language },
    600_000);
  const seconds = (reply.at - started) / 1000;
  await run.close();
  if (!('ok' in reply) || reply.ok.completed !== given.jobs) throw new Error(`the run did not scan every job: ${JSON.stringify(reply)}`);
  return { seconds, reply, run, state: await service.ctl.state() };
}

// Milliseconds that `count` pairs of durable commits cost in `folder`, beyond the
// shell's own start: the floor of a Job Scan's two commits (its pending operation
// before the request, its result after).
function durableCommitPairMs(folder, count) {
  const db = `${folder}/floor.sqlite3`;
  execFileSync('sqlite3', [db, 'CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v TEXT)']);
  const timed = (script) => {
    const started = performance.now();
    execFileSync('sqlite3', [db], { input: script });
    return performance.now() - started;
  };
  const script = (run) => {
    let text = '';
    for (let i = 0; i < count; i++) {
      text += `BEGIN IMMEDIATE; INSERT INTO t VALUES('p${run}-${i}', hex(randomblob(900))); COMMIT;\n`;
      text += `BEGIN IMMEDIATE; INSERT INTO t VALUES('r${run}-${i}', hex(randomblob(1500))); COMMIT;\n`;
    }
    return text;
  };
  const runs = [];
  for (let run = 0; run < 3; run++) runs.push(timed(script(run)) - timed('SELECT 1;\n'));
  runs.sort((a, b) => a - b);
  return runs[1] / count;
}

const rows = [];
let fixedMs;
let floorMs;
try {
  // What a job costs beside the latency: the service's own work and the program's
  // (store, requests), one at a time with no latency at all.
  fixedMs = ((await measure(0, 1, 1)).seconds * 1000) / given.jobs;
  floorMs = durableCommitPairMs(scratch.dir, given.jobs);
  for (const latency of given.latencies) {
    for (const [workers, slots] of given.pairs) {
      const runs = [];
      for (let i = 0; i < given.runs; i++) runs.push(await measure(latency, workers, slots));
      runs.sort((a, b) => a.seconds - b.seconds);
      const { seconds, reply, run, state } = runs[Math.floor(runs.length / 2)];
      const limit = Math.min(workers, slots);
      const ideal = limit / (latency / 1000);
      const throughput = given.jobs / seconds;
      const eventsMost = Math.max(...run.events('scan-pipeline-progress').map((p) => p.running));
      rows.push({
        latency, workers, slots, seconds, throughput, ratio: throughput / ideal,
        // With whole rounds of `limit` scans the best a run of this size can reach.
        roundBound: (given.jobs / Math.ceil(given.jobs / limit)) / limit,
        serviceMost: state.inFlightHighWater, eventsMost, limit,
        refused: state.refusals.concurrency_limit + state.refusals.rate_limit,
        p95: reply.ok.queueWaitP95Ms,
        servedMs: state.served.ms,
      });
    }
  }
} finally {
  await service.stop();
  scratch.remove();
}

const pad = (text, width) => String(text).padStart(width);
console.log(`collect_and_scan, ${given.jobs} stored jobs, ample balance` +
  (given.reviewed > 0 ? `, beside ${given.reviewed} older jobs with a saved Review each` : ''));
console.log(`fixed cost per job at 0 ms latency, one worker: ${fixedMs.toFixed(1)} ms (service and program; not in the ideal)`);
console.log('latency  workers  slots    time s  jobs/s   ideal  ratio  (whole rounds)  in flight: service events limit  refused  queue p95 ms');
for (const r of rows) {
  console.log(
    `${pad(r.latency, 5)} ms${pad(r.workers, 9)}${pad(r.slots, 7)}${pad(r.seconds.toFixed(2), 10)}${pad(r.throughput.toFixed(1), 8)}` +
    `${pad((r.throughput / r.ratio).toFixed(1), 8)}${pad(r.ratio.toFixed(3), 7)}${pad(`(${r.roundBound.toFixed(3)})`, 16)}` +
    `${pad(r.serviceMost, 20)}${pad(r.eventsMost, 7)}${pad(r.limit, 6)}${pad(r.refused, 9)}${pad(r.p95, 14)}`,
  );
}
for (const r of rows.filter((row) => row.workers === 1)) {
  const localMs = (r.seconds * 1000 - given.jobs * r.latency) / given.jobs;
  // One worker sends one request at a time, so the service's answering time is all on
  // the run's path: what it took beyond the latency is the stand-in's, not the program's.
  const serviceMs = (r.servedMs - given.jobs * r.latency) / given.jobs;
  console.log(`local time per job, one worker, ${r.latency} ms latency: ${localMs.toFixed(1)} ms ` +
    `(aim 10 ms or less), of which the stand-in service's own work ${serviceMs.toFixed(1)} ms and the program's ` +
    `${(localMs - serviceMs).toFixed(1)} ms, beside two durable commits in the same folder: ${floorMs.toFixed(1)} ms`);
}
for (const r of rows) {
  console.log(`${r.workers}x${r.slots} at ${r.latency} ms: ratio ${r.ratio.toFixed(3)}, ` +
    `to whole rounds ${(r.ratio / r.roundBound).toFixed(3)}`);
}
const over = rows.filter((r) => r.serviceMost > r.limit || r.eventsMost > r.limit || r.refused > 0);
console.log(over.length === 0 ? 'in flight never above the limit' : `ABOVE THE LIMIT in ${over.length} runs`);
