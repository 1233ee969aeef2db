#!/usr/bin/env node
// collect_and_scan over 50 stored jobs through the command driver against the local
// scan service, for each (workers, service slots) pair and service latency. Prints the
// throughput as a ratio to the ideal min(workers, slots) / latency, and the most scans
// in flight at the service and in the progress events beside the limit.
//
// Beside them, the floor of the same work (bench/collect_and_scan_floor.cpp: a job's
// five store connections opened as the store opens them and its two durable commits,
// in the same folder, with the same latency and min(workers, slots) threads), and
// the ratios: with one worker, the local time of a job (the run's time less its jobs'
// latency, per job), split into the stand-in service's own work beyond its latency (as
// it reports the time it took to answer) and the program's, the program's against the
// floor's (aim 1.3x or less); with more, the run's time against the floor's (aim 1.5x
// or less at 16 workers and 16 slots); and the CPU time a job takes in the driver (every
// thread) and in the floor.
//
// Run through scripts/bench-collect-and-scan.sh, which builds what it needs.
//   node bench/collect_and_scan_bench.mjs [--jobs N] [--latencies 100,300] [--pairs 1x4,3x4,8x4,16x16] [--runs N]
//                                         [--stored-reviews N]
// With --runs N each configuration runs N times, alternating with the floor, and the
// medians are shown with the spread of the runs. With --stored-reviews N the store
// (and the floor's) also holds N older jobs with a saved Review each, as a store in
// long use does.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { CREDENTIAL, Driver, scratchFolder, seedStore, startService } from '../tests/pipeline_e2e/harness.mjs';

const floorProgram = process.env.QOB_BENCH_FLOOR;
if (!floorProgram) throw new Error('QOB_BENCH_FLOOR must name qob_collect_and_scan_floor');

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
// Milliseconds of CPU that process `pid` has used so far, all its threads, user and
// system (/proc/PID/stat counts clock ticks).
const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

// One run of collect_and_scan over fresh stored jobs: its time, the driver's CPU time
// for it, and what the service saw.
let folder = 0;
async function measure(latency, workers, slots) {
  const dataHome = `${scratch.dir}/data-${++folder}`;
  const store = seedStore(dataHome, given.jobs, { reviewed: given.reviewed });
  await service.ctl.reset();
  // Enforced, so a run that exceeds the slots it was told shows up as refusals.
  await service.ctl.config({ concurrency: slots, processingMs: latency, enforceLimits: true });
  const run = new Driver({ dataHome, apiUrl: service.url, concurrency: workers, cwd: scratch.dir });
  await run.run('warm', 'ai_transfer_consent', {});
  const cpuBefore = cpuMs(run.pid);
  const started = Date.now();
  const reply = await run.run('bench', 'collect_and_scan',
    { credential: CREDENTIAL, maxCredits: 50, urls: store.urls, evidenceId: store.evidenceId, language: store.language },
    600_000);
  const seconds = (reply.at - started) / 1000;
  const cpu = cpuMs(run.pid) - cpuBefore;
  await run.close();
  if (!('ok' in reply) || reply.ok.completed !== given.jobs) throw new Error(`the run did not scan every job: ${JSON.stringify(reply)}`);
  return { seconds, cpu, reply, run, state: await service.ctl.state() };
}

// One run of the floor in a fresh folder beside the program's: {seconds, localMsPerJob, cpuMsPerJob}.
function measureFloor(latency, threads) {
  const args = [`${scratch.dir}/floor-${++folder}`, '--jobs', given.jobs, '--threads', threads, '--latency-ms', latency,
    '--stored-reviews', given.reviewed];
  return JSON.parse(execFileSync(floorProgram, args.map(String), { encoding: 'utf8' }));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// "median [least-most]" of `values`, each shown with `digits` decimals.
const spread = (values, digits) => {
  const shown = (v) => v.toFixed(digits);
  return values.length === 1 ? shown(values[0])
    : `${shown(median(values))} [${shown(Math.min(...values))}-${shown(Math.max(...values))}]`;
};

const rows = [];
let fixedMs;
try {
  // What a job costs beside the latency: the service's own work and the program's
  // (store, requests), one at a time with no latency at all.
  fixedMs = ((await measure(0, 1, 1)).seconds * 1000) / given.jobs;
  for (const latency of given.latencies) {
    for (const [workers, slots] of given.pairs) {
      const limit = Math.min(workers, slots);
      const runs = [];
      const floors = [];
      // Alternated, so that a busier moment of a shared machine falls on both sides.
      for (let i = 0; i < given.runs; i++) {
        runs.push(await measure(latency, workers, slots));
        floors.push(measureFloor(latency, limit));
      }
      const medianRun = [...runs].sort((a, b) => a.seconds - b.seconds)[Math.floor(runs.length / 2)];
      const { seconds, reply } = medianRun;
      const ideal = limit / (latency / 1000);
      const throughput = given.jobs / seconds;
      const eventsMost = Math.max(...runs.flatMap((r) => r.run.events('scan-pipeline-progress').map((p) => p.running)));
      // Per run with one worker: its local time per job, and the stand-in service's
      // part of it. One worker sends one request at a time, so the service's answering
      // time is all on the run's path: what it took beyond the latency is the
      // stand-in's, not the program's.
      const localMs = runs.map((r) => (r.seconds * 1000 - given.jobs * latency) / given.jobs);
      const serviceMs = runs.map((r) => (r.state.served.ms - given.jobs * latency) / given.jobs);
      rows.push({
        latency, workers, slots, seconds, throughput, ratio: throughput / ideal,
        // With whole rounds of `limit` scans the best a run of this size can reach.
        roundBound: (given.jobs / Math.ceil(given.jobs / limit)) / limit,
        serviceMost: Math.max(...runs.map((r) => r.state.inFlightHighWater)), eventsMost, limit,
        refused: runs.reduce((sum, r) => sum + r.state.refusals.concurrency_limit + r.state.refusals.rate_limit, 0),
        p95: reply.ok.queueWaitP95Ms,
        allSeconds: runs.map((r) => r.seconds),
        floorSeconds: floors.map((f) => f.seconds),
        localMs, serviceMs,
        programMs: localMs.map((local, i) => local - serviceMs[i]),
        floorLocalMs: floors.map((f) => f.localMsPerJob),
        cpuMs: runs.map((r) => r.cpu / given.jobs),
        floorCpuMs: floors.map((f) => f.cpuMsPerJob),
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
console.log(`floor: ${given.jobs} jobs, each 5 store connections opened as the store opens them and 2 durable commits, ` +
  `in the same folder, min(workers, slots) threads, the same latency; ${given.runs === 1 ? 'one run' :
    `medians of ${given.runs} runs alternated with the program's, [least-most]`}`);
for (const r of rows) {
  console.log(`CPU per job, ${r.workers}x${r.slots} at ${r.latency} ms: the driver ${spread(r.cpuMs, 1)} ms (every ` +
    `thread), the floor ${spread(r.floorCpuMs, 1)} ms`);
}
for (const r of rows.filter((row) => row.limit === 1)) {
  const ratio = median(r.programMs) / median(r.floorLocalMs);
  console.log(`local time per job, one worker, ${r.latency} ms latency: ${spread(r.localMs, 1)} ms, of which the ` +
    `stand-in service's own work ${spread(r.serviceMs, 1)} ms and the program's ${spread(r.programMs, 1)} ms; ` +
    `the floor's ${spread(r.floorLocalMs, 1)} ms; program to floor ${ratio.toFixed(2)}x (aim 1.3x or less)`);
}
for (const r of rows.filter((row) => row.limit > 1)) {
  const ratio = median(r.allSeconds) / median(r.floorSeconds);
  const aim = r.workers === 16 && r.slots === 16 ? ' (aim 1.5x or less)' : '';
  console.log(`${r.workers}x${r.slots} at ${r.latency} ms: run ${spread(r.allSeconds, 3)} s, the floor's with ` +
    `${r.limit} threads ${spread(r.floorSeconds, 3)} s; run to floor ${ratio.toFixed(2)}x${aim}`);
}
for (const r of rows) {
  console.log(`${r.workers}x${r.slots} at ${r.latency} ms: ratio ${r.ratio.toFixed(3)}, ` +
    `to whole rounds ${(r.ratio / r.roundBound).toFixed(3)}`);
}
const over = rows.filter((r) => r.serviceMost > r.limit || r.eventsMost > r.limit || r.refused > 0);
console.log(over.length === 0 ? 'in flight never above the limit' : `ABOVE THE LIMIT in ${over.length} runs`);
