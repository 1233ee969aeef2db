// Live operations against a fake job board served over HTTPS on loopback, with
// Chromium sent there by the helper's test resolve setting.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { DETAIL_FIXTURES, SEARCH_FIXTURES } from '../fixtures/catalog.mjs';
import { findChromium } from '../lib/chromium.mjs';
import { extractPage } from '../lib/extract.mjs';
import { parseHtml } from '../lib/html.mjs';
import { browserTempDir, browserTempParent } from './support/browser-temp.mjs';
import { startFakeBoard } from './support/fake-board.mjs';
import { PAGES } from './support/pages.mjs';
import { runHelper } from './support/run-helper.mjs';
import { readEnvelope } from './support/strict-reader.mjs';

const SEARCH_LIMIT = 65_536;
const DETAIL_LIMIT = 327_680;
const BOARD = 'https://www.seek.com.au';

let board;
let scratch;
before(async () => {
  board = await startFakeBoard();
  // Each run's TMPDIR is scratch/run-N, where the browser's socket must fit.
  scratch = mkdtempSync(join(browserTempParent('/qob-live-XXXXXX/run-NN'.length), 'qob-live-'));
});
after(async () => {
  await board.close();
  rmSync(scratch, { recursive: true, force: true });
});

// The id and arguments of each process that names `marker` on its command line.
function* processesNaming(marker) {
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let commandLine;
    try {
      commandLine = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;  // the process ended while we looked
    }
    if (commandLine.includes(marker)) yield [Number(pid), commandLine.split('\0')];
  }
}

// True while a process that names `marker` on its command line still runs. One
// already sent SIGKILL, or already exiting, is on its way out however long a busy
// machine takes to reap it: the helper's exit kills a browser whose close it
// stopped waiting for.
const SIGKILL_BIT = 1n << 8n;
const PF_EXITING = 0x4;
function runningWith(marker) {
  for (const [pid] of processesNaming(marker)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const [state, , , , , , flags] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const pending = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^(SigPnd|ShdPnd):\s*([0-9a-f]+)$/gm) ?? [];
      const killed = pending.some((line) => (BigInt(`0x${line.split(/\s+/)[1]}`) & SIGKILL_BIT) !== 0n);
      if (!['Z', 'X'].includes(state) && (Number(flags) & PF_EXITING) === 0 && !killed) return true;
    } catch {
      // The process ended while we looked.
    }
  }
  return false;
}

// The id of Chromium's first process, the browser itself, once it runs with its
// profile under `folder`; null before.
function browserMainProcess(folder) {
  for (const [pid, args] of processesNaming(folder)) {
    if (args.some((arg) => arg.startsWith('--user-data-dir=') && arg.includes(folder))
      && !args.some((arg) => arg.startsWith('--type='))) return pid;
  }
  return null;
}

// One helper run with its own temporary folder, where Chromium keeps its
// profile: once the helper has exited, no browser may be left running on it and
// the profile must be gone. `during` runs beside the helper, given the folder
// with its trailing slash (so that run-1 never names run-10's processes) and the
// helper's run.
let runs = 0;
async function live(operation, url, env = {}, during = async () => {}) {
  runs += 1;
  const temp = join(scratch, `run-${runs}`);
  mkdirSync(temp);
  const marker = `${temp}/`;
  const started = Date.now();
  const helper = runHelper([operation, url], { QOB_HELPER_TEST_RESOLVE: board.resolveSetting, TMPDIR: temp, ...env });
  const [run] = await Promise.all([helper, during(marker, helper)]);
  const seconds = (Date.now() - started) / 1000;
  assert.equal(run.code, 0, run.stderr);
  for (let i = 0; i < 20 && runningWith(marker); i += 1) await sleep(100);
  assert.equal(runningWith(marker), false, 'Chromium outlived the helper');
  assert.deepEqual(readdirSync(temp).filter((name) => name.startsWith('playwright')), [], 'profile left behind');
  const form = operation === 'live-search' ? 'search' : 'detail';
  const envelope = readEnvelope(run.stdout, form, form === 'search' ? SEARCH_LIMIT : DETAIL_LIMIT);
  assert.equal(envelope.protocolVersion, 1);
  assert.equal(envelope.operation, form === 'search' ? 'liveSeekSearch' : 'liveSeekDetail');
  assert.equal(envelope.diagnostics.requestedUrl, url);
  return { ...envelope, seconds };
}

const fixtureResult = async (operation, name) => {
  const run = await runHelper([operation, name]);
  return JSON.parse(run.stdout.toString('utf8')).result;
};
const requestsFor = (path) => board.requests.filter((request) => request.path === path);

describe('live operations', { concurrency: 3 }, () => {
  // First, so that its wait overlaps the other runs; the deadline case second.
  it('reports a page slower than 15 s as a navigation time-out', async () => {
    // The run's own deadline is lifted, so that a slow start on a busy machine
    // cannot end the run before the navigation times out.
    const { result, diagnostics, seconds } = await live('live-detail', `${BOARD}/job/81230999`,
      { QOB_HELPER_TEST_DEADLINE_MS: '60000' });
    assert.deepEqual(result, { kind: 'error', code: 'navigation_timeout' });
    assert.equal(diagnostics.stage, 'navigate');
    assert.ok(seconds >= 15, `answered after ${seconds} s`);
  });

  it('answers before its own deadline and closes the browser when a page hangs', async () => {
    const { result, diagnostics } = await live('live-detail', `${BOARD}/job/81230999`,
      { QOB_HELPER_TEST_DEADLINE_MS: '8000' });
    assert.deepEqual(result, { kind: 'error', code: 'helper_timeout' });
    // Still starting Chromium on a busy machine, else waiting for the page.
    assert.ok(['launch', 'navigate'].includes(diagnostics.stage), diagnostics.stage);
  });

  it('kills a browser that does not close in time and leaves no profile behind', async () => {
    // The browser is stopped once the board has its request, so that it never
    // answers the close that follows the navigation time-out. The run's own
    // deadline is lifted, as above.
    const url = `${BOARD}/job/81230999?run=stopped-browser`;
    const stopBrowser = async (marker, helper) => {
      let ended = false;
      helper.then(() => { ended = true; }, () => { ended = true; });
      while (!ended) {
        const browser = browserMainProcess(marker);
        if (browser !== null && board.requests.some((request) => request.query === '?run=stopped-browser')) {
          process.kill(browser, 'SIGSTOP');
          return;
        }
        await sleep(100);
      }
      assert.fail('the helper ended before the board saw the page asked for');
    };
    const { result, diagnostics } = await live('live-detail', url, { QOB_HELPER_TEST_DEADLINE_MS: '60000' }, stopBrowser);
    assert.deepEqual(result, { kind: 'error', code: 'navigation_timeout' });
    assert.equal(diagnostics.stage, 'navigate');
  });

  it('leaves no browser or profile behind when its deadline passes during the launch', async () => {
    // Before, while and after Playwright makes its folders and starts Chromium.
    for (const deadline of ['50', '300', '1000']) {
      const { result, diagnostics } = await live('live-detail', `${BOARD}/job/81230999`,
        { QOB_HELPER_TEST_DEADLINE_MS: deadline });
      assert.deepEqual(result, { kind: 'error', code: 'helper_timeout' }, deadline);
      assert.ok(['launch', 'navigate'].includes(diagnostics.stage), `${deadline}: ${diagnostics.stage}`);
    }
  });

  it('reads a results page into the same cards as the carried copy of that page', async () => {
    const { result, diagnostics } = await live('live-search', `${BOARD}/data-analyst-jobs/in-All-Sydney-NSW`);
    assert.deepEqual(result, await fixtureResult('fixture-search', 'cards'));
    assert.equal(diagnostics.engine, 'chromium');
    assert.equal(diagnostics.status, 200);
    assert.equal(diagnostics.matchedSignal, 'searchCards');
    assert.match(diagnostics.configuredUserAgent, /Chrome\/\d+/);
    assert.equal(diagnostics.requestHeaders['user-agent'], diagnostics.configuredUserAgent);
  });

  it('follows a redirect to a job page and never reports the cookie it carried', async () => {
    const { result, diagnostics } = await live('live-detail', `${BOARD}/job/81230001`);
    assert.deepEqual(result, await fixtureResult('fixture-detail', 'complete'));
    assert.equal(diagnostics.finalUrl, `${BOARD}/job/81234567`);
    const carried = requestsFor('/job/81234567').map((request) => request.headers.cookie);
    assert.ok(carried.includes('board_session=secret-value'), 'the board saw the cookie');
    assert.ok(Object.keys(diagnostics.requestHeaders).length > 3);
    for (const name of Object.keys(diagnostics.requestHeaders)) assert.doesNotMatch(name, /cookie|authorization/i);
    assert.doesNotMatch(JSON.stringify(diagnostics), /secret-value/);
  });

  it('reports HTTP 429 with the integer status and the Retry-After text', async () => {
    const { result, diagnostics } = await live('live-detail', `${BOARD}/job/81230429`);
    assert.deepEqual(result, { kind: 'error', code: 'rate_limited' });
    assert.equal(diagnostics.status, 429);
    assert.equal(diagnostics.retryAfter, '7');
  });

  it('recognises an access challenge', async () => {
    const { result, diagnostics } = await live('live-search', `${BOARD}/job/81230403`);
    assert.deepEqual(result, { kind: 'accessChallenge' });
    assert.equal(diagnostics.status, 403);
  });

  it('recognises a redirect to a sign-in service without following it off the board', async () => {
    const { result, diagnostics } = await live('live-detail', 'https://seek.com.au/job/81230401');
    assert.deepEqual(result, { kind: 'authenticationRequired' });
    assert.match(diagnostics.finalUrl, /^https:\/\/login\.seek\.com\.au\//);
  });

  it('reports a Chromium that cannot start', async () => {
    const browsers = join(scratch, 'broken-browsers');
    mkdirSync(join(browsers, 'chromium-1', 'chrome-linux64'), { recursive: true });
    const executable = join(browsers, 'chromium-1', 'chrome-linux64', 'chrome');
    writeFileSync(executable, '#!/bin/sh\necho "cannot start" >&2\nexit 1\n');
    chmodSync(executable, 0o755);
    const { result, diagnostics } = await live('live-search', `${BOARD}/jobs`, { PLAYWRIGHT_BROWSERS_PATH: browsers });
    assert.deepEqual(result, { kind: 'error', code: 'chromium_startup_failed' });
    assert.equal(diagnostics.stage, 'launch');
  });

  it('opens nothing off the board and refuses a test setting aimed off this machine', async () => {
    const refusals = [
      ['live-detail', 'http://www.seek.com.au/job/81239001', {}, 'invalid_url'],
      ['live-detail', 'https://www.seek.com.au.example.org/job/81239002', {}, 'invalid_url'],
      ['live-search', 'https://www.seek.com.au:8443/jobs/81239003', {}, 'invalid_url'],
      ['live-search', `${BOARD}/jobs/81239004`, { QOB_HELPER_TEST_RESOLVE: 'www.seek.com.au=10.1.2.3:443' },
        'test_setting_refused'],
    ];
    for (const [operation, url, env, code] of refusals) {
      const { result, diagnostics } = await live(operation, url, env);
      assert.deepEqual(result, { kind: 'error', code }, url);
      assert.equal(diagnostics.stage, 'validate');
    }
    const asked = board.requests.filter((request) => /^\/jobs?\/8123900\d$/.test(request.path));
    assert.deepEqual(asked, [], 'the board was never asked');
  });
});

describe('the page reader inside Chromium', () => {
  it('gives the same answers as over the helper\'s own document tree', async () => {
    const { chromium } = await import('playwright-core');
    const browser = await chromium.launch({
      executablePath: findChromium(process.env.PLAYWRIGHT_BROWSERS_PATH),
      args: ['--no-sandbox'],
      env: { ...process.env, TMPDIR: browserTempDir() },
    });
    try {
      const context = await browser.newContext();
      await context.route('**/*', (route) => route.abort());
      const page = await context.newPage();
      const cases = [
        ...PAGES.map(({ name, input, html }) => ({ name, input, html })),
        ...[...DETAIL_FIXTURES].filter(([, entry]) => entry.page).map(([name, entry]) => ({
          name: `fixture-detail ${name}`,
          input: { mode: 'detail', pageUrl: entry.finalUrl ?? entry.url, status: entry.status ?? 200 },
          html: entry.page(),
        })),
        ...[...SEARCH_FIXTURES].filter(([, entry]) => entry.page).map(([name, entry]) => ({
          name: `fixture-search ${name}`,
          input: { mode: 'search', pageUrl: entry.finalUrl ?? entry.url, status: entry.status ?? 200 },
          html: entry.page(),
        })),
      ];
      for (const { name, input, html } of cases) {
        await page.setContent(html);
        assert.deepEqual(await page.evaluate(extractPage, input), extractPage(input, parseHtml(html)), name);
      }
    } finally {
      await browser.close();
    }
  });
});
