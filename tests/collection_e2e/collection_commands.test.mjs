// The collection commands as the page reaches them, through qob_dispatch (one JSON
// command a line in, answers and events a line out):
// - fixture_detail, fixture_search, save_fixture_job and collect_fixture_run against
//   the browser helper's own fixture pages, with the helper runtime the build lays out
//   beside the program;
// - collect_seek_jobs from a copy of the program laid out beside a stand-in helper
//   (tests/collection/fakes/seek-node/node as its `qob-node`) that answers live job
//   pages by URL, with real pacing, a real database and the timing lines, and the end
//   of its helper run when the driver is sent SIGTERM, with and without pidfds.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { sanitizerEnv } from '../support/driver_env.mjs';

const dispatch = process.env.QOB_E2E_DISPATCH;
const fakeHelper = process.env.QOB_E2E_FAKE_HELPER;
// Runs a program where the system refuses pidfds (tests/without_pidfds).
const withoutPidfds = process.env.QOB_E2E_WITHOUT_PIDFDS;
if (!dispatch || !fakeHelper || !withoutPidfds) {
  throw new Error('QOB_E2E_DISPATCH, QOB_E2E_FAKE_HELPER and QOB_E2E_WITHOUT_PIDFDS must name the driver, the stand-in and the filter');
}

const WWW = 'https://www.seek.com.au';
const BARE = 'https://seek.com.au';

let scratch;
before(() => {
  scratch = mkdtempSync(join(tmpdir(), 'qob-collection-e2e-'));
});
after(() => rmSync(scratch, { recursive: true, force: true }));

// Runs the driver over `commands` (each answered before the next is read) and
// gives back its exit status, its output records in order, and its standard error.
function drive(program, commands, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], {
      cwd: scratch, // no .env of the source tree is picked up
      env: { PATH: process.env.PATH, HOME: scratch, ...sanitizerEnv(), ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { out += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('close', (status) => {
      const records = out.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
      resolve({ status, records, stderr: err });
    });
    child.stdin.end(commands.map((command) => JSON.stringify(command)).join('\n') + '\n');
  });
}

function answerOf(records, id) {
  const found = records.filter((record) => record.id === id);
  assert.equal(found.length, 1, `one answer for ${id}`);
  return found[0];
}

// The events that came before the answer `id` and after the previous answer.
function eventsBefore(records, id) {
  const end = records.findIndex((record) => record.id === id);
  let start = end - 1;
  while (start >= 0 && !('id' in records[start])) start -= 1;
  return records.slice(start + 1, end);
}

function failure(answer) {
  assert.ok('err' in answer, JSON.stringify(answer));
  return answer.err.startsWith('{') ? JSON.parse(answer.err) : { message: answer.err, diagnostics: null };
}

const packagedRuntime = existsSync(join(dirname(dispatch), 'qob-node'))
  && existsSync(join(dirname(dispatch), 'runtime', 'browser-helper', 'index.mjs'));

describe('fixture_detail', { skip: !packagedRuntime && 'the packaged helper runtime is not laid out beside qob_dispatch' }, () => {
  it('reads the helper\'s own fixture pages into replies and failure texts', async () => {
    const names = ['complete', 'missingTitle', 'descriptionAtLimit', 'descriptionTooLarge', 'accessChallenge',
      'unsupported', 'navigationTimeout', 'noSuchPage'];
    const run = await drive(dispatch,
      names.map((scenario) => ({ id: scenario, cmd: 'fixture_detail', args: { scenario } })),
      { XDG_DATA_HOME: join(scratch, 'fixture-data') });
    assert.equal(run.status, 0, run.stderr);

    const complete = answerOf(run.records, 'complete').ok;
    assert.equal(complete.outcome.kind, 'complete');
    assert.equal(complete.outcome.job.source, 'seek');
    assert.equal(complete.outcome.job.canonicalUrl, `${WWW}/job/81234567`);
    assert.equal(complete.outcome.job.externalId, '81234567');
    assert.equal(complete.diagnostics.engine, 'fixture');

    assert.deepEqual(answerOf(run.records, 'missingTitle').ok.outcome, { kind: 'incomplete', reason: 'missingTitle' });
    const atLimit = answerOf(run.records, 'descriptionAtLimit').ok.outcome;
    assert.equal(atLimit.kind, 'complete');
    assert.equal(Buffer.byteLength(atLimit.job.description), 262_144);
    assert.deepEqual(answerOf(run.records, 'descriptionTooLarge').ok.outcome,
      { kind: 'incomplete', reason: 'descriptionTooLarge' });
    const challenged = answerOf(run.records, 'accessChallenge').ok;
    assert.deepEqual(challenged.outcome, { kind: 'accessChallenge' });
    assert.equal(challenged.diagnostics.status, 403);

    const layout = failure(answerOf(run.records, 'unsupported'));
    assert.equal(layout.message, 'SEEK detail selector mismatch.');
    assert.equal(layout.diagnostics.requestedUrl, `${WWW}/job/81234570`);
    const timeout = failure(answerOf(run.records, 'navigationTimeout'));
    assert.equal(timeout.message, 'Browser navigation timed out after 15 seconds. Retry the collection.');
    assert.equal(failure(answerOf(run.records, 'noSuchPage')).message,
      'The local browser helper failed. Check browser readiness and try again.');
    // Fixture pages never take the collection slot nor emit progress.
    assert.equal(run.records.filter((record) => 'event' in record).length, 0);
  });
});

describe('fixture collection', { skip: !packagedRuntime && 'the packaged helper runtime is not laid out beside qob_dispatch' }, () => {
  it('runs every scenario on one store, saves a fixture job once and reads a fixture search', async () => {
    const scenarios = ['limit', 'exhausted', 'duplicate', 'partialFailure', 'accessChallenge', 'authenticationRequired'];
    const run = await drive(dispatch, [
      { id: 'save', cmd: 'save_fixture_job', args: { scenario: 'complete' } },
      { id: 'saveAgain', cmd: 'save_fixture_job', args: { scenario: 'complete' } },
      { id: 'notSaved', cmd: 'save_fixture_job', args: { scenario: 'missingDescription' } },
      ...scenarios.map((scenario) => ({ id: scenario, cmd: 'collect_fixture_run', args: { scenario, limit: 50 } })),
      { id: 'cards', cmd: 'fixture_search', args: { scenario: 'cards' } },
      { id: 'stored', cmd: 'saved_jobs', args: {} },
      { id: 'cancel', cmd: 'cancel_collection', args: {} },
    ], { XDG_DATA_HOME: join(scratch, 'fixture-run-data') });
    assert.equal(run.status, 0, run.stderr);

    const saved = answerOf(run.records, 'save').ok;
    assert.equal(saved.kind, 'saved');
    assert.equal(saved.job.canonicalUrl, `${WWW}/job/81234567`);
    assert.equal(answerOf(run.records, 'saveAgain').err, 'QOB could not save this job to local storage. No job was saved.');
    assert.deepEqual(answerOf(run.records, 'notSaved').ok,
      { kind: 'notSaved', outcome: { kind: 'incomplete', reason: 'missingDescription' } });

    // [summary without requestedLimit and discovered, number of progress events]; the
    // job of the "complete" page is stored before the first run, "optional" by it.
    const expected = {
      limit: [{ inspected: 3, saved: 1, duplicate: 1, incomplete: 1, failed: 0, termination: 'exhausted',
        diagnostics: ['incomplete'] }, 11],
      exhausted: [{ inspected: 3, saved: 0, duplicate: 2, incomplete: 1, failed: 0, termination: 'exhausted',
        diagnostics: ['incomplete'] }, 11],
      duplicate: [{ inspected: 3, saved: 0, duplicate: 3, incomplete: 0, failed: 0, termination: 'exhausted',
        diagnostics: [] }, 12],
      // The unreadable layout's text, wrapped with the helper's real diagnostics, names no known kind.
      partialFailure: [{ inspected: 4, saved: 0, duplicate: 2, incomplete: 1, failed: 1, termination: 'exhausted',
        diagnostics: ['helperProcessFailure', 'incomplete'] }, 13],
      accessChallenge: [{ inspected: 2, saved: 0, duplicate: 1, incomplete: 0, failed: 0,
        termination: 'accessChallenge', diagnostics: ['accessChallenge'] }, 7],
      authenticationRequired: [{ inspected: 2, saved: 0, duplicate: 1, incomplete: 0, failed: 0,
        termination: 'authenticationRequired', diagnostics: ['authenticationRequired'] }, 7],
    };
    for (const scenario of scenarios) {
      const [summary, eventCount] = expected[scenario];
      const discovered = scenario === 'partialFailure' ? 4 : 3;
      const reply = answerOf(run.records, scenario).ok;
      assert.deepEqual(Object.keys(reply), ['requestedLimit', 'discovered', 'inspected', 'saved', 'duplicate',
        'incomplete', 'failed', 'termination', 'diagnostics']);
      assert.deepEqual(reply, { requestedLimit: 50, discovered, ...summary }, scenario);
      const events = eventsBefore(run.records, scenario);
      assert.equal(events.length, eventCount, scenario);
      assert.ok(events.every((record) => record.event === 'collection-progress'), scenario);
      assert.deepEqual(events.at(-1).payload, {
        phase: 'completed', candidateState: null, candidateIdentity: null, candidateTitle: null,
        discovered, inspected: summary.inspected, saved: summary.saved, duplicate: summary.duplicate,
        incomplete: summary.incomplete, failed: summary.failed,
      }, scenario);
    }
    const limitEvents = eventsBefore(run.records, 'limit');
    assert.deepEqual(limitEvents[6].payload, {
      phase: 'persisting', candidateState: 'pending', candidateIdentity: 'fixture-2',
      candidateTitle: 'Warehouse Team Member', discovered: 3, inspected: 2, saved: 0, duplicate: 1, incomplete: 0,
      failed: 0,
    });

    const cards = answerOf(run.records, 'cards').ok;
    assert.equal(cards.outcome.kind, 'searchCards');
    assert.ok(cards.outcome.cards.length > 0);
    assert.equal(cards.diagnostics.engine, 'fixture');

    const stored = answerOf(run.records, 'stored').ok.jobs.map((job) => job.canonicalUrl).sort();
    assert.deepEqual(stored, [`${WWW}/job/81234567`, `${WWW}/job/81234568`]);
    assert.equal(answerOf(run.records, 'cancel').err, 'QOB has no active collection to cancel.');
  });
});

describe('browser_readiness', { skip: !packagedRuntime && 'the packaged helper runtime is not laid out beside qob_dispatch' }, () => {
  it('finds the packaged Node.js 24, the helper dependency and Chromium', async () => {
    // Debian's Chromium is what the set-up command installs; without it the answer is "missing".
    const chromium = existsSync('/usr/bin/chromium');
    const run = await drive(dispatch, [{ id: 'ready', cmd: 'browser_readiness', args: {} }],
      { XDG_DATA_HOME: join(scratch, 'readiness-data') });
    assert.equal(run.status, 0, run.stderr);
    const { node, helper, chromium: browser } = answerOf(run.records, 'ready').ok;
    assert.equal(node.status, 'ready', JSON.stringify(node));
    assert.match(node.version, /^24\./);
    assert.equal(node.message, 'Node.js 24 LTS is ready.');
    assert.equal(helper.status, 'ready', JSON.stringify(helper));
    assert.equal(helper.message, 'Browser helper dependency is ready.');
    assert.deepEqual(browser, chromium
      ? { status: 'ready', version: null, message: 'Chromium executable is installed. Startup is checked when collecting.' }
      : { status: 'missing', version: null, message: 'Chromium is missing. Run bun run browser:install.' });
  });
});

// Ended: gone from /proc, or only waiting for its parent to collect it.
function hasEnded(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return ['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2)[0]);
  } catch {
    return true;
  }
}

describe('collect_seek_jobs', () => {
  let program;
  let log;
  before(() => {
    // The program finds its helper and the guard it runs under beside itself, as an
    // installed program does.
    const bin = join(scratch, 'bin');
    mkdirSync(join(bin, 'runtime', 'browser-helper'), { recursive: true });
    program = join(bin, 'qob_dispatch');
    copyFileSync(dispatch, program);
    copyFileSync(fakeHelper, join(bin, 'qob-node'));
    copyFileSync(join(dirname(dispatch), 'qob-helper-guard'), join(bin, 'qob-helper-guard'));
    for (const file of ['qob_dispatch', 'qob-node', 'qob-helper-guard']) chmodSync(join(bin, file), 0o755);
    log = join(scratch, 'helper.log');
  });

  it('collects, stores, stops at an access challenge and reuses stored jobs', async () => {
    const first = [`${WWW}/job/1401`, `${BARE}/job/4402`, `${WWW}/job/9403`, `${WWW}/job/5404`, `${WWW}/job/1401`,
      `${WWW}/job/2405`, `${WWW}/job/1406`];
    const times = join(scratch, 'helper-times.log');
    const sent = Date.now();
    const run = await drive(program, [
      { id: 'first', cmd: 'collect_seek_jobs', args: { urls: first } },
      { id: 'stored', cmd: 'saved_jobs', args: {} },
      { id: 'again', cmd: 'collect_seek_jobs', args: { urls: [`${WWW}/job/1401`, `${WWW}/job/1406`] } },
      { id: 'cancel', cmd: 'cancel_collection', args: {} },
    ], { XDG_DATA_HOME: join(scratch, 'collect-data'), QOB_FAKE_SEEK_LOG: log, QOB_FAKE_SEEK_TIMES: times,
      QOB_SCAN_DIAGNOSTICS: '1' });
    assert.equal(run.status, 0, run.stderr);

    const items = answerOf(run.records, 'first').ok;
    assert.deepEqual(items.map((item) => item.url), first.slice(0, 4).concat(first[5]));
    assert.equal(items[0].outcome.kind, 'saved');
    assert.equal(items[0].outcome.job.canonicalUrl, `${WWW}/job/1401`);
    assert.equal(items[0].diagnostics.requestedUrl, `${WWW}/job/1401`);
    assert.deepEqual(items[1].outcome, { kind: 'notSaved', outcome: { kind: 'incomplete', reason: 'missingTitle' } });
    assert.deepEqual([items[2].outcome, items[2].error, items[2].diagnostics], [null, 'Source protocol invalid.', null]);
    const timedOut = JSON.parse(items[3].error);
    assert.equal(timedOut.message, 'Browser navigation timed out after 15 seconds. Retry the collection.');
    assert.equal(timedOut.diagnostics.requestedUrl, `${WWW}/job/5404`);
    assert.equal(items[3].diagnostics, null);
    assert.deepEqual(items[4].outcome, { kind: 'notSaved', outcome: { kind: 'accessChallenge' } });

    const progress = eventsBefore(run.records, 'first');
    assert.deepEqual(progress.map((record) => record.event), Array(5).fill('seek-collection-progress'));
    assert.deepEqual(progress.map((record) => record.payload), items);

    const stored = answerOf(run.records, 'stored').ok.jobs;
    assert.deepEqual(stored.map((job) => job.canonicalUrl), [`${WWW}/job/1401`]);

    const again = answerOf(run.records, 'again').ok;
    assert.deepEqual(again[0].outcome.job, stored[0]);
    assert.equal(again[0].diagnostics, null);
    assert.equal(again[1].outcome.job.canonicalUrl, `${WWW}/job/1406`);
    assert.equal(answerOf(run.records, 'cancel').err, 'QOB has no active collection to cancel.');

    // One helper run per URL that was not stored, in order; none for the repeat, for
    // the URLs after the challenge, or for the reused job.
    const runs = readFileSync(log, 'utf8').trim().split('\n');
    assert.deepEqual(runs, [...first.slice(0, 4), first[5], `${WWW}/job/1406`].map((url) => `live-detail ${url}`));
    const timing = run.stderr.split('\n').filter((line) => line.startsWith('qob_scan_timing '));
    assert.equal(timing.length, 7, run.stderr);
    for (const line of timing) assert.match(line, /^qob_scan_timing source_collection_including_pacing_ms=\d+$/);

    // Live requests start at least 2 s apart. The program marks a start just before it
    // starts the helper, after the helper before has ended: so each helper starts at
    // least 2 s after the one before the previous ended (the first two after the
    // commands were sent), however long each helper took to start.
    const spans = readFileSync(times, 'utf8').trim().split('\n').map((line) => line.split(' ').map(Number));
    assert.equal(spans.length, runs.length);
    spans.forEach(([start], i) => {
      if (i === 0) return;
      const before = i === 1 ? sent : spans[i - 2][1];
      assert.ok(start - before >= 2_000, `helper ${i} started ${start - before} ms after ${before}`);
    });
  });
  // The driver ends by SIGTERM's default action, at once; the guard's parent-death
  // signal then has it end everything below it, with or without pidfds.
  for (const [how, wrap] of [['', []], [' where the system refuses pidfds', [withoutPidfds]]]) {
    it(`ends the helper run's guard, the helper and its child within a second of a SIGTERM${how}`, async () => {
      const pids = join(scratch, `pids${wrap.length}`);
      const [command, ...args] = [...wrap, program];
      const driver = spawn(command, args, {
        cwd: scratch,
        env: { PATH: process.env.PATH, HOME: scratch, ...sanitizerEnv(), XDG_DATA_HOME: join(scratch, `end-data${wrap.length}`),
          QOB_FAKE_SEEK_PIDS: pids },
        stdio: ['pipe', 'ignore', 'pipe'],
      });
      let stderr = '';
      driver.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
      const ended = new Promise((resolve) => driver.on('exit', resolve));
      driver.stdin.write(`${JSON.stringify({ id: 1, cmd: 'collect_seek_jobs', args: { urls: [`${WWW}/job/8101`] } })}\n`);
      for (let i = 0; i < 1000 && !existsSync(pids); i++) await sleep(10);
      assert.ok(existsSync(pids), `the helper did not start: ${stderr}`);
      const tree = readFileSync(pids, 'utf8').trim().split(' ').map(Number);
      assert.equal(tree.length, 3);
      assert.ok(tree.every((pid) => pid > 0 && !hasEnded(pid)), `${tree}`);

      const signalled = Date.now();
      driver.kill('SIGTERM');
      await ended;
      while (Date.now() - signalled < 1000 && !tree.every(hasEnded)) await sleep(5);
      const left = tree.filter((pid) => !hasEnded(pid));
      assert.deepEqual(left, [], `guard, helper and child ${tree}: still running ${Date.now() - signalled} ms after the SIGTERM`);
    });
  }
});
