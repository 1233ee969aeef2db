// start_job_scan as the page reaches it, through qob_dispatch (one JSON command a line
// in, answers and events a line out), from a copy of the program laid out beside a
// stand-in helper (tests/collection/fakes/seek-node/node as its `qob-node`) that
// answers live search and job pages by URL, with real pacing and a real database,
// against the local scan service (scan-service/), whose request log and ledger show
// what the runs asked and spent.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { sanitizerEnv } from '../support/driver_env.mjs';

const dispatch = process.env.QOB_E2E_DISPATCH;
const fakeHelper = process.env.QOB_E2E_FAKE_HELPER;
const serviceScript = process.env.QOB_E2E_SCAN_SERVICE;
if (!dispatch || !fakeHelper || !serviceScript) {
  throw new Error('QOB_E2E_DISPATCH, QOB_E2E_FAKE_HELPER and QOB_E2E_SCAN_SERVICE must name the driver, the stand-in and the service');
}

const WWW = 'https://www.seek.com.au';
const CREDENTIAL = 'local-dev-credential';
const CONTROL_TOKEN = 'control-token-for-the-job-scan-tests';
const CONSENT_TEXT = 'Confirm the first-use AI data transfer disclosure before a Job Scan.';

let scratch;
let program;
let service;

// The local scan service on a free loopback port, with its control interface.
function startService() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [serviceScript, '--host', '127.0.0.1', '--port', '0'], {
      env: { PATH: process.env.PATH, QOB_SCAN_SERVICE_CONTROL_TOKEN: CONTROL_TOKEN },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.on('error', reject);
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      const end = out.indexOf('\n');
      if (end < 0) return;
      const url = out.slice(0, end).replace(/^QOB_API_URL=/, '');
      const origin = new URL(url).origin;
      const control = async (method, path, body) => {
        const response = await fetch(`${origin}/__control/${path}`, {
          method,
          headers: { 'X-QOB-Control-Token': CONTROL_TOKEN, 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        assert.equal(response.status, 200, `control ${path}`);
        return response.json();
      };
      resolve({ child, url, control });
    });
  });
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qob-job-scan-e2e-'));
  // The program finds its helper and the guard it runs under beside itself, as an
  // installed program does.
  const bin = join(scratch, 'bin');
  mkdirSync(join(bin, 'runtime', 'browser-helper'), { recursive: true });
  program = join(bin, 'qob_dispatch');
  copyFileSync(dispatch, program);
  copyFileSync(fakeHelper, join(bin, 'qob-node'));
  copyFileSync(join(dirname(dispatch), 'qob-helper-guard'), join(bin, 'qob-helper-guard'));
  for (const file of ['qob_dispatch', 'qob-node', 'qob-helper-guard']) chmodSync(join(bin, file), 0o755);
  service = await startService();
});

after(() => {
  service?.child.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
});

// One driver process. Commands are written as the test goes; `until` waits for an
// output record; `finish` closes the input and gives back the exit status, every
// record in order and standard error.
function startDriver(env) {
  const child = spawn(program, [], {
    cwd: scratch, // no .env of the source tree is picked up
    env: { PATH: process.env.PATH, HOME: scratch, ...sanitizerEnv(), ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const records = [];
  const waiting = [];
  let pending = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      if (line === '') continue;
      const record = JSON.parse(line);
      records.push(record);
      for (const waiter of [...waiting]) {
        if (waiter.test(record)) {
          waiting.splice(waiting.indexOf(waiter), 1);
          waiter.resolve(record);
        }
      }
    }
  });
  child.stderr.setEncoding('utf8').on('data', (chunk) => { err += chunk; });
  const closed = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, records, stderr: err }));
  });
  return {
    send(command) { child.stdin.write(`${JSON.stringify(command)}\n`); },
    until(test) {
      const found = records.find(test);
      if (found) return Promise.resolve(found);
      return new Promise((resolve) => waiting.push({ test, resolve }));
    },
    finish() {
      child.stdin.end();
      return closed;
    },
  };
}

async function drive(commands, env) {
  const driver = startDriver(env);
  for (const command of commands) driver.send(command);
  return driver.finish();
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

const counts = (successful, reused, skipped, failed, stopReason = null) => ({ successful, reused, skipped, failed, stopReason });

const profileCommands = [
  { id: 'profile', cmd: 'save_job_scan_profile',
    args: { input: { name: 'Analyst', cv: 'Duties of job analysis and reporting.', supplemental: '', language: 'en' } } },
  { id: 'select', cmd: 'select_job_scan_profile', args: { id: 1 } },
];
const scanArgs = (keyword, continuous = false) => ({
  credential: CREDENTIAL, keyword, location: '', continuous, expected: { evidenceId: 1, language: 'en' },
});

describe('start_job_scan', () => {
  it('scans every new listing page by page, then answers from the saved Reviews', async () => {
    await service.control('POST', 'reset', {});
    const log = join(scratch, 'paged-helper.log');
    const run = await drive([
      ...profileCommands,
      { id: 'noConsent', cmd: 'start_job_scan', args: scanArgs('paged') },
      { id: 'consent', cmd: 'give_ai_transfer_consent', args: {} },
      { id: 'blank', cmd: 'start_job_scan', args: scanArgs(' \t') },
      { id: 'first', cmd: 'start_job_scan', args: { ...scanArgs('paged'), expected: [1, 'en'] } },
      { id: 'again', cmd: 'start_job_scan', args: scanArgs('paged') },
      { id: 'stored', cmd: 'saved_jobs', args: {} },
      { id: 'cancel', cmd: 'cancel_collection', args: {} },
    ], {
      XDG_DATA_HOME: join(scratch, 'paged-data'), QOB_API_URL: service.url, QOB_FAKE_SEEK_LOG: log,
      QOB_SCAN_DIAGNOSTICS: '1',
    });
    assert.equal(run.status, 0, run.stderr);

    assert.equal(answerOf(run.records, 'noConsent').err, CONSENT_TEXT);
    assert.equal(answerOf(run.records, 'blank').err, 'keyword: Enter a keyword.');

    // Page 1: a job stored and scanned, a page without a title, a job without an
    // external id; page 2 shows only the first again and ends the run.
    const first = answerOf(run.records, 'first').ok;
    assert.deepEqual(first, counts(2, 0, 1, 0, 'jd_exhausted'));
    const firstEvents = eventsBefore(run.records, 'first');
    assert.ok(firstEvents.every((record) => record.event === 'job-scan-progress'));
    assert.deepEqual(firstEvents.map((record) => record.payload),
      [counts(1, 0, 0, 0), counts(1, 0, 1, 0), counts(2, 0, 1, 0), first]);

    // The same search again: both jobs are found stored and their Reviews reused.
    const again = answerOf(run.records, 'again').ok;
    assert.deepEqual(again, counts(0, 2, 1, 0, 'jd_exhausted'));
    assert.deepEqual(eventsBefore(run.records, 'again').map((record) => record.payload),
      [counts(0, 1, 0, 0), counts(0, 1, 1, 0), counts(0, 2, 1, 0), again]);

    const stored = answerOf(run.records, 'stored').ok.jobs.map((job) => job.canonicalUrl).sort();
    assert.deepEqual(stored, [`${WWW}/job/10101`, `${WWW}/job/60103`]);
    assert.equal(answerOf(run.records, 'cancel').err, 'QOB has no active collection to cancel.');

    // Each run asks page 1 and page 2; a stored job costs no job-board request.
    const search = (page) => `live-search https://au.seek.com/jobs?keywords=paged&page=${page}`;
    assert.deepEqual(readFileSync(log, 'utf8').trim().split('\n'), [
      search(1), `live-detail ${WWW}/job/10101`, `live-detail ${WWW}/job/40102`, `live-detail ${WWW}/job/60103`,
      search(2), search(1), `live-detail ${WWW}/job/40102`, search(2),
    ]);

    // A balance request per page and before each fresh Job Scan, none before a reused
    // one; two scans charged, once each.
    const { requests } = await service.control('GET', 'requests');
    const asked = requests.map((request) => `${request.method} ${request.path.replace(/^\/api\//, '')}`)
      .filter((request) => /^(GET v1\/quota|POST v1\/scans|GET v1\/analysis)$/.test(request));
    assert.deepEqual(asked, [
      'GET v1/quota', 'GET v1/quota', 'POST v1/scans', 'GET v1/quota', 'POST v1/scans', 'GET v1/quota',
      'GET v1/quota', 'GET v1/analysis', 'GET v1/analysis', 'GET v1/quota',
    ]);
    const { balance } = await service.control('GET', 'ledger');
    assert.deepEqual(balance, { remaining: 98, reserved: 0 });

    const timing = run.stderr.split('\n').filter((line) => line.startsWith('qob_scan_timing local_persistence_ms='));
    assert.equal(timing.length, 2, run.stderr);
  });

  it('ends "stopped" when cancelled while it runs, its last event equal to its reply', async () => {
    await service.control('POST', 'reset', {});
    const driver = startDriver({ XDG_DATA_HOME: join(scratch, 'stop-data'), QOB_API_URL: service.url });
    for (const command of profileCommands) driver.send(command);
    driver.send({ id: 'consent', cmd: 'give_ai_transfer_consent', args: {} });
    driver.send({ id: 'scan', cmd: 'start_job_scan', args: scanArgs('analyst', true), wait: false });
    await driver.until((record) => record.event === 'job-scan-progress');
    driver.send({ id: 'cancel', cmd: 'cancel_collection', args: {} });
    await driver.until((record) => record.id === 'scan');
    const run = await driver.finish();
    assert.equal(run.status, 0, run.stderr);

    assert.equal(answerOf(run.records, 'cancel').ok, null);
    const reply = answerOf(run.records, 'scan').ok;
    assert.equal(reply.stopReason, 'stopped');
    // The Job Scan under way when the cancel came finishes and counts.
    assert.ok(reply.successful === 1 || reply.successful === 2, JSON.stringify(reply));
    assert.deepEqual([reply.reused, reply.skipped, reply.failed], [0, 0, 0]);
    const events = run.records.filter((record) => record.event === 'job-scan-progress');
    assert.deepEqual(events.at(-1).payload, reply);
    assert.ok(events.slice(0, -1).every((record) => record.payload.stopReason === null));
  });
});
