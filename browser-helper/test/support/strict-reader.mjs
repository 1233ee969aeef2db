// The desktop program's reading of a helper envelope, written independently of the
// helper's writer: exactly one JSON value in valid UTF-8 within the byte limit,
// known keys matched exactly and given once, integers told from fractions, every
// member of the type the program expects. Anything else throws.

const WHITE = new Set([' ', '\t', '\n', '\r']);

// JSON text to a tree that keeps what JSON.parse loses: repeated keys and the
// written form of numbers.
export function parseStrictJson(text) {
  let i = 0;
  const fail = (what) => {
    throw new SyntaxError(`${what} at offset ${i}`);
  };
  const skipWhite = () => {
    while (i < text.length && WHITE.has(text[i])) i += 1;
  };
  const value = () => {
    skipWhite();
    const c = text[i];
    if (c === '{') return object();
    if (c === '[') return array();
    if (c === '"') return { type: 'string', value: string() };
    if (c === '-' || (c >= '0' && c <= '9')) return number();
    for (const [word, node] of [['true', { type: 'boolean', value: true }], ['false', { type: 'boolean', value: false }],
      ['null', { type: 'null' }]]) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return node;
      }
    }
    return fail('unexpected character');
  };
  const object = () => {
    i += 1;
    const entries = new Map();
    skipWhite();
    if (text[i] === '}') {
      i += 1;
      return { type: 'object', entries };
    }
    for (;;) {
      skipWhite();
      if (text[i] !== '"') fail('expected a key');
      const key = string();
      if (entries.has(key)) fail(`repeated key "${key}"`);
      skipWhite();
      if (text[i] !== ':') fail('expected a colon');
      i += 1;
      entries.set(key, value());
      skipWhite();
      if (text[i] === ',') {
        i += 1;
      } else if (text[i] === '}') {
        i += 1;
        return { type: 'object', entries };
      } else {
        fail('expected a comma or a closing brace');
      }
    }
  };
  const array = () => {
    i += 1;
    const items = [];
    skipWhite();
    if (text[i] === ']') {
      i += 1;
      return { type: 'array', items };
    }
    for (;;) {
      items.push(value());
      skipWhite();
      if (text[i] === ',') {
        i += 1;
      } else if (text[i] === ']') {
        i += 1;
        return { type: 'array', items };
      } else {
        fail('expected a comma or a closing bracket');
      }
    }
  };
  const string = () => {
    const match = /^"(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/.exec(text.slice(i));
    if (!match) fail('invalid string');
    i += match[0].length;
    const decoded = JSON.parse(match[0]);
    if (decoded !== decoded.toWellFormed()) fail('string holds a lone surrogate');
    return decoded;
  };
  const number = () => {
    const match = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
    if (!match) fail('invalid number');
    i += match[0].length;
    return { type: 'number', raw: match[0], integer: match[2] === undefined && match[3] === undefined };
  };

  const root = value();
  skipWhite();
  if (i !== text.length) fail('text after the value');
  return root;
}

function expectObject(node, where) {
  if (node?.type !== 'object') throw new TypeError(`${where} is not an object`);
  return node.entries;
}

function requiredString(entries, key, where) {
  const node = entries.get(key);
  if (node?.type !== 'string') throw new TypeError(`${where}.${key} is not a string`);
  return node.value;
}

function optionalString(entries, key, where) {
  const node = entries.get(key);
  if (node === undefined || node.type === 'null') return null;
  if (node.type !== 'string') throw new TypeError(`${where}.${key} is neither a string nor null`);
  return node.value;
}

function integerIn(node, max, where) {
  if (node?.type !== 'number' || !node.integer) throw new TypeError(`${where} is not an integer`);
  const value = BigInt(node.raw);
  if (value < 0n || value > BigInt(max)) throw new RangeError(`${where} is out of range`);
  return Number(value);
}

const CARD_OPTIONAL = ['externalId', 'company', 'location', 'shortDescription'];
const JOB_OPTIONAL = ['title', 'canonicalUrl', 'externalId', 'company', 'location', 'employmentType', 'salary',
  'postedDate', 'shortDescription'];
const DIAGNOSTIC_OPTIONAL = ['engine', 'helperPath', 'configuredUserAgent', 'finalUrl', 'retryAfter', 'title',
  'matchedSignal', 'bodyExcerpt', 'errorMessage'];
const KINDS = {
  search: ['searchCards', 'emptyResults', 'selectorMismatch', 'accessChallenge', 'authenticationRequired', 'error'],
  detail: ['jobDetail', 'accessChallenge', 'authenticationRequired', 'error'],
};

function readCard(node, where) {
  const entries = expectObject(node, where);
  const card = { title: requiredString(entries, 'title', where), url: requiredString(entries, 'url', where) };
  for (const key of CARD_OPTIONAL) card[key] = optionalString(entries, key, where);
  return card;
}

function readJob(node) {
  const entries = expectObject(node, 'job');
  const job = { description: requiredString(entries, 'description', 'job') };
  for (const key of JOB_OPTIONAL) job[key] = optionalString(entries, key, 'job');
  return job;
}

function readDiagnostics(node) {
  if (node === undefined || node.type === 'null') return null;
  const entries = expectObject(node, 'diagnostics');
  const diagnostics = {
    requestedUrl: requiredString(entries, 'requestedUrl', 'diagnostics'),
    stage: requiredString(entries, 'stage', 'diagnostics'),
  };
  for (const key of DIAGNOSTIC_OPTIONAL) diagnostics[key] = optionalString(entries, key, 'diagnostics');
  const status = entries.get('status');
  diagnostics.status = status === undefined || status.type === 'null' ? null : integerIn(status, 65_535, 'diagnostics.status');
  const headers = entries.get('requestHeaders');
  diagnostics.requestHeaders = {};
  if (headers !== undefined) {
    for (const [name, value] of expectObject(headers, 'diagnostics.requestHeaders')) {
      if (value.type !== 'string') throw new TypeError(`request header ${name} is not a string`);
      diagnostics.requestHeaders[name] = value.value;
    }
  }
  return diagnostics;
}

// Reads one envelope of the given form ('search' or 'detail') from the helper's
// raw standard output, as the desktop program would.
export function readEnvelope(bytes, form, limit) {
  if (bytes.length > limit) throw new RangeError(`output of ${bytes.length} bytes exceeds ${limit}`);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  const entries = expectObject(parseStrictJson(text), 'envelope');
  const version = entries.get('protocolVersion');
  const envelope = {
    protocolVersion: integerIn(version, 4_294_967_295, 'protocolVersion'),
    operation: requiredString(entries, 'operation', 'envelope'),
    diagnostics: readDiagnostics(entries.get('diagnostics')),
  };
  const result = expectObject(entries.get('result'), 'result');
  const kind = requiredString(result, 'kind', 'result');
  if (!KINDS[form].includes(kind)) throw new TypeError(`result kind ${kind} is not of the ${form} form`);
  envelope.result = { kind };
  if (kind === 'searchCards') {
    const cards = result.get('cards');
    if (cards?.type !== 'array') throw new TypeError('cards is not an array');
    envelope.result.cards = cards.items.map((card, index) => readCard(card, `cards[${index}]`));
  } else if (kind === 'jobDetail') {
    envelope.result.job = readJob(result.get('job'));
  } else if (kind === 'error') {
    envelope.result.code = requiredString(result, 'code', 'result');
  }
  return envelope;
}
