// A strict RFC 8259 reader for request bodies. JSON.parse cannot serve here:
// it keeps the last of two repeated keys and forgets whether a number was
// written as an integer, and the records we accept refuse both.

export class JsonSyntaxError extends Error {}

// Numbers keep their source text so readers can tell 80 from 80.0 or 8e1.
export class JsonNumber {
  constructor(text) {
    this.text = text;
    this.integer = !/[.eE]/.test(text);
  }
}

const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const MAX_DEPTH = 64;

// Objects come back as Maps (insertion order kept), arrays as arrays, numbers
// as JsonNumber, strings, booleans and null as themselves.
export function parseStrictJson(text) {
  let i = 0;
  const n = text.length;

  const fail = (what) => {
    throw new JsonSyntaxError(`${what} at offset ${i}`);
  };
  const skipWhiteSpace = () => {
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) i++;
      else break;
    }
  };
  const literal = (word, value) => {
    if (!text.startsWith(word, i)) fail('unexpected character');
    i += word.length;
    return value;
  };
  const hex4 = () => {
    const digits = text.slice(i, i + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(digits)) fail('bad \\u escape');
    i += 4;
    return parseInt(digits, 16);
  };

  function string() {
    i++; // opening quote
    let out = '';
    let runStart = i;
    for (;;) {
      if (i >= n) fail('unterminated string');
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        out += text.slice(runStart, i);
        i++;
        return out;
      }
      if (c < 0x20) fail('control character in string');
      if (c !== 0x5c) {
        i++;
        continue;
      }
      out += text.slice(runStart, i);
      i++;
      const e = text[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const unit = hex4();
          if (unit >= 0xdc00 && unit <= 0xdfff) fail('unpaired surrogate');
          if (unit >= 0xd800 && unit <= 0xdbff) {
            if (text[i] !== '\\' || text[i + 1] !== 'u') fail('unpaired surrogate');
            i += 2;
            const low = hex4();
            if (low < 0xdc00 || low > 0xdfff) fail('unpaired surrogate');
            out += String.fromCharCode(unit, low);
          } else {
            out += String.fromCharCode(unit);
          }
          break;
        }
        default:
          fail('bad escape');
      }
      runStart = i;
    }
  }

  function value(depth) {
    if (depth > MAX_DEPTH) fail('nested too deeply');
    skipWhiteSpace();
    if (i >= n) fail('unexpected end');
    const c = text[i];
    if (c === '{') return object(depth);
    if (c === '[') return array(depth);
    if (c === '"') return string();
    if (c === 't') return literal('true', true);
    if (c === 'f') return literal('false', false);
    if (c === 'n') return literal('null', null);
    NUMBER.lastIndex = i;
    const m = NUMBER.exec(text);
    if (!m) fail('unexpected character');
    i += m[0].length;
    return new JsonNumber(m[0]);
  }

  function object(depth) {
    i++;
    const members = new Map();
    skipWhiteSpace();
    if (text[i] === '}') {
      i++;
      return members;
    }
    for (;;) {
      skipWhiteSpace();
      if (text[i] !== '"') fail('expected a key');
      const key = string();
      skipWhiteSpace();
      if (text[i] !== ':') fail('expected a colon');
      i++;
      const v = value(depth + 1);
      if (members.has(key)) fail(`repeated key "${key}"`);
      members.set(key, v);
      skipWhiteSpace();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === '}') {
        i++;
        return members;
      }
      fail('expected a comma or a closing brace');
    }
  }

  function array(depth) {
    i++;
    const items = [];
    skipWhiteSpace();
    if (text[i] === ']') {
      i++;
      return items;
    }
    for (;;) {
      items.push(value(depth + 1));
      skipWhiteSpace();
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (text[i] === ']') {
        i++;
        return items;
      }
      fail('expected a comma or a closing bracket');
    }
  }

  const result = value(0);
  skipWhiteSpace();
  if (i !== n) fail('text after the value');
  return result;
}

const STRICT_UTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// Request bodies arrive as bytes; a string that is not valid UTF-8 fails the read.
export function parseStrictJsonBytes(bytes) {
  let text;
  try {
    text = STRICT_UTF8.decode(bytes);
  } catch {
    throw new JsonSyntaxError('body is not valid UTF-8');
  }
  return parseStrictJson(text);
}
