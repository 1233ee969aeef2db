// Job Scans, saved Reviews and the recovery of pending scans as the page reaches
// them: qob_dispatch drives the real dispatcher, our local scan service answers (its
// faults, request log and ledger through its control interface), and the jobs are
// collected by collect_seek_jobs from a stand-in helper, as in the collection tests.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, mkdirSync, mkdtempSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { sanitizerEnv } from '../support/driver_env.mjs';

const dispatch = process.env.QOB_E2E_DISPATCH;
const fakeHelper = process.env.QOB_E2E_FAKE_HELPER;
const serviceScript = process.env.QOB_E2E_SCAN_SERVICE;
if (!dispatch || !fakeHelper || !serviceScript) {
  throw new Error('QOB_E2E_DISPATCH, QOB_E2E_FAKE_HELPER and QOB_E2E_SCAN_SERVICE must be set');
}

const CREDENTIAL = 'e2e-credential-0123';
const CONTROL_TOKEN = 'e2e-control-token-0123456789';
const WWW = 'https://www.seek.com.au';
const BUSY_SLOT = 'QOB is already collecting jobs. Wait for the current run to finish.';
const CONSENT = 'Confirm the first-use AI data transfer disclosure before a Job Scan.';
const CHANGED = 'Saved comparison changed or its analysis settings are unknown. Review the saved result and explicitly choose Scan again.';
const KEY = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let scratch;
let service;
let serviceUrl;
let template; // a data folder with three collected jobs and one selected Profile

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the scan service ----

function startService() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [serviceScript, '--host', '127.0.0.1', '--port', '0'], {
      env: { PATH: process.env.PATH, QOB_SCAN_SERVICE_CREDENTIAL: CREDENTIAL, QOB_SCAN_SERVICE_CONTROL_TOKEN: CONTROL_TOKEN },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      const m = /^QOB_API_URL=(\S+)\n/.exec(out);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('error', reject);
    child.on('exit', (status) => reject(new Error(`the scan service ended with ${status}`)));
  });
}

async function control(method, path, body) {
  const response = await fetch(new URL(`/__control/${path}`, serviceUrl), {
    method,
    headers: { 'X-QOB-Control-Token': CONTROL_TOKEN, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `control ${method} ${path}`);
  return response.json();
}

const faults = (list) => control('POST', 'faults', list);
const requests = async () => (await control('GET', 'requests')).requests;
const clearRequests = () => control('DELETE', 'requests');
const header = (request, name) => request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
const described = (request) => `${request.method} ${request.path}`;
const scanPath = (key) => `/api/v1/scans/${key}`;

async function until(what, condition) {
  for (let i = 0; i < 200; i += 1) {
    if (await condition()) return;
    await sleep(25);
  }
  throw new Error(`waited in vain for ${what}`);
}

const heldRequests = (path, count) => until(`${count} x ${path}`, async () =>
  (await requests()).filter((request) => described(request) === path).length >= count);

// ---- the command driver ----

// Drivers still running when a test ends (it failed half-way) are killed, so a
// failure is reported instead of waiting forever on a driver that waits for input.
const running = new Set();
afterEach(() => {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
});

// qob_dispatch with one command a line written as the test goes, so commands can
// overlap ("wait": false) and the test can look at the process in between.
class Driver {
  constructor(data, env = {}) {
    this.child = spawn(dispatch, [], {
      cwd: scratch,
      env: { PATH: process.env.PATH, HOME: scratch, XDG_DATA_HOME: data, QOB_API_URL: serviceUrl, ...sanitizerEnv(), ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.answers = new Map();
    this.waiting = new Map();
    this.stderr = '';
    let buffer = '';
    this.child.stdout.setEncoding('utf8').on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const record = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        if (!('id' in record)) continue;
        this.answers.set(record.id, record);
        this.waiting.get(record.id)?.(record);
      }
    });
    this.child.stderr.setEncoding('utf8').on('data', (chunk) => { this.stderr += chunk; });
    running.add(this.child);
    this.closed = new Promise((resolve) => this.child.on('close', resolve));
    this.next = 0;
  }

  // Sends a command and gives back a promise of its answer.
  send(cmd, args = {}, { wait = true } = {}) {
    const id = ++this.next;
    const answer = new Promise((resolve) => {
      if (this.answers.has(id)) resolve(this.answers.get(id));
      else this.waiting.set(id, resolve);
    });
    this.child.stdin.write(`${JSON.stringify({ id, cmd, args, wait })}\n`);
    return answer;
  }

  async ok(cmd, args) {
    const answer = await this.send(cmd, args);
    assert.ok('ok' in answer, `${cmd}: ${JSON.stringify(answer)}`);
    return answer.ok;
  }

  async err(cmd, args) {
    const answer = await this.send(cmd, args);
    assert.ok('err' in answer, `${cmd}: ${JSON.stringify(answer)}`);
    return answer.err;
  }

  // Links of the open descriptors that name the database file or its journals.
  storeDescriptors() {
    const fdDir = `/proc/${this.child.pid}/fd`;
    const found = [];
    for (const fd of readdirSync(fdDir)) {
      try {
        const target = readlinkSync(join(fdDir, fd));
        if (target.includes('qob.sqlite3')) found.push(target);
      } catch {
        // closed while we looked
      }
    }
    return found;
  }

  async close() {
    this.child.stdin.end();
    const status = await this.closed;
    running.delete(this.child);
    assert.equal(status, 0, this.stderr);
    return this.stderr;
  }
}

const scan = (jobId, extra = {}) => ({ credential: CREDENTIAL, jobId, scanAgain: false, evidenceId: 1, language: 'en', ...extra });
const recover = { credential: CREDENTIAL, evidenceId: 1 };

// A fresh copy of the template's data, and a service back at its start.
let copies = 0;
async function freshData() {
  await control('POST', 'reset', {});
  copies += 1;
  const data = join(scratch, `data-${copies}`);
  cpSync(template, data, { recursive: true });
  return data;
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qob-scan-e2e-'));
  ({ child: service, url: serviceUrl } = await startService());

  // The program finds its helper and the guard it runs under beside itself.
  const bin = join(scratch, 'bin');
  mkdirSync(bin);
  for (const [from, to] of [[dispatch, 'qob_dispatch'], [fakeHelper, 'qob-node'],
    [join(dirname(dispatch), 'qob-helper-guard'), 'qob-helper-guard']]) {
    copyFileSync(from, join(bin, to));
    chmodSync(join(bin, to), 0o755);
  }
  template = join(scratch, 'template');
  const collector = spawn(join(bin, 'qob_dispatch'), [], {
    cwd: scratch,
    env: { PATH: process.env.PATH, HOME: scratch, XDG_DATA_HOME: template, ...sanitizerEnv() },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  collector.stdout.setEncoding('utf8').on('data', (chunk) => { out += chunk; });
  const closed = new Promise((resolve) => collector.on('close', resolve));
  collector.stdin.end([
    { id: 'jobs', cmd: 'collect_seek_jobs', args: { urls: [1401, 1402, 1403].map((n) => `${WWW}/job/${n}`) } },
    { id: 'profile', cmd: 'save_job_scan_profile', args: { input: ['Analyst', 'Handled the duties of a job well.', '', 'en'] } },
    { id: 'select', cmd: 'select_job_scan_profile', args: { id: 1 } },
  ].map((line) => JSON.stringify(line)).join('\n') + '\n');
  assert.equal(await closed, 0);
  const answers = out.trim().split('\n').map((line) => JSON.parse(line)).filter((record) => 'id' in record);
  const jobs = answers.find((record) => record.id === 'jobs').ok;
  assert.deepEqual(jobs.map((item) => item.outcome.job.id), [1, 2, 3]);
  assert.equal(answers.find((record) => record.id === 'profile').ok.evidenceId, 1);
});

after(async () => {
  service?.kill();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe('scan_saved_job', () => {
  it('needs consent and a stored job, scans once, then reuses the Review while it is valid', async () => {
    const driver = new Driver(await freshData(), { QOB_SCAN_DIAGNOSTICS: '1' });
    assert.equal(await driver.err('scan_saved_job', scan(1)), CONSENT);
    await driver.ok('give_ai_transfer_consent');
    assert.equal(await driver.err('scan_saved_job', scan(99)), 'QOB could not read the saved job. Restart QOB and try again.');
    assert.deepEqual(await driver.ok('pending_job_scans'), []);
    assert.deepEqual(await requests(), [], 'nothing was sent');

    const scanned = await driver.ok('scan_saved_job', scan(1));
    assert.deepEqual(Object.keys(scanned), ['review', 'reused']);
    assert.equal(scanned.reused, false);
    assert.equal(scanned.review.jobId, 1);
    assert.equal(scanned.review.evidenceId, 1);
    assert.equal(scanned.review.language, 'en');
    assert.match(scanned.review.jdHash, /^v1:[0-9a-f]{64}$/);
    const sent = await requests();
    assert.deepEqual(sent.map(described), ['POST /api/v1/scans'], 'no settings without a saved Review');
    assert.match(header(sent[0], 'Idempotency-Key'), KEY);

    await clearRequests();
    const reused = await driver.ok('scan_saved_job', scan(1));
    assert.equal(reused.reused, true);
    assert.equal(reused.review.id, scanned.review.id);
    assert.equal(reused.review.reusable, true);
    assert.deepEqual((await requests()).map(described), ['GET /api/v1/analysis']);

    const [listed] = await driver.ok('saved_job_reviews', { evidenceId: 1, credential: CREDENTIAL });
    assert.deepEqual([listed.id, listed.validity, listed.metadataNotice, listed.reusable], [scanned.review.id, [], null, true]);
    const [unknown] = await driver.ok('saved_job_reviews', { evidenceId: 1 });
    assert.deepEqual([unknown.validity, unknown.metadataNotice, unknown.reusable],
      [[], 'Current analysis settings are unavailable. The saved result remains available.', false]);
    const [other] = await driver.ok('saved_job_reviews', { evidenceId: 2, credential: CREDENTIAL });
    assert.deepEqual([other.validity, other.reusable], [['Profile changed'], false]);

    const stderr = await driver.close();
    const timing = stderr.split('\n').filter((line) => line.startsWith('qob_scan_timing '));
    assert.equal(timing.length, 1, 'one stored result; none for the failures or the reuse');
    assert.match(timing[0], /^qob_scan_timing local_persistence_ms=\d+$/);
  });

  it('writes the timing line only for the value 1', async () => {
    const data = await freshData();
    for (const [value, job] of [['true', 1], ['01', 2]]) {
      const driver = new Driver(data, { QOB_SCAN_DIAGNOSTICS: value });
      await driver.ok('give_ai_transfer_consent');
      assert.equal((await driver.ok('scan_saved_job', scan(job))).reused, false);
      const stderr = await driver.close();
      assert.deepEqual(stderr.split('\n').filter((line) => line.startsWith('qob_scan_timing')), [], value);
    }
  });

  it('checks the selected Profile before the service address', async () => {
    const driver = new Driver(await freshData(), { QOB_API_URL: 'http://qob-scan.example/' });
    await driver.ok('give_ai_transfer_consent');
    const changed = 'The selected Profile changed. Review it and start again.';
    assert.equal(await driver.err('scan_saved_job', scan(1, { evidenceId: 2 })), changed);
    assert.equal(await driver.err('scan_saved_job', scan(1, { language: 'zh-TW' })), changed);
    const refused = 'QOB_API_URL requires HTTPS; HTTP is limited to loopback development.';
    assert.equal(await driver.err('scan_saved_job', scan(1)), refused);
    assert.equal(await driver.err('recover_pending_job_scans', recover), refused);
    assert.deepEqual(await driver.ok('saved_job_reviews', { evidenceId: 1, credential: CREDENTIAL }), []);
    assert.deepEqual(await driver.ok('pending_job_scans'), []);
    await driver.close();
  });

  it('refuses a saved Review it cannot judge, holding no store file while it asks', async () => {
    const driver = new Driver(await freshData());
    await driver.ok('give_ai_transfer_consent');
    await driver.ok('scan_saved_job', scan(1));
    await clearRequests();
    await faults({ method: 'GET', path: 'v1/analysis', status: 503, body: { code: 'busy', retryable: true }, delayMs: 800 });
    const refused = driver.send('scan_saved_job', scan(1), { wait: false });
    await heldRequests('GET /api/v1/analysis', 1);
    assert.deepEqual(driver.storeDescriptors(), []);
    assert.equal((await refused).err, CHANGED);
    assert.deepEqual((await requests()).map(described), ['GET /api/v1/analysis']);
    assert.deepEqual(await driver.ok('pending_job_scans'), []);

    await faults({ method: 'GET', path: 'v1/analysis', status: 503, body: { code: 'busy', retryable: true } });
    const [listed] = await driver.ok('saved_job_reviews', { evidenceId: 1, credential: CREDENTIAL });
    assert.equal(listed.reusable, false);
    assert.equal(listed.metadataNotice, 'Current analysis settings are unavailable. The saved result remains available.');
    await driver.close();
  });

  it('resubmits the stored request under its key when the service never received it', async () => {
    const driver = new Driver(await freshData());
    await driver.ok('give_ai_transfer_consent');
    await faults({ method: 'POST', path: 'v1/scans', action: 'close', times: 3 });
    assert.equal(await driver.err('scan_saved_job', scan(1)), 'Job Scan failed: api_unavailable');
    const lost = await requests();
    assert.equal(lost.length, 3);
    const key = header(lost[0], 'Idempotency-Key');
    assert.deepEqual(await driver.ok('pending_job_scans'), [[key, true]]);

    await clearRequests();
    const scanned = await driver.ok('scan_saved_job', scan(1));
    assert.equal(scanned.reused, false);
    const sent = await requests();
    assert.deepEqual(sent.map(described), [`GET ${scanPath(key)}`, 'POST /api/v1/scans']);
    assert.equal(header(sent[1], 'Idempotency-Key'), key);
    assert.equal(sent[1].body, lost[0].body, 'the stored bytes');
    assert.deepEqual(await driver.ok('pending_job_scans'), []);
    await driver.close();
  });

  it('polls for an answer that was lost after the service ran, paying once', async () => {
    const driver = new Driver(await freshData());
    await driver.ok('give_ai_transfer_consent');
    await faults({ method: 'POST', path: 'v1/scans', phase: 'after', action: 'close', times: 3 });
    assert.equal(await driver.err('scan_saved_job', scan(1)), 'Job Scan failed: api_unavailable');
    const [[key, stored]] = await driver.ok('pending_job_scans');
    assert.equal(stored, true);

    await clearRequests();
    const scanned = await driver.ok('scan_saved_job', scan(1));
    assert.equal(scanned.reused, false);
    assert.deepEqual((await requests()).map(described), [`GET ${scanPath(key)}`]);
    const { entries } = await control('GET', 'ledger');
    assert.deepEqual(entries.map((entry) => [entry.kind, entry.operationKey]), [['reserve', key], ['consume', key]]);
    await driver.close();
  });

  it('stops during a Retry-After wait and keeps the operation pending', async () => {
    const driver = new Driver(await freshData());
    await driver.ok('give_ai_transfer_consent');
    await faults({ method: 'POST', path: 'v1/scans', status: 503, body: { code: 'busy', retryable: true }, retryAfter: 30 });
    const started = Date.now();
    const scanning = driver.send('scan_saved_job', scan(1), { wait: false });
    await heldRequests('POST /api/v1/scans', 1);
    assert.equal(await driver.ok('cancel_collection'), null);
    assert.equal((await scanning).err, 'Job Scan failed: stopped');
    assert.ok(Date.now() - started < 20_000, 'the 30 s wait was cut short');
    const sent = await requests();
    assert.equal(sent.length, 1);
    assert.deepEqual(await driver.ok('pending_job_scans'), [[header(sent[0], 'Idempotency-Key'), true]]);
    await driver.close();
  });
});

describe('recover_pending_job_scans', () => {
  // Three pending operations whose scans ran at the service but whose answers said
  // otherwise, so that polling them finds results.
  async function threePending(driver) {
    await driver.ok('give_ai_transfer_consent');
    await faults({ method: 'POST', path: 'v1/scans', phase: 'after', status: 409,
      body: { code: 'recovery_compensated', retryable: false }, times: 3 });
    for (const job of [1, 2, 3]) {
      assert.equal(await driver.err('scan_saved_job', scan(job)), 'Job Scan failed: recovery_compensated');
    }
    const pending = await driver.ok('pending_job_scans');
    assert.equal(pending.length, 3);
    await clearRequests();
    return pending;
  }

  it('answers 0 without a request when nothing is pending, and lists distinct codes in order', async () => {
    const driver = new Driver(await freshData());
    assert.equal(await driver.ok('recover_pending_job_scans', recover), 0);
    assert.deepEqual(await requests(), []);

    await threePending(driver);
    await faults([
      { method: 'GET', path: 'v1/scans/*', status: 503, body: { code: 'busy', retryable: true } },
      { method: 'GET', path: 'v1/scans/*', status: 410, body: { code: 'recovery_expired', retryable: false } },
      { method: 'GET', path: 'v1/scans/*', status: 503, body: { code: 'busy', retryable: true } },
    ]);
    assert.equal(await driver.err('recover_pending_job_scans', recover),
      'Recovered 0 pending results; unresolved: busy, recovery_expired');
    assert.equal((await requests()).length, 3);
    assert.equal((await driver.ok('pending_job_scans')).length, 3);
    await driver.close();
  });

  it('holds the slot against a scan, holds no store file during a poll, and stops between polls', async () => {
    const driver = new Driver(await freshData());
    await threePending(driver);
    await faults({ method: 'GET', path: 'v1/scans/*', delayMs: 1_500 });
    const recovering = driver.send('recover_pending_job_scans', recover, { wait: false });
    await until('the first poll', async () => (await requests()).length === 1);
    assert.deepEqual(driver.storeDescriptors(), []);
    assert.equal(await driver.err('scan_saved_job', scan(1, { scanAgain: true })), BUSY_SLOT);
    assert.equal(await driver.ok('cancel_collection'), null);
    assert.equal((await recovering).err, 'Recovered 1 pending results; unresolved: stopped');
    assert.equal((await requests()).length, 1);
    assert.equal((await driver.ok('pending_job_scans')).length, 2);

    // A stop during the last poll leaves nothing unpolled: the count alone.
    await clearRequests();
    await faults([{ method: 'GET', path: 'v1/scans/*', delayMs: 0 }, { method: 'GET', path: 'v1/scans/*', delayMs: 1_500 }]);
    const last = driver.send('recover_pending_job_scans', recover, { wait: false });
    await until('the last poll', async () => (await requests()).length === 2);
    assert.equal(await driver.ok('cancel_collection'), null);
    assert.equal((await last).ok, 2);
    assert.deepEqual(await driver.ok('pending_job_scans'), []);
    assert.equal((await driver.ok('saved_job_reviews', { evidenceId: 1 })).length, 3);
    await driver.close();
  });

  it('is refused while a scan holds the slot, and the scan holds no store file during its request', async () => {
    const driver = new Driver(await freshData());
    await driver.ok('give_ai_transfer_consent');
    await faults({ method: 'POST', path: 'v1/scans', delayMs: 1_500 });
    const scanning = driver.send('scan_saved_job', scan(1), { wait: false });
    await heldRequests('POST /api/v1/scans', 1);
    assert.deepEqual(driver.storeDescriptors(), []);
    assert.equal(await driver.err('recover_pending_job_scans', recover), BUSY_SLOT);
    assert.equal((await scanning).ok.reused, false);
    assert.equal(await driver.ok('recover_pending_job_scans', recover), 0);
    await driver.close();
  });
});
