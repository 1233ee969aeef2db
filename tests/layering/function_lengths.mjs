// Lists every function in src/ longer than the limit, counted from the first line of
// its signature to its closing brace. It reads braces, not C++: comments, string and
// character literals and preprocessor lines are blanked first, and a brace opens a
// function when what stands before it at namespace or class level ends like a
// signature (a closing parenthesis, qualifiers, a trailing return type or a
// constructor's initialiser list). Lambdas and local classes count toward the
// function that holds them.
//
//   node function_lengths.mjs <src folder> [limit]
// Exits 1 and names each function over the limit that is not allowed below.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

// The URL parser's state machine is one function on purpose: it follows the
// standard's states one case each, and splitting it would scatter them. The run's loop
// stays until its wake-ups become one event queue; its entry goes then. An entry whose
// function is no longer over the limit fails too, so the list never outlives it.
const allowed = new Set(['platform/url.cpp:Parser::run']);

function blank(text) {
  const out = text.split('');
  const wipe = (from, to) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n') out[k] = ' ';
  };
  let i = 0;
  let lineStart = true;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (lineStart && /[ \t]/.test(c)) { i++; continue; }
    if (lineStart && c === '#') {
      let j = i;
      while (j < text.length && text[j] !== '\n') {
        if (text[j] === '\\' && text[j + 1] === '\n') j++;
        j++;
      }
      wipe(i, j); i = j; continue;
    }
    lineStart = c === '\n';
    if (c === '/' && next === '/') {
      const j = text.indexOf('\n', i); const end = j < 0 ? text.length : j;
      wipe(i, end); i = end; continue;
    }
    if (c === '/' && next === '*') {
      const j = text.indexOf('*/', i + 2); const end = j < 0 ? text.length : j + 2;
      wipe(i, end); i = end; continue;
    }
    if (c === 'R' && next === '"' && !/[\w]/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + 2);
      const delim = text.slice(i + 2, open);
      const close = text.indexOf(')' + delim + '"', open);
      const end = close < 0 ? text.length : close + delim.length + 2;
      wipe(i + 1, end); i = end; continue;
    }
    if (c === '"' || (c === "'" && !/[0-9a-fA-F]/.test(text[i - 1] ?? ''))) {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      wipe(i + 1, j); i = j + 1; continue;
    }
    i++;
  }
  return out.join('');
}

const signatureEnd =
  /\)\s*(?:const|noexcept(?:\s*\([^()]*\))?|override|final|mutable|volatile|&&?|->\s*[\w:<>,\s*&]+?|\s)*$/;

export function longFunctions(text, limit) {
  const code = blank(text);
  const lineOf = [];
  let line = 1;
  for (let k = 0; k < code.length; k++) { lineOf.push(line); if (code[k] === '\n') line++; }
  const stack = [];  // 'scope' | 'function' | 'other'
  let statementStart = 0;
  let functionStart = null;
  let functionName = '';
  const found = [];
  for (let k = 0; k < code.length; k++) {
    const c = code[k];
    const inFunction = stack.includes('function');
    if (c === ';' && !inFunction && stack.at(-1) !== 'other') statementStart = k + 1;
    if (c === '{') {
      if (inFunction) { stack.push('other'); continue; }
      if (stack.at(-1) === 'other') { stack.push('other'); continue; }
      const header = code.slice(statementStart, k).trim()
        .replace(/^(?:public|private|protected)\s*:(?!:)/, '').trim();
      const withoutTemplate = header.replace(/^template\s*<[^{;]*?>\s*(?=[a-zA-Z_\[])/, '');
      if (/^(?:namespace\b|extern\b|(?:class|struct|union|enum)\b)/.test(withoutTemplate) || header === '') {
        stack.push('scope'); statementStart = k + 1; continue;
      }
      // An operator's own symbol is no initialiser's "=" nor a parameter list.
      const named = header.replace(/\boperator\s*(?:\(\)|[^\s(]+)/, (m) => m.replace(/\W/g, '_'));
      const beforeParen = named.split('(')[0].trim();
      const initialiserList = /\)\s*(?:noexcept\s*)?:(?!:)/.test(named);
      // A member's braces inside a constructor's initialiser list: the body comes later.
      if (initialiserList && /[\w>]\s*$/.test(named)) { stack.push('other'); continue; }
      if (!/=/.test(beforeParen) && named.includes('(') && (signatureEnd.test(named) || initialiserList)) {
        stack.push('function');
        const offset = code.indexOf(header, statementStart);
        functionStart = lineOf[offset];
        functionName = (beforeParen.match(/([~\w:]+)\s*$/) ?? ['', '?'])[1];
        continue;
      }
      stack.push('other');
      continue;
    }
    if (c === '}') {
      const kind = stack.pop();
      if (kind === 'function' && !stack.includes('function')) {
        const length = lineOf[k] - functionStart + 1;
        if (length > limit) found.push({ name: functionName, line: functionStart, length });
        statementStart = k + 1;
      } else if (kind === 'scope') {
        statementStart = k + 1;
      }
    }
  }
  return found;
}

function* sources(folder) {
  for (const entry of readdirSync(folder).sort()) {
    const path = join(folder, entry);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(cpp|hpp)$/.test(entry)) yield path;
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const src = process.argv[2] ?? new URL('../../src', import.meta.url).pathname;
  const limit = Number(process.argv[3] ?? 80);
  let failures = 0;
  const seen = new Set();
  for (const path of sources(src)) {
    const file = relative(src, path);
    for (const f of longFunctions(readFileSync(path, 'utf8'), limit)) {
      const key = `${file}:${f.name}`;
      if (allowed.has(key)) { seen.add(key); continue; }
      console.log(`${file}:${f.line}: ${f.name} is ${f.length} lines (limit ${limit})`);
      failures++;
    }
  }
  for (const key of allowed) {
    if (seen.has(key)) continue;
    console.log(`${key} is allowed to be long but is not (or is gone): take it off the list`);
    failures++;
  }
  if (failures) { console.log(`${failures} failures (limit ${limit} lines)`); process.exit(1); }
  console.log(`no function is longer than ${limit} lines`);
}
