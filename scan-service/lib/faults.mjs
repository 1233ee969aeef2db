// Scripted misbehaviour for tests. A fault matches requests by method and by
// path relative to the service's base path ("v1/scans", "v1/scans/*", "*"),
// is used for a number of matching requests, and shapes how the request is
// answered: a delay, a scripted status/headers/body, a connection closed
// before any answer or in the middle of the body, or no answer at all. A held
// request also waits, after its delay, until the control interface lets it go:
// a test then changes the world at a known point of the client's work rather
// than racing it.
//
// phase "before" (the default): when the fault answers for the request (it has
// a status, or closes, or hangs), the request never reaches the service and
// nothing changes there. phase "after": the service handles the request first
// (credits move, operations complete) and the fault then spoils the answer,
// which is how a lost response is staged.

const ACTIONS = ['respond', 'close', 'closeMidBody', 'hang'];
const FIELDS = new Set(['method', 'path', 'times', 'phase', 'delayMs', 'hold', 'status', 'headers', 'retryAfter', 'body', 'action']);
const HEADER_VALUE = /^[\t\x20-\x7e\x80-\xff]*$/;
const HEADER_NAME = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

export class FaultError extends Error {}

function check(condition, what) {
  if (!condition) throw new FaultError(what);
}

export function parseFault(given) {
  check(given !== null && typeof given === 'object' && !Array.isArray(given), 'a fault is a JSON object');
  for (const key of Object.keys(given)) check(FIELDS.has(key), `unknown fault field "${key}"`);
  const fault = {
    method: given.method === undefined ? '*' : given.method,
    path: given.path,
    remaining: given.times === undefined ? 1 : given.times,
    phase: given.phase ?? 'before',
    delayMs: given.delayMs ?? 0,
    hold: given.hold ?? false,
    status: given.status ?? null,
    headers: [],
    body: given.body === undefined ? null : typeof given.body === 'string' ? given.body : JSON.stringify(given.body),
    action: given.action ?? 'respond',
  };
  check(typeof fault.method === 'string' && /^(\*|[A-Z]+)$/.test(fault.method), 'method is "*" or an upper-case method');
  check(typeof fault.path === 'string' && fault.path.length > 0 && !fault.path.startsWith('/'), 'path is relative to the base path, e.g. "v1/scans"');
  check(fault.remaining === 'always' || (Number.isInteger(fault.remaining) && fault.remaining >= 1), 'times is a positive integer or "always"');
  check(fault.phase === 'before' || fault.phase === 'after', 'phase is "before" or "after"');
  check(Number.isInteger(fault.delayMs) && fault.delayMs >= 0 && fault.delayMs <= 600_000, 'delayMs is 0 to 600000');
  check(typeof fault.hold === 'boolean', 'hold is a boolean');
  check(fault.status === null || (Number.isInteger(fault.status) && fault.status >= 200 && fault.status <= 599), 'status is 200 to 599');
  check(ACTIONS.includes(fault.action), `action is one of ${ACTIONS.join(', ')}`);
  check(fault.body === null || fault.status !== null, 'a scripted body needs a status');
  const headers = given.headers ?? {};
  check(headers !== null && typeof headers === 'object' && !Array.isArray(headers), 'headers is an object');
  for (const [name, value] of Object.entries(headers)) {
    check(HEADER_NAME.test(name), `bad header name "${name}"`);
    for (const one of Array.isArray(value) ? value : [value]) {
      check(typeof one === 'string' || Number.isInteger(one), `header "${name}" needs string values`);
      check(HEADER_VALUE.test(String(one)), `header "${name}" holds a byte that cannot be sent`);
      fault.headers.push([name, String(one)]);
    }
  }
  if (given.retryAfter !== undefined) {
    check(typeof given.retryAfter === 'string' || Number.isInteger(given.retryAfter), 'retryAfter is a string or an integer');
    check(HEADER_VALUE.test(String(given.retryAfter)), 'retryAfter holds a byte that cannot be sent');
    fault.headers.push(['Retry-After', String(given.retryAfter)]);
  }
  return fault;
}

function pathMatches(pattern, path) {
  if (pattern === '*') return true;
  if (pattern.endsWith('*')) return path.startsWith(pattern.slice(0, -1));
  return pattern === path;
}

export class FaultBook {
  #faults = [];

  add(givenFaults) {
    const parsed = (Array.isArray(givenFaults) ? givenFaults : [givenFaults]).map(parseFault);
    this.#faults.push(...parsed);
    return parsed.length;
  }

  clear() {
    this.#faults = [];
  }

  list() {
    return this.#faults.map((f) => ({ ...f }));
  }

  // The first fault that matches, used up by one; null when none matches.
  take(method, path) {
    const index = this.#faults.findIndex((f) => (f.method === '*' || f.method === method) && pathMatches(f.path, path));
    if (index < 0) return null;
    const fault = this.#faults[index];
    if (fault.remaining !== 'always') {
      fault.remaining -= 1;
      if (fault.remaining === 0) this.#faults.splice(index, 1);
    }
    return fault;
  }
}

// Whether the fault answers in place of the service.
export function faultAnswers(fault) {
  return fault.status !== null || fault.action === 'close' || fault.action === 'hang';
}
