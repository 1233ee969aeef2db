// The page in a real browser against the real native commands.
//
// Debian's Chromium (driven by playwright-core) loads the built bundle, served
// through `page.route` with the same content security policy as the program's own
// scheme; any request outside the bundle is recorded and fails the session. The
// bridge's message handler is a relay: each request of the page becomes one line to
// a real `qob_dispatch` ({"id","cmd","args","wait":false}), whose {"ok"} or {"err"}
// answers it; its events go, in its order, to the names the page listens to; an
// `openUrl` is recorded. Each session has its own data folder and its own
// `qob_dispatch`, which runs beside the built helper runtime against the local scan
// service.
//
// Environment: QOB_PAGE_DIST (the built bundle), QOB_PAGE_DISPATCH (qob_dispatch),
// QOB_PAGE_SCAN_SERVICE (scan-service/server.mjs).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { browserTempDir } from '../../../browser-helper/test/support/browser-temp.mjs';
import { ringCutOff } from './layout.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const webModules = resolve(here, '../../../web/node_modules');
const { chromium } = await import(join(webModules, 'playwright-core/index.mjs'));

export const DIST = process.env.QOB_PAGE_DIST;
export const DISPATCH = process.env.QOB_PAGE_DISPATCH;
export const SCAN_SERVICE = process.env.QOB_PAGE_SCAN_SERVICE;
if (!DIST || !DISPATCH || !SCAN_SERVICE) {
  throw new Error('QOB_PAGE_DIST, QOB_PAGE_DISPATCH and QOB_PAGE_SCAN_SERVICE must name the bundle, the driver and the service');
}

export const ORIGIN = 'https://app.qob.test';
// What the program's scheme allows the page: its own origin only, no inline script,
// no eval.
const CONTENT_POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; connect-src 'self'; " +
  "base-uri 'none'; form-action 'none'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

// The native text of a link outside the job board, as the program's link opener
// words it.
export const LINK_REFUSED =
  'QOB only opens SEEK pages: the link must begin with https://au.seek.com/, https://seek.com.au/ or https://www.seek.com.au/.';

// Commands the native side answers but the page never sends: the automatic Job
// Scan, the review history, the application info and the fixture commands.
const NOT_FOR_THE_PAGE = [
  'app_info',
  'job_review_history',
  'start_job_scan',
  'fixture_search',
  'fixture_detail',
  'save_fixture_job',
  'collect_fixture_run',
];

// ---- Chromium -------------------------------------------------------------------

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Where its socket fits, however long the system's temporary folder.
    env: { ...process.env, TMPDIR: browserTempDir() },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
}

// Starts what a suite needs at once. When one cannot start, those that did are ended
// before the failure is thrown, so that none of them keeps the suite from ending.
export async function startTogether(...starts) {
  const settled = await Promise.allSettled(starts.map((start) => start()));
  const failed = settled.find((one) => one.status === 'rejected');
  if (!failed) return settled.map((one) => one.value);
  await Promise.allSettled(settled.filter((one) => one.status === 'fulfilled')
    .map(({ value }) => (value.stop ? value.stop() : value.close())));
  throw failed.reason;
}

// ---- The local scan service ---------------------------------------------------------

export const SERVICE_CREDENTIAL = 'page-test-credential';
const CONTROL_TOKEN = 'page-test-control-token';

// The service, with its control interface for the tests: `control(method, path,
// body)` answers the parsed JSON, and the shorthands below name what the suites use.
export async function startScanService() {
  const env = {
    PATH: process.env.PATH,
    QOB_SCAN_SERVICE_CREDENTIAL: SERVICE_CREDENTIAL,
    QOB_SCAN_SERVICE_CONTROL_TOKEN: CONTROL_TOKEN,
  };
  const child = spawn(process.execPath, [SCAN_SERVICE, '--host', '127.0.0.1', '--port', '0'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    stderr += chunk;
  });
  const first = await new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolveLine);
    child.once('exit', () => reject(new Error(`the scan service ended: ${stderr}`)));
  });
  const match = /^QOB_API_URL=(http:\/\/127\.0\.0\.1:\d+\/.*)$/.exec(first);
  if (!match) throw new Error(`the scan service said: ${first}`);
  const control = async (method, path, body) => {
    const response = await fetch(new URL(`/__control/${path}`, match[1]), {
      method,
      headers: { 'X-QOB-Control-Token': CONTROL_TOKEN, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`control ${method} ${path}: ${response.status} ${text}`);
    return JSON.parse(text);
  };
  return {
    url: match[1],
    control,
    reset: () => control('POST', 'reset', {}),
    config: (changes) => control('POST', 'config', changes),
    faults: (faults) => control('POST', 'faults', faults),
    outcomes: (outcomes) => control('POST', 'outcomes', outcomes),
    balance: (remaining) => control('POST', 'balance', { remaining }),
    ledger: () => control('GET', 'ledger'),
    // What the service received, newest last: {method, path, ...}.
    requests: async () => (await control('GET', 'requests')).requests,
    clearRequests: () => control('DELETE', 'requests'),
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

// ---- One page with its own qob_dispatch -------------------------------------------

// The driver with a fresh data folder; `send` writes one command line and resolves
// with its answer record; events reach `onEvent` in the driver's order.
function startDispatch({ apiUrl, env = {}, home }) {
  const child = spawn(DISPATCH, [], {
    cwd: home, // no .env of the source tree is picked up
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      QOB_API_URL: apiUrl,
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    stderr += chunk;
  });
  const pending = new Map();
  let nextId = 1;
  let onRecord = async () => {};
  // One record at a time, so an answer never overtakes the events before it.
  let chain = Promise.resolve();
  createInterface({ input: child.stdout }).on('line', (line) => {
    const record = JSON.parse(line);
    chain = chain.then(() => onRecord(record)).catch(() => {});
    chain = chain.then(() => {
      if (!('id' in record)) return;
      const waiting = pending.get(record.id);
      pending.delete(record.id);
      waiting?.(record);
    });
  });
  const exited = new Promise((done) => child.once('exit', (code) => done(code)));
  return {
    set onRecord(handler) {
      onRecord = handler;
    },
    stderr: () => stderr,
    send(cmd, args) {
      const id = nextId++;
      const answered = new Promise((resolveAnswer) => pending.set(id, resolveAnswer));
      child.stdin.write(`${JSON.stringify({ id, cmd, args, wait: false })}\n`);
      return answered;
    },
    async stop() {
      child.stdin.end();
      const code = await Promise.race([exited, new Promise((done) => setTimeout(() => done('timeout'), 10_000))]);
      if (code === 'timeout') {
        child.kill('SIGKILL');
        await exited;
      }
      return code;
    },
  };
}

// Runs `commands` on a driver of its own with a fresh data folder and leaves the
// folder behind: sessions copy it with `copyDataFrom`, so a slow set-up (a collection
// through the browser helper, many Job Scans) runs once per suite. A command is a
// [cmd, args] pair, or a step `async ({send, dataDir, answers})` run in its turn (it
// may send commands itself and change the store between them). Answers the folder
// ("data", holding com.qob.didaviz) and the answers of the pairs in order.
export async function seedDataFolder({ apiUrl = 'http://127.0.0.1:9/', env = {}, commands }) {
  const home = mkdtempSync(join(tmpdir(), 'qob-page-seed-'));
  mkdirSync(join(home, 'data'));
  const dispatch = startDispatch({ apiUrl, env, home });
  const answers = [];
  const dataDir = join(home, 'data', 'com.qob.didaviz');
  for (const command of commands) {
    if (typeof command === 'function') await command({ send: dispatch.send, dataDir, answers });
    else answers.push(await dispatch.send(command[0], command[1]));
  }
  await dispatch.stop();
  return {
    data: join(home, 'data'),
    answers,
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// A `prepare` option that starts a session with a copy of a seeded data folder.
export const copyDataFrom = (seeded) => (home) => cpSync(seeded.data, join(home, 'data'), { recursive: true });

// The bridge the page finds: its handler posts to the relay binding, and each
// violation of the content policy is remembered.
const INIT_SCRIPT = `
  window.webkit = { messageHandlers: { qob: { postMessage: (text) => window.__qobRelay(text) } } };
  window.__qobViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__qobViolations.push(event.violatedDirective + ' ' + event.blockedURI);
  });
`;

// Opens the page in a fresh context with its own data folder and qob_dispatch.
// Options: service (from startScanService), credential (what the bridge hands the
// page; default the service's), locale, env (more driver environment), beforeLoad
// (async, given the session: seed through real commands before the page loads),
// prepare (given the session's home before the driver starts; its data folder is
// home/data/com.qob.didaviz), load (false to leave the page unloaded).
export async function openPage(browser, options = {}) {
  const { service, credential = SERVICE_CREDENTIAL, locale = 'en-AU', env = {}, beforeLoad, load = true } = options;
  const home = mkdtempSync(join(tmpdir(), 'qob-page-'));
  mkdirSync(join(home, 'data'));
  options.prepare?.(home);
  const apiUrl = options.apiUrl ?? service?.url ?? 'http://127.0.0.1:9/';
  const dispatch = startDispatch({ apiUrl, env, home });
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();

  const session = {
    page,
    context,
    home,
    dataDir: join(home, 'data', 'com.qob.didaviz'),
    // Every request of the page to the bridge, in order: its kind, or the command.
    bridgeLog: [],
    // Every command the page sent, in order: {cmd, args, at}.
    commands: [],
    // The answers the page got so far, in order: {cmd, id, ok} or {cmd, id, err}.
    answers: [],
    // Every URL the page asked the link opener to open.
    opened: [],
    // Requests outside the bundle, and errors the page raised.
    foreign: [],
    pageErrors: [],
    // Names the page listens to, by listener id.
    listeners: new Map(),
    // How the link opener answers: {ok: null} or {err: text}.
    openUrlAnswer: () => ({ ok: null }),
    held: new Map(),
    // Runs a command on the same driver, as the page would.
    dispatch: (cmd, args = {}) => dispatch.send(cmd, args),
    // Holds the next answer of `cmd` (or of "openUrl") until the returned function
    // is called, to show what the page does while a request runs.
    hold(cmd) {
      let release;
      const gate = new Promise((done) => {
        release = done;
      });
      session.held.set(cmd, gate);
      return release;
    },
    // The gate of the next answer of `cmd`, taken by that answer.
    takeGate(cmd) {
      const gate = session.held.get(cmd);
      session.held.delete(cmd);
      return gate;
    },
    heldRequests: new Map(),
    // Holds the next request of `cmd` before it reaches the driver, until the
    // returned function is called: the page has sent it, the native side has not
    // begun it, so nothing it would store is there yet.
    holdRequest(cmd) {
      let release;
      session.heldRequests.set(cmd, new Promise((done) => {
        release = done;
      }));
      return release;
    },
    sent: (cmd) => session.commands.filter((command) => command.cmd === cmd),
    answered: (cmd) => session.answers.filter((answer) => answer.cmd === cmd).length,
    // Every command the page has sent so far has its answer (nothing is in flight).
    quiet: () => session.answers.length === session.commands.length,
    // The answers of `cmd` so far: {cmd, ok} or {cmd, err}.
    answersOf: (cmd) => session.answers.filter((answer) => answer.cmd === cmd),
    dispatchStderr: () => dispatch.stderr(),
  };

  let nextListener = 1;
  dispatch.onRecord = async (record) => {
    if (!('event' in record)) return;
    const heard = [...session.listeners.values()].includes(record.event);
    if (!heard || page.isClosed()) return;
    await page.evaluate(([name, payload]) => globalThis.__qobEvent?.(name, payload), [
      record.event,
      JSON.stringify(record.payload),
    ]);
  };

  await context.exposeBinding('__qobRelay', async (_source, text) => {
    const message = JSON.parse(text);
    session.bridgeLog.push(message.kind === 'invoke' ? message.command : message.kind);
    switch (message.kind) {
      case 'invoke': {
        session.commands.push({ cmd: message.command, args: message.args, at: Date.now() });
        const gate = session.takeGate(message.command);
        const requestGate = session.heldRequests.get(message.command);
        session.heldRequests.delete(message.command);
        await requestGate;
        const answer = await dispatch.send(message.command, message.args ?? {});
        await gate;
        session.answers.push({ cmd: message.command, ...answer });
        return JSON.stringify('ok' in answer ? { ok: answer.ok } : { err: answer.err });
      }
      case 'listen': {
        const id = nextListener++;
        session.listeners.set(id, message.event);
        return JSON.stringify({ ok: id });
      }
      case 'unlisten':
        session.listeners.delete(message.id);
        return JSON.stringify({ ok: null });
      case 'openUrl': {
        session.opened.push(message.url);
        await session.takeGate('openUrl');
        return JSON.stringify(session.openUrlAnswer(message.url));
      }
      case 'credential':
        return JSON.stringify({ ok: credential });
      default:
        return JSON.stringify({ err: 'QOB could not read a request of the page. Reload QOB and try again.' });
    }
  });
  await context.addInitScript(INIT_SCRIPT);
  await context.route('**/*', (route) => serve(route, session));
  page.on('pageerror', (error) => session.pageErrors.push(error.message));

  session.load = () => page.goto(`${ORIGIN}/index.html`);
  // The checks every session ends with, then the clean-up.
  session.close = async ({ check = true } = {}) => {
    try {
      if (!check) return;
      if (!page.isClosed()) {
        const violations = await page.evaluate(() => window.__qobViolations ?? []);
        assert.deepEqual(violations, [], 'the content policy refused something the page asked for');
        const storage = await context.storageState({ indexedDB: true });
        assert.deepEqual(storage.cookies, [], 'the page stored cookies');
        assert.deepEqual(
          storage.origins.flatMap((origin) => [...origin.localStorage, ...(origin.indexedDB ?? [])]),
          [],
          'the page stored something in web storage',
        );
      }
      assert.deepEqual(session.foreign, [], 'the page made requests outside its bundle');
      assert.deepEqual(session.pageErrors, [], 'the page raised errors');
      const neverAsked = session.commands.filter((command) => NOT_FOR_THE_PAGE.includes(command.cmd));
      assert.deepEqual(neverAsked, [], 'the page sent a command it has no use for');
    } finally {
      await context.close();
      await dispatch.stop();
      rmSync(home, { recursive: true, force: true });
    }
  };

  // A set-up that fails still ends the driver and the context.
  try {
    if (beforeLoad) await beforeLoad(session);
    if (load) await session.load();
  } catch (error) {
    await session.close({ check: false });
    throw error;
  }
  return session;
}

// Runs `body` with an open page and always ends with the session's checks.
export async function withPage(browser, options, body) {
  const session = await openPage(browser, options);
  try {
    await body(session);
  } catch (error) {
    await session.close({ check: false });
    error.message += `\n--- qob_dispatch stderr\n${session.dispatchStderr()}`;
    throw error;
  }
  await session.close();
}

// Files of the bundle, and any extra files the session serves (the component page
// of the component tests); everything else is foreign.
export const extraFiles = new Map();

function serve(route, session) {
  const url = new URL(route.request().url());
  if (url.origin !== ORIGIN) {
    session.foreign.push(route.request().url());
    return route.abort('blockedbyclient');
  }
  const path = url.pathname;
  let body = extraFiles.get(path);
  if (body === undefined) {
    const file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path.endsWith('/')) {
      session.foreign.push(route.request().url());
      return route.fulfill({ status: 404, contentType: 'text/plain', body: 'Not found' });
    }
    body = readFileSync(file);
  }
  return route.fulfill({
    status: 200,
    body,
    headers: { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream', 'content-security-policy': CONTENT_POLICY },
  });
}

// Fake timers for the page that stand still: only the test's runFor moves them,
// so no time passes between two steps however slow the machine is.
export async function installStoppedClock(page) {
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
}

// Waits until `predicate` (sync or async) holds, polling every 20 ms for at most
// `timeout` ms; fails with `what` otherwise.
export async function until(predicate, what, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

// Waits until the page has drawn two more frames (at most a second): whatever an
// action that has ended draws and places is done by then.
export const framesDrawn = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        requestAnimationFrame(() => requestAnimationFrame(done));
        setTimeout(done, 1_000);
      }),
  );

// What has the focus, and where the element of `locator` (what the person reads)
// stands in the content area's window: to show that an action that ended left both
// as the person had them. Content growing above it may move the scroll offset, the
// browser keeping what is read in place; the element's place is what the person sees.
export const focusAndPlace = (locator) =>
  locator.evaluate((element) => {
    const active = document.activeElement;
    const window = document.querySelector('main').getBoundingClientRect();
    return {
      focus: active === null || active === document.body ? 'body' : `${active.tagName} ${active.textContent.trim().slice(0, 40)}`,
      top: Math.round(element.getBoundingClientRect().top - window.top),
    };
  });

// Waits (at most 5 s) until the element of `locator` has the focus, as the page
// places it once an action has ended; fails naming what has the focus instead. With
// `keyboard`, the person used the keyboard last, so it must show the focus style too,
// its whole ring uncut by the boxes that scroll around it.
export async function focusComesTo(locator, what, { keyboard = false } = {}) {
  const state = () =>
    locator.evaluate((element) => {
      const active = document.activeElement;
      const text = (active?.getAttribute('aria-label') ?? active?.textContent ?? '').trim().replace(/\s+/g, ' ');
      const on = active === null || active === document.body ? "the page's body" : `${active.tagName} "${text.slice(0, 60)}"`;
      return { here: element === active, styled: element.matches(':focus-visible'), on };
    });
  let last;
  await until(async () => (last = await state()).here, `${what}: the focus`, 5_000).catch((error) => {
    throw new Error(`${error.message}; it is on ${last?.on}`);
  });
  if (keyboard) {
    assert.ok(last.styled, `${what}: the focus style shows after the keyboard`);
    assert.deepEqual(await ringCutOff(locator), [], `${what}: the focus ring is cut off`);
  }
}

// Serves the component page (support/components_entry.js, bundled here with the
// page's own style sheet) at /components.html; returns its address.
let componentsBuilt = null;
export async function componentPage() {
  componentsBuilt ??= (async () => {
    const { build } = await import(join(webModules, 'esbuild/lib/main.js'));
    const result = await build({
      entryPoints: [join(here, 'components_entry.js')],
      bundle: true,
      format: 'esm',
      write: false,
      nodePaths: [webModules],
      logLevel: 'warning',
    });
    extraFiles.set('/components.js', Buffer.from(result.outputFiles[0].contents));
    const style = /href="([^"]+\.css)"/.exec(readFileSync(join(DIST, 'index.html'), 'utf8'))[1];
    extraFiles.set(
      '/components.html',
      `<!doctype html><html lang="en"><head><meta charset="UTF-8"><link rel="stylesheet" href="${style}">` +
        '<script type="module" src="/components.js"></script></head><body><div id="root"></div></body></html>',
    );
  })();
  await componentsBuilt;
  return `${ORIGIN}/components.html`;
}
