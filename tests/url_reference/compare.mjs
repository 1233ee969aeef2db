// Runs the URL probe over corpus.jsonl and compares each result with Node.js's URL and
// URLSearchParams. Usage: node compare.mjs <path to qob_url_probe>
//
// Corpus lines are JSON objects (lines that start with "#" and blank lines are skipped):
//   {"input": "...", "base": "..."}  {"formPairs": [["n", "v"]]}  {"formText": "a=b"}
// A URL case may carry "refuse": "<why>" where the URL Standard refuses an input that
// this Node.js accepts; the probe must then refuse it, and Node's answer is only shown.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

const SUPPORTED_PROTOCOLS = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:']);

// The URL Standard added "^" to the path percent-encode set after the URL parser of
// some Node.js releases was written. Where this Node.js leaves "^" bare in a path, its
// answer is brought up to the current set before comparing; nothing else is adjusted.
const nodeLeavesCaretInPath = new URL('http://h/^').pathname === '/^';

function loopbackByHostname(hostname) {
  // Independent statement of the rule over Node's serialisation: the domain localhost,
  // a dotted IPv4 address in 127/8, or [::1].
  return hostname === 'localhost' || /^127\.\d+\.\d+\.\d+$/.test(hostname) || hostname === '[::1]';
}

function referenceUrl(testCase) {
  let url;
  try {
    url = testCase.base === undefined ? new URL(testCase.input) : new URL(testCase.input, testCase.base);
  } catch {
    return { ok: false };
  }
  // Schemes other than the special network ones are refused by our parser.
  if (!SUPPORTED_PROTOCOLS.has(url.protocol)) return { ok: false };
  let { href, pathname } = url;
  if (nodeLeavesCaretInPath && pathname.includes('^')) {
    const userinfo = url.username || url.password
      ? url.username + (url.password ? `:${url.password}` : '') + '@'
      : '';
    const prefix = `${url.protocol}//${userinfo}${url.host}`;
    const fixed = pathname.replaceAll('^', '%5E');
    href = prefix + fixed + href.slice(prefix.length + pathname.length);
    pathname = fixed;
  }
  return {
    ok: true,
    href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname,
    search: url.search,
    hash: url.hash,
    origin: url.origin,
    searchParams: [...url.searchParams],
    loopback: loopbackByHostname(url.hostname),
  };
}

function reference(testCase) {
  if ('input' in testCase) return referenceUrl(testCase);
  if ('formPairs' in testCase) {
    return { ok: true, serialized: new URLSearchParams(testCase.formPairs).toString() };
  }
  if ('formText' in testCase) return { ok: true, pairs: [...new URLSearchParams(testCase.formText)] };
  throw new Error(`unknown case ${JSON.stringify(testCase)}`);
}

const probe = process.argv[2];
if (!probe) {
  console.error('usage: node compare.mjs <url probe>');
  process.exit(2);
}

const corpusText = readFileSync(new URL('./corpus.jsonl', import.meta.url), 'utf8');
const cases = [];
corpusText.split('\n').forEach((line, index) => {
  if (line.trim() === '' || line.startsWith('#')) return;
  try {
    cases.push({ line: index + 1, testCase: JSON.parse(line) });
  } catch (error) {
    console.error(`corpus.jsonl:${index + 1}: not JSON: ${error.message}`);
    process.exit(2);
  }
});

const run = spawnSync(probe, [], {
  input: cases.map(({ testCase }) => JSON.stringify(testCase)).join('\n') + '\n',
  encoding: 'utf8',
  maxBuffer: 64 * 1024 * 1024,
});
if (run.error || run.status !== 0) {
  console.error(`probe failed: ${run.error ?? `exit ${run.status}`}\n${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split('\n').filter((line) => line !== '');
if (answers.length !== cases.length) {
  console.error(`probe answered ${answers.length} lines for ${cases.length} cases`);
  process.exit(1);
}

let mismatches = 0;
let nodeDisagrees = 0;
cases.forEach(({ line, testCase }, i) => {
  const actual = JSON.parse(answers[i]);
  if (testCase.refuse !== undefined) {
    const node = reference(testCase);
    if (node.ok) {
      nodeDisagrees += 1;
      console.log(`corpus.jsonl:${line}: Node.js accepts what the standard refuses (${testCase.refuse}): ${node.href}`);
    }
    if (actual.ok !== false) {
      mismatches += 1;
      console.error(`corpus.jsonl:${line}: ${JSON.stringify(testCase)}`);
      console.error(`  expected a refusal (${testCase.refuse})`);
      console.error(`  probe: ${JSON.stringify(actual)}`);
    }
    return;
  }
  const expected = reference(testCase);
  // A refusal is compared as a refusal; the texts are our own.
  const same = expected.ok ? isDeepStrictEqual(actual, expected) : actual.ok === false;
  if (!same) {
    mismatches += 1;
    console.error(`corpus.jsonl:${line}: ${JSON.stringify(testCase)}`);
    console.error(`  node:  ${JSON.stringify(expected)}`);
    console.error(`  probe: ${JSON.stringify(actual)}`);
  }
});

const caret = nodeLeavesCaretInPath ? ' ("^" in paths brought up to the current standard)' : '';
console.log(`${cases.length - mismatches}/${cases.length} cases pass against Node.js ${process.version}${caret}` +
            (nodeDisagrees ? `; ${nodeDisagrees} refusal(s) by the standard that this Node.js does not make` : ''));
process.exit(mismatches === 0 ? 0 : 1);
