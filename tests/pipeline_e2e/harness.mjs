// What the collect-and-scan end-to-end tests share: the local scan service as a
// process with its control interface, the store tool, an interactive driver over
// qob_dispatch (one JSON command a line in; answers and events a line out), and the
// driver laid out beside the stand-in browser helper.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { CONTROL_TOKEN, control } from '../../scan-service/test/helpers.mjs';
import { assertCleanExit, sanitizerEnv } from '../support/driver_env.mjs';

export const CREDENTIAL = 'pipeline-e2e-credential';

const dispatchProgram = process.env.QOB_E2E_DISPATCH;
const storeTool = process.env.QOB_E2E_STORE_TOOL;
const serviceScript = process.env.QOB_E2E_SCAN_SERVICE;
if (!dispatchProgram || !storeTool || !serviceScript) {
  throw new Error('QOB_E2E_DISPATCH, QOB_E2E_STORE_TOOL and QOB_E2E_SCAN_SERVICE must name the driver, the tool and the service');
}

// The driver laid out with the stand-in browser helper (QOB_E2E_FAKE_HELPER) beside it,
// as the program finds its helper: listings that are not stored yet are collected
// from it, paced as the job board is. Returns the driver's path in `dir`. `guard`, when
// given, is laid out as the helper guard in place of the real one.
export function driverWithStandInHelper(dir, { guard = join(dirname(dispatchProgram), 'qob-helper-guard') } = {}) {
  const fakeHelper = process.env.QOB_E2E_FAKE_HELPER;
  if (!fakeHelper) throw new Error('QOB_E2E_FAKE_HELPER must name the stand-in helper');
  const bin = join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  for (const [from, to] of [[dispatchProgram, 'qob_dispatch'], [fakeHelper, 'qob-node'], [guard, 'qob-helper-guard']]) {
    copyFileSync(from, join(bin, to));
    chmodSync(join(bin, to), 0o755);
  }
  return join(bin, 'qob_dispatch');
}

export function scratchFolder(name) {
  const dir = mkdtempSync(join(tmpdir(), `qob-${name}-`));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The local scan service as its own process. `args` are command-line options.
export async function startService(args = []) {
  const child = spawn(process.execPath, [serviceScript, '--port', '0', ...args], {
    env: { PATH: process.env.PATH, QOB_SCAN_SERVICE_CREDENTIAL: CREDENTIAL, QOB_SCAN_SERVICE_CONTROL_TOKEN: CONTROL_TOKEN },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (c) => { err += c; });
  const url = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8').on('data', (c) => {
      out += c;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.slice('QOB_API_URL='.length));
    });
    child.on('exit', () => reject(new Error(`the scan service ended: ${err}`)));
  });
  const ctl = control(url);
  return {
    url,
    ctl,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.on('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

function tool(dataHome, ...args) {
  const text = execFileSync(storeTool, args, {
    env: { PATH: process.env.PATH, XDG_DATA_HOME: dataHome, ...sanitizerEnv() }, encoding: 'utf8',
  });
  return JSON.parse(text);
}
// A selected Profile, consent and `count` stored jobs: {evidenceId, language, urls, jobIds}.
// `reviewed` more jobs come with a saved Review of the Profile, as in a store in long use.
export const seedStore = (dataHome, count, { consent = true, reviewed = 0 } = {}) => {
  if (reviewed > 0 && !consent) throw new Error('a store with saved Reviews has consent');
  const more = reviewed > 0 ? ['reviewed', String(reviewed)] : consent ? [] : ['no-consent'];
  return tool(dataHome, 'seed', String(count), ...more);
};
// {integrity, operations: [{key, jobId, evidenceId, status, hasRequest, createdAt}], reviews: [...]}
export const inspectStore = (dataHome) => tool(dataHome, 'inspect');
export const ageStore = (dataHome, seconds) => tool(dataHome, 'age', String(seconds));

// qob_dispatch as a process: commands written when asked, every output record kept.
export class Driver {
  constructor({ dataHome, apiUrl, concurrency = 3, cwd, extraEnv = {}, program = dispatchProgram }) {
    this.records = [];
    this.waiters = [];
    this.stderr = '';
    this.child = spawn(program, [], {
      cwd, // no .env of the source tree is picked up
      env: {
        PATH: process.env.PATH,
        HOME: cwd,
        XDG_DATA_HOME: dataHome,
        QOB_API_URL: apiUrl,
        QOB_SCAN_CONCURRENCY: String(concurrency),
        ...sanitizerEnv(),
        ...extraEnv,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let partial = '';
    this.child.stdout.setEncoding('utf8').on('data', (chunk) => {
      partial += chunk;
      let end;
      while ((end = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, end);
        partial = partial.slice(end + 1);
        if (line === '') continue;
        const record = { ...JSON.parse(line), at: Date.now() };
        this.records.push(record);
        this.waiters = this.waiters.filter(({ test, resolve }) => {
          if (!test(record)) return true;
          resolve(record);
          return false;
        });
      }
    });
    this.child.stderr.setEncoding('utf8').on('data', (c) => { this.stderr += c; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdin.on('error', () => {}); // a killed driver no longer reads
  }

  get pid() {
    return this.child.pid;
  }

  // Writes one command without waiting for its answer.
  send(id, cmd, args) {
    this.child.stdin.write(`${JSON.stringify({ id, cmd, args, wait: false })}\n`);
  }

  // The first record (already seen or still to come) that passes `test`.
  next(test, timeoutMs = 60_000) {
    const seen = this.records.find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no matching record within ${timeoutMs} ms; stderr: ${this.stderr}`)), timeoutMs);
      this.waiters.push({ test, resolve: (r) => { clearTimeout(timer); resolve(r); } });
    });
  }

  answer(id, timeoutMs) {
    return this.next((r) => r.id === id && ('ok' in r || 'err' in r), timeoutMs);
  }

  async run(id, cmd, args, timeoutMs) {
    this.send(id, cmd, args);
    return this.answer(id, timeoutMs);
  }

  events(name) {
    return this.records.filter((r) => r.event === name).map((r) => r.payload);
  }

  // Threads of the driver now, and how many of its descriptors name the database.
  threads() {
    return readdirSync(`/proc/${this.pid}/task`).length;
  }
  storeDescriptors() {
    let count = 0;
    for (const fd of readdirSync(`/proc/${this.pid}/fd`)) {
      try {
        if (readlinkSync(`/proc/${this.pid}/fd/${fd}`).includes('qob.sqlite3')) count += 1;
      } catch {
        // closed while we looked
      }
    }
    return count;
  }

  // Ends the input and waits for the driver, which must end by itself with status 0.
  async close() {
    this.child.stdin.end();
    const end = await this.exited;
    assertCleanExit(end, this.stderr);
    return end;
  }

  async kill() {
    this.child.kill('SIGKILL');
    return this.exited;
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with the service's control state once `ready` holds for it.
export async function serviceState(ctl, ready = () => true, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const state = await ctl.state();
    if (ready(state)) return state;
    if (Date.now() > deadline) throw new Error(`the service never reached the state: ${JSON.stringify(state)}`);
    await sleep(10);
  }
}

// The Idempotency-Key of every POST of a scan the service received, in order.
export async function scanPosts(ctl) {
  return (await ctl.requests())
    .filter((r) => r.method === 'POST' && r.path.endsWith('/v1/scans'))
    .map((r) => ({ key: r.headers.find(([name]) => name.toLowerCase() === 'idempotency-key')?.[1], at: Date.parse(r.at), body: r.body }));
}

// Resolves once the service has received `count` POSTs of a scan.
export async function postsReached(ctl, count) {
  for (let i = 0; i < 3000; i++) {
    if ((await scanPosts(ctl)).length >= count) return;
    await sleep(10);
  }
  throw new Error(`fewer than ${count} scan POSTs arrived`);
}
