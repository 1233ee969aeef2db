// The local scan service: every endpoint the desktop program uses, under one
// base path, on a loopback address only. State lives in memory and is lost
// when the process ends, as an uncertain operation would be at a real service
// that forgot it; the program then sees "operation_not_found".

import { createHash, timingSafeEqual } from 'node:crypto';
import http from 'node:http';
import { isIP } from 'node:net';
import { performance } from 'node:perf_hooks';

import { FaultBook, FaultError, faultAnswers } from './faults.mjs';
import { Ledger, U32_MAX } from './ledger.mjs';
import { writeCoverLetter } from './letters.mjs';
import {
  RecordError,
  coverLetterForm,
  coverLetterIsValid,
  jobReviewForm,
  letterContextIsValid,
  readBody,
  readReviewPair,
  readScanInput,
  scanInputForm,
  scanInputIsValid,
  scanResultForm,
  scanResultIsValid,
} from './records.mjs';
import { reviewJob } from './reviewer.mjs';

// The desktop program never sends a scan body above this; a letter request
// carries the same texts plus a Review, so it gets more room.
const SCAN_BODY_LIMIT = 786_432;
const LETTER_BODY_LIMIT = 2 * 1024 * 1024;
const OTHER_BODY_LIMIT = 64 * 1024;
const CONTROL_BODY_LIMIT = 4 * 1024 * 1024;
// Past this a client is not sending a body we will ever answer; drop it.
const DISCARD_LIMIT = 16 * 1024 * 1024;
const REQUEST_LOG_LIMIT = 1000;
const START_WINDOW_MS = 60_000;

export const DEFAULT_CREDENTIAL = 'local-dev-credential';
export const DEFAULT_BASE = '/api/';

export const DEFAULT_CONFIG = Object.freeze({
  // How many answers about a new operation say "busy" before it completes.
  pendingAnswers: 0,
  pendingRetryAfterSeconds: 1,
  // Time a new operation spends being worked on before it is answered.
  processingMs: 0,
  model: 'qob-local-reviewer-1',
  // The model named as having answered; null means the configured one.
  answeringModel: null,
  promptVersion: 'job-review-v1',
  letterModel: 'qob-local-letter-1',
  letterAnsweringModel: null,
  letterCost: 1,
  scanCost: 1,
  policyAvailable: true,
  concurrency: 4,
  startsPerMinute: 30,
  // Opt-in: refuse a new scan past the two limits above with 429
  // "concurrency_limit" or "rate_limit", as a strict service would, so a client
  // that starts more than the capacity it was told is caught here.
  enforceLimits: false,
  reconciliationRequired: false,
  usagePageSize: 20,
});

const isText = (v) => typeof v === 'string' && v.length > 0;
const isIntIn = (lo, hi) => (v) => Number.isInteger(v) && v >= lo && v <= hi;
const CONFIG_RULES = {
  pendingAnswers: isIntIn(0, 1000),
  pendingRetryAfterSeconds: isIntIn(1, 600),
  processingMs: isIntIn(0, 600_000),
  model: isText,
  answeringModel: (v) => v === null || isText(v),
  promptVersion: isText,
  letterModel: isText,
  letterAnsweringModel: (v) => v === null || isText(v),
  letterCost: isIntIn(-2_147_483_648, 2_147_483_647),
  scanCost: isIntIn(0, U32_MAX),
  policyAvailable: (v) => typeof v === 'boolean',
  concurrency: isIntIn(1, 16),
  startsPerMinute: isIntIn(1, 1_000_000),
  enforceLimits: (v) => typeof v === 'boolean',
  reconciliationRequired: (v) => typeof v === 'boolean',
  usagePageSize: isIntIn(1, 1000),
};

export class ConfigError extends Error {}

export function checkConfig(changes) {
  if (changes === null || typeof changes !== 'object' || Array.isArray(changes)) throw new ConfigError('config is a JSON object');
  for (const [key, value] of Object.entries(changes)) {
    const rule = CONFIG_RULES[key];
    if (!rule) throw new ConfigError(`unknown config key "${key}"`);
    if (!rule(value)) throw new ConfigError(`bad value for "${key}"`);
  }
  return changes;
}

export function isLoopbackHost(host) {
  if (host === 'localhost') return true;
  if (host === '::1') return true;
  return isIP(host) === 4 && host.split('.')[0] === '127';
}

export function normaliseBase(base) {
  let path = base.startsWith('/') ? base : `/${base}`;
  if (!path.endsWith('/')) path += '/';
  if (!/^\/(?:[A-Za-z0-9._~-]+\/)*$/.test(path) || /\/\.{1,2}\//.test(path)) {
    throw new ConfigError(`base path "${base}" must be plain path segments, like /api/`);
  }
  return path;
}

const V4_KEY = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The usage cursor arrives in any standard UUID text form; ids are stored in
// the lower-case hyphenated one.
const HYPHENATED_UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export function normaliseUuid(text) {
  let inner = null;
  if (/^urn:uuid:/i.test(text)) inner = text.slice(9);
  else if (text.startsWith('{') && text.endsWith('}')) inner = text.slice(1, -1);
  if (inner !== null) return HYPHENATED_UUID.test(inner) ? inner.toLowerCase() : null;
  if (HYPHENATED_UUID.test(text)) return text.toLowerCase();
  if (/^[0-9a-fA-F]{32}$/.test(text)) {
    const t = text.toLowerCase();
    return `${t.slice(0, 8)}-${t.slice(8, 12)}-${t.slice(12, 16)}-${t.slice(16, 20)}-${t.slice(20)}`;
  }
  return null;
}

const sha256 = (text) => createHash('sha256').update(text).digest();

// Equal-length digests keep the comparison's time independent of where two
// secrets first differ and of the length of the guess.
function sameSecret(given, expected) {
  return timingSafeEqual(sha256(given), sha256(expected));
}

const json = (status, value, headers = []) => ({ status, headers, body: JSON.stringify(value) });
const scanError = (status, code, retryable, headers = []) => json(status, { code, retryable }, headers);
const notFound = () => json(404, { error: 'not_found' });

const OUTCOME_STATUS = {
  unauthorized: 401,
  insufficient_balance: 402,
  operation_not_found: 404,
  idempotency_conflict: 409,
  recovery_expired: 410,
  body_too_large: 413,
  invalid_input: 400,
  rate_limit: 429,
  provider_rate_limit: 429,
  concurrency_limit: 429,
};

function parseOutcome(given) {
  const fail = (what) => {
    throw new ConfigError(what);
  };
  if (given === null || typeof given !== 'object' || Array.isArray(given)) fail('an outcome is a JSON object');
  for (const key of Object.keys(given)) {
    if (!['kind', 'code', 'retryable', 'status', 'retryAfter', 'pendingAnswers'].includes(key)) fail(`unknown outcome field "${key}"`);
  }
  const kind = given.kind ?? '*';
  if (!['*', 'scan', 'coverLetter'].includes(kind)) fail('kind is "scan", "coverLetter" or "*"');
  if (given.code !== undefined && !isText(given.code)) fail('code is a non-empty string');
  if (given.pendingAnswers !== undefined && !isIntIn(0, 1000)(given.pendingAnswers)) fail('pendingAnswers is 0 to 1000');
  if (given.code === undefined && given.pendingAnswers === undefined) fail('an outcome needs a code or pendingAnswers');
  const retryable = given.retryable ?? false;
  if (typeof retryable !== 'boolean') fail('retryable is a boolean');
  const status = given.status ?? OUTCOME_STATUS[given.code] ?? (retryable ? 503 : 422);
  if (!isIntIn(400, 599)(status)) fail('status is 400 to 599');
  if (given.retryAfter !== undefined && !/^[\x20-\x7e]+$/.test(String(given.retryAfter))) fail('bad retryAfter');
  return {
    kind,
    pendingAnswers: given.pendingAnswers ?? null,
    error:
      given.code === undefined
        ? null
        : { status, code: given.code, retryable, headers: given.retryAfter === undefined ? [] : [['Retry-After', String(given.retryAfter)]] },
  };
}

function hostIsLoopback(hostHeader) {
  if (typeof hostHeader !== 'string') return false;
  const m = /^(\[[^\]]*\]|[^:]*)(?::\d+)?$/.exec(hostHeader);
  if (!m) return false;
  const name = m[1].startsWith('[') ? m[1].slice(1, -1) : m[1].toLowerCase();
  return isLoopbackHost(name);
}

function redactHeaders(rawHeaders) {
  const pairs = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) {
    const [name, value] = [rawHeaders[i], rawHeaders[i + 1]];
    const secret = name.toLowerCase() === 'authorization';
    pairs.push([name, secret ? value.replace(/^(\S+\s+)?.*$/s, (_, scheme) => `${scheme ?? ''}[redacted]`) : value]);
  }
  return pairs;
}

function readRequestBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= limit) chunks.push(chunk);
      else if (size > DISCARD_LIMIT) req.destroy();
    });
    req.on('end', () => resolve({ bytes: Buffer.concat(chunks), size, tooLarge: size > limit }));
    req.on('error', reject);
    req.on('close', () => {
      if (!req.complete) reject(new Error('request aborted'));
    });
  });
}

export function createScanService(options = {}) {
  const credential = options.credential ?? DEFAULT_CREDENTIAL;
  const controlToken = options.controlToken ?? null;
  const base = normaliseBase(options.base ?? DEFAULT_BASE);
  const startingBalance = options.balance ?? 100;
  const startingConfig = Object.freeze({ ...DEFAULT_CONFIG, ...checkConfig({ ...(options.config ?? {}) }) });
  if (!Number.isInteger(startingBalance) || startingBalance < 0 || startingBalance > U32_MAX) {
    throw new ConfigError('the balance is an integer from 0 to 4294967295');
  }

  let config;
  let ledger;
  let operations; // operation key -> operation
  let faults;
  let outcomes;
  let requestLog;
  let requestSeq;
  let starts; // times of accepted scans, for the per-minute window
  let processing; // operations being worked on right now
  let processingHighWater; // the most that were ever worked on at once
  let refusals; // new scans refused past the limits, by code
  let served; // service requests answered and the time from their arrival to their answer
  let generation = 0; // raised by every reset; work begun before one settles nowhere
  const hanging = new Set();
  const held = new Map(); // request seq -> { method, path, res, settle: (released) => void }
  const sleepers = new Set();

  function reset() {
    generation += 1;
    config = { ...startingConfig };
    ledger = new Ledger(startingBalance);
    operations = new Map();
    faults = new FaultBook();
    outcomes = [];
    requestLog = [];
    requestSeq = 0;
    starts = [];
    processing = 0;
    processingHighWater = 0;
    refusals = { concurrency_limit: 0, rate_limit: 0 };
    served = { requests: 0, ms: 0 };
    for (const res of hanging) res.destroy();
    hanging.clear();
    dropHeld();
  }
  reset();

  function sleep(ms) {
    if (ms <= 0) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        sleepers.delete(timer);
        resolve();
      }, ms);
      sleepers.add(timer);
    });
  }

  // Resolves true once the control interface lets the request go, false when it was
  // dropped first (a reset, the client gone, the service closing).
  function holdUntilReleased(seq, method, path, res) {
    return new Promise((resolve) => {
      const entry = { method, path, res, settle: resolve };
      held.set(seq, entry);
      res.on('close', () => {
        if (held.get(seq) === entry) held.delete(seq);
        resolve(false);
      });
    });
  }

  function releaseHeld() {
    const count = held.size;
    for (const entry of held.values()) entry.settle(true);
    held.clear();
    return count;
  }

  // Held requests are dropped unanswered: work begun before a reset settles nowhere.
  function dropHeld() {
    for (const entry of held.values()) {
      entry.res.destroy();
      entry.settle(false);
    }
    held.clear();
  }

  const busy = () => scanError(503, 'busy', true, [['Retry-After', String(config.pendingRetryAfterSeconds)]]);

  function credentialState(req) {
    const given = req.headers.authorization;
    if (given === undefined) return 'absent';
    // The scheme name is case-insensitive in HTTP; the token is compared whole.
    const m = /^([^ ]+) (.*)$/s.exec(given);
    const accepted = m !== null && m[1].toLowerCase() === 'bearer' && sameSecret(m[2], credential);
    return accepted ? 'accepted' : 'rejected';
  }

  // ---- operations (scans and letters share one key space) ----

  function takeOutcome(kind) {
    const index = outcomes.findIndex((o) => o.kind === '*' || o.kind === kind);
    return index < 0 ? null : outcomes.splice(index, 1)[0];
  }

  function finish(op) {
    op.answersLeft = 0;
    if (op.plannedError) {
      op.ledger.release(op.key, op.cost);
      op.ledger.settleUsage(op.usage, 'failed', 0, op.plannedError.code);
      op.status = 'failed';
      op.error = op.plannedError;
      // A retryable failure leaves nothing behind: the key may be sent again
      // and a poll of it finds no operation.
      if (op.error.retryable && operations.get(op.key) === op) operations.delete(op.key);
    } else {
      op.ledger.consume(op.key, op.cost);
      op.ledger.settleUsage(op.usage, 'complete', op.cost);
      op.status = 'complete';
    }
    return answerFor(op);
  }

  function answerFor(op) {
    switch (op.status) {
      case 'processing':
        return busy();
      case 'pending':
        if (op.answersLeft > 0) {
          op.answersLeft -= 1;
          return busy();
        }
        return finish(op);
      case 'complete':
        return { status: 200, headers: [], body: op.resultBody };
      default:
        return scanError(op.error.status, op.error.code, op.error.retryable, op.error.headers);
    }
  }

  function produce(op) {
    // Our own output gets the checks the program applies; one that failed
    // them would be reported as a failure, never delivered as a result.
    try {
      if (op.kind === 'scan') {
        const result = scanResultForm(reviewJob(op.request, config));
        if (scanResultIsValid(result)) return JSON.stringify(result);
      } else {
        const letter = coverLetterForm(writeCoverLetter(op.request, config));
        if (coverLetterIsValid(letter)) return JSON.stringify(letter);
      }
    } catch {
      // fall through to the failure below
    }
    return null;
  }

  function recentStarts(now = Date.now()) {
    while (starts.length > 0 && now - starts[0] >= START_WINDOW_MS) starts.shift();
    return starts;
  }

  // A new scan past the service's own limits, when they are enforced: refused
  // before anything is reserved or remembered, so the same key may come again.
  function limitRefusal(kind) {
    if (!config.enforceLimits || kind !== 'scan') return null;
    const now = Date.now();
    let code = null;
    let wait = 1;
    if (processing >= config.concurrency) code = 'concurrency_limit';
    else if (recentStarts(now).length >= config.startsPerMinute) {
      code = 'rate_limit';
      wait = Math.max(1, Math.ceil((starts[0] + START_WINDOW_MS - now) / 1000));
    }
    if (code === null) return null;
    refusals[code] += 1;
    return scanError(429, code, true, [['Retry-After', String(Math.min(600, wait))]]);
  }

  // `arrivedAt`: performance.now() when the request came in. The processing time counts
  // from then and the result is worked out first, so a scan is answered as long after
  // its request as configured, whatever reading, checking and reviewing took.
  async function startOperation(key, kind, request, fingerprint, arrivedAt) {
    const refused = limitRefusal(kind);
    if (refused) return refused;
    const cost = kind === 'scan' ? config.scanCost : config.letterCost;
    // The operation keeps the ledger it was charged on, so a reset while it
    // is being worked on cannot settle it against the fresh one.
    const op = { key, kind, request, fingerprint, cost: Math.max(0, cost), ledger, createdAt: new Date().toISOString() };
    operations.set(key, op);
    op.usage = ledger.openUsage(key, kind);
    if (!ledger.reserve(key, op.cost)) {
      op.status = 'failed';
      op.error = { status: 402, code: 'insufficient_balance', retryable: false, headers: [] };
      ledger.settleUsage(op.usage, 'failed', 0, op.error.code);
      return answerFor(op);
    }
    if (kind === 'scan') starts.push(Date.now());
    const outcome = takeOutcome(kind);
    op.status = 'processing';
    const startedIn = generation;
    processing += 1;
    processingHighWater = Math.max(processingHighWater, processing);
    const resultBody = produce(op);
    try {
      await sleep(config.processingMs - (performance.now() - arrivedAt));
    } finally {
      if (generation === startedIn) processing -= 1;
    }
    op.resultBody = resultBody;
    op.plannedError =
      outcome?.error ?? (op.resultBody === null ? { status: 502, code: 'invalid_output', retryable: false, headers: [] } : null);
    op.status = 'pending';
    op.answersLeft = outcome?.pendingAnswers ?? config.pendingAnswers;
    return answerFor(op);
  }

  async function submit(kind, req, body) {
    const key = req.headers['idempotency-key'];
    if (typeof key !== 'string' || !V4_KEY.test(key)) return scanError(400, 'invalid_input', false);
    if (!/^application\/json\s*(;\s*charset=utf-8\s*)?$/i.test(req.headers['content-type'] ?? '')) {
      return scanError(415, 'invalid_input', false);
    }
    if (body.tooLarge) return scanError(413, 'body_too_large', false);
    let request;
    try {
      request = readBody(body.bytes, kind === 'scan' ? readScanInput : readReviewPair);
    } catch (e) {
      if (e instanceof RecordError) return scanError(400, 'invalid_input', false);
      throw e;
    }
    const valid = kind === 'scan' ? scanInputIsValid(request) : letterContextIsValid(request);
    if (!valid) return scanError(400, 'invalid_input', false);
    const canonical =
      kind === 'scan'
        ? scanInputForm(request)
        : { candidate: scanInputForm(request.candidate), review: jobReviewForm(request.review) };
    const fingerprint = sha256(`${kind}\n${JSON.stringify(canonical)}`).toString('hex');
    const existing = operations.get(key);
    if (existing) {
      if (existing.kind !== kind || existing.fingerprint !== fingerprint) return scanError(409, 'idempotency_conflict', false);
      return answerFor(existing);
    }
    return startOperation(key, kind, request, fingerprint, req.arrivedAt);
  }

  function lookup(kind, key) {
    const op = operations.get(key);
    if (!op || op.kind !== kind) return scanError(404, 'operation_not_found', false);
    return answerFor(op);
  }

  // ---- endpoints ----

  function capacity() {
    const now = Date.now();
    recentStarts(now);
    const availableSlots = Math.max(0, config.concurrency - processing);
    const startsRemaining = Math.max(0, config.startsPerMinute - starts.length);
    let retryAfterSeconds = 0;
    if (startsRemaining === 0) retryAfterSeconds = Math.max(1, Math.ceil((starts[0] + START_WINDOW_MS - now) / 1000));
    else if (availableSlots === 0) retryAfterSeconds = 1;
    return {
      concurrency: config.concurrency,
      reconciliationRequired: config.reconciliationRequired,
      availableSlots,
      startsPerMinute: config.startsPerMinute,
      startsRemaining,
      retryAfterSeconds: Math.min(600, retryAfterSeconds),
      balance: ledger.balance(),
    };
  }

  function usage(url) {
    const cursors = url.searchParams.getAll('cursor');
    if (cursors.length > 1) return scanError(400, 'invalid_input', false);
    let cursor = null;
    if (cursors.length === 1) {
      cursor = normaliseUuid(cursors[0]);
      if (cursor === null) return scanError(400, 'invalid_input', false);
    }
    const page = ledger.usagePage(cursor, config.usagePageSize);
    return page === undefined ? scanError(400, 'invalid_input', false) : json(200, page);
  }

  const ROUTES = [
    { path: 'healthz', method: 'GET', open: true, run: () => json(200, { status: 'ok' }) },
    { path: 'v1/quota', method: 'GET', run: () => json(200, ledger.balance()) },
    { path: 'v1/usage', method: 'GET', run: (req, url) => usage(url) },
    { path: 'v1/analysis', method: 'GET', run: () => json(200, { model: config.model, promptVersion: config.promptVersion }) },
    { path: 'v1/capacity', method: 'GET', run: () => json(200, capacity()) },
    { path: 'v1/scans', method: 'POST', limit: SCAN_BODY_LIMIT, run: (req, url, body) => submit('scan', req, body) },
    { pattern: /^v1\/scans\/([^/]+)$/, method: 'GET', run: (req, url, body, key) => lookup('scan', key) },
    {
      path: 'v1/cover-letters/policy',
      method: 'GET',
      run: () => json(200, config.policyAvailable ? { model: config.letterModel, creditCost: config.letterCost } : null),
    },
    { path: 'v1/cover-letters', method: 'POST', limit: LETTER_BODY_LIMIT, run: (req, url, body) => submit('coverLetter', req, body) },
    { pattern: /^v1\/cover-letters\/([^/]+)$/, method: 'GET', run: (req, url, body, key) => lookup('coverLetter', key) },
  ];

  function findRoute(path) {
    for (const route of ROUTES) {
      if (route.path === path) return [route, null];
      const m = route.pattern?.exec(path);
      if (m) return [route, m[1]];
    }
    return [null, null];
  }

  async function answer(route, param, req, url, body, credentialSeen) {
    if (!route) return notFound();
    if (!route.open && credentialSeen !== 'accepted') {
      return scanError(401, 'unauthorized', false, [['WWW-Authenticate', 'Bearer']]);
    }
    if (req.method !== route.method) return scanError(405, 'invalid_input', false, [['Allow', route.method]]);
    return route.run(req, url, body, param);
  }

  // ---- delivery ----

  function deliver(res, response, action) {
    if (res.destroyed) return;
    if (action === 'close') {
      res.socket?.destroy();
      return;
    }
    if (action === 'hang') {
      hanging.add(res);
      res.on('close', () => hanging.delete(res));
      return;
    }
    const noBody = response.status === 204 || response.status === 304;
    const body = noBody ? Buffer.alloc(0) : Buffer.from(response.body ?? '', 'utf8');
    const headers = [['Cache-Control', 'no-store']];
    const named = new Set(response.headers.map(([name]) => name.toLowerCase()));
    if (!noBody && !named.has('content-type')) headers.push(['Content-Type', 'application/json; charset=utf-8']);
    if (!noBody && !named.has('content-length')) headers.push(['Content-Length', String(body.length)]);
    for (const [name, value] of response.headers) headers.push([name, value]);
    res.writeHead(response.status, headers.flat());
    if (action === 'closeMidBody') {
      // Promise the whole body, send half of it, then drop the connection.
      const half = body.subarray(0, Math.floor(body.length / 2));
      if (half.length === 0) {
        res.flushHeaders();
        res.socket?.end();
      } else {
        res.write(half, () => res.destroy());
      }
      return;
    }
    res.end(body);
  }

  async function serve(req, res) {
    const url = new URL(req.url, 'http://loopback.invalid');
    // A page elsewhere that rebinds its own name to this address still sends
    // its own name as the host; only loopback names are served.
    if (!hostIsLoopback(req.headers.host)) {
      req.resume();
      return deliver(res, { status: 421, headers: [['Content-Type', 'text/plain']], body: 'loopback host names only\n' });
    }
    if (url.pathname === '/__control' || url.pathname.startsWith('/__control/')) return control(req, res, url);
    const startedIn = generation;
    res.on('finish', () => {
      if (generation !== startedIn) return;
      served.requests += 1;
      served.ms += performance.now() - req.arrivedAt;
    });
    const relative = url.pathname.startsWith(base) ? url.pathname.slice(base.length) : null;
    const [route, param] = relative === null ? [null, null] : findRoute(relative);
    const body = await readRequestBody(req, route?.limit ?? OTHER_BODY_LIMIT);
    const credentialSeen = credentialState(req);
    const fault = relative === null ? null : faults.take(req.method, relative);
    requestSeq += 1;
    requestLog.push({
      seq: requestSeq,
      at: new Date().toISOString(),
      method: req.method,
      path: req.url,
      httpVersion: req.httpVersion,
      headers: redactHeaders(req.rawHeaders),
      credential: credentialSeen,
      bodyBytes: body.size,
      body: body.bytes.toString('utf8'),
      faulted: fault !== null,
    });
    if (requestLog.length > REQUEST_LOG_LIMIT) requestLog.shift();

    if (!fault) return deliver(res, await answer(route, param, req, url, body, credentialSeen), 'respond');
    const scripted = { status: fault.status, headers: fault.headers, body: fault.body ?? '' };
    // A held request that is dropped instead is never answered and, in phase
    // "before", never reaches the service.
    const seq = requestSeq;
    const wait = async () => {
      await sleep(fault.delayMs);
      return !fault.hold || holdUntilReleased(seq, req.method, req.url, res);
    };
    if (fault.phase === 'before') {
      if (!(await wait())) return undefined;
      if (faultAnswers(fault)) return deliver(res, scripted, fault.action);
      return deliver(res, await answer(route, param, req, url, body, credentialSeen), fault.action);
    }
    const real = await answer(route, param, req, url, body, credentialSeen);
    if (!(await wait())) return undefined;
    return deliver(res, fault.status !== null ? scripted : real, fault.action);
  }

  // ---- control interface for tests ----

  function controlState() {
    return {
      base,
      config,
      balance: ledger.balance(),
      operations: [...operations.values()].map((op) => ({
        key: op.key,
        kind: op.kind,
        status: op.status,
        cost: op.cost,
        answersLeft: op.answersLeft ?? 0,
        code: op.error?.code ?? null,
        createdAt: op.createdAt,
      })),
      faults: faults.list(),
      // Requests a fault holds, oldest first, by their number in the request log.
      held: [...held].map(([seq, { method, path }]) => ({ seq, method, path })),
      outcomes,
      // Scans being worked on now, the most at once since the last reset, the
      // start times (ms since the epoch) of the last minute and the refusals.
      inFlight: processing,
      inFlightHighWater: processingHighWater,
      recentStarts: [...recentStarts()],
      refusals: { ...refusals },
      served: { ...served },
    };
  }

  async function control(req, res, url) {
    const given = req.headers['x-qob-control-token'];
    if (controlToken === null) {
      req.resume();
      return deliver(res, notFound(), 'respond');
    }
    if (typeof given !== 'string' || !sameSecret(given, controlToken)) {
      req.resume();
      return deliver(res, json(403, { error: 'control token required' }), 'respond');
    }
    const body = await readRequestBody(req, CONTROL_BODY_LIMIT);
    const route = `${req.method} ${url.pathname.slice('/__control'.length)}`;
    let input;
    const parsed = () => {
      if (body.tooLarge) throw new ConfigError('control body too large');
      try {
        return JSON.parse(body.bytes.toString('utf8'));
      } catch {
        throw new ConfigError('control body is not JSON');
      }
    };
    try {
      switch (route) {
        case 'GET /state':
          return deliver(res, json(200, controlState()), 'respond');
        case 'GET /ledger':
          return deliver(res, json(200, { balance: ledger.balance(), entries: ledger.entries, usage: ledger.usage }), 'respond');
        case 'GET /requests':
          return deliver(res, json(200, { requests: requestLog }), 'respond');
        case 'DELETE /requests':
          requestLog = [];
          return deliver(res, json(200, { requests: [] }), 'respond');
        case 'POST /faults':
          faults.add(parsed());
          return deliver(res, json(200, { faults: faults.list() }), 'respond');
        case 'DELETE /faults':
          faults.clear();
          return deliver(res, json(200, { faults: [] }), 'respond');
        case 'POST /release':
          return deliver(res, json(200, { released: releaseHeld() }), 'respond');
        case 'POST /outcomes':
          input = parsed();
          outcomes.push(...(Array.isArray(input) ? input : [input]).map(parseOutcome));
          return deliver(res, json(200, { outcomes }), 'respond');
        case 'POST /balance':
          input = parsed();
          if (!isIntIn(0, U32_MAX)(input?.remaining) || input.remaining + ledger.reserved > U32_MAX) {
            throw new ConfigError('remaining is an integer from 0 to 4294967295 (with what is reserved)');
          }
          ledger.setRemaining(input.remaining);
          return deliver(res, json(200, ledger.balance()), 'respond');
        case 'POST /config':
          Object.assign(config, checkConfig(parsed()));
          return deliver(res, json(200, config), 'respond');
        case 'POST /reset':
          reset();
          return deliver(res, json(200, controlState()), 'respond');
        default:
          return deliver(res, notFound(), 'respond');
      }
    } catch (e) {
      if (e instanceof ConfigError || e instanceof FaultError) return deliver(res, json(400, { error: e.message }), 'respond');
      throw e;
    }
  }

  const server = http.createServer((req, res) => {
    req.arrivedAt = performance.now();
    serve(req, res).catch(() => {
      if (res.headersSent || res.destroyed) res.destroy();
      else deliver(res, { status: 500, headers: [['Content-Type', 'text/plain']], body: 'internal error\n' }, 'respond');
    });
  });

  let address = null;
  return {
    server,
    base,
    get url() {
      if (!address) return null;
      const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
      return `http://${host}:${address.port}${base}`;
    },
    async listen(host = '127.0.0.1', port = 0) {
      if (!isLoopbackHost(host)) throw new ConfigError(`refusing to listen on ${host}: loopback addresses only`);
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen({ host, port, exclusive: true }, () => {
          server.off('error', reject);
          resolve();
        });
      });
      address = server.address();
      // "localhost" is resolved by the system; make sure it really was loopback.
      if (!isLoopbackHost(address.address)) {
        await this.close();
        throw new ConfigError(`refusing to serve on ${address.address}: not a loopback address`);
      }
      return this.url;
    },
    async close() {
      for (const timer of sleepers) clearTimeout(timer);
      sleepers.clear();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}
