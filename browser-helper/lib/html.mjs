// A small HTML reader for the pages the helper carries. It builds just enough of a
// document tree (elements, text, parent links, querySelector/querySelectorAll with
// simple selectors) for the page reader in extract.mjs to run unchanged outside a
// browser, so fixture runs need no Chromium. It is forgiving like a browser for
// the cases our pages use; it is not a general HTML5 parser.

const VOID_ELEMENTS = new Set([
  'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr',
]);
const RAW_TEXT_ELEMENTS = new Set(['script', 'style', 'textarea', 'title', 'noscript']);

const NAMED_ENTITIES = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', ndash: '\u2013', mdash: '\u2014',
  lsquo: '\u2018', rsquo: '\u2019', ldquo: '\u201c', rdquo: '\u201d', hellip: '\u2026', bull: '\u2022',
  middot: '\u00b7', copy: '\u00a9', reg: '\u00ae', trade: '\u2122', euro: '\u20ac', pound: '\u00a3',
};

function decodeEntities(text) {
  return text.replace(/&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z][a-zA-Z0-9]*);/g, (whole, body) => {
    if (body[0] === '#') {
      const code = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      if (!Number.isFinite(code) || code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '\ufffd';
      return String.fromCodePoint(code);
    }
    return Object.hasOwn(NAMED_ENTITIES, body) ? NAMED_ENTITIES[body] : whole;
  });
}

class Node {
  constructor(nodeType, nodeName) {
    this.nodeType = nodeType;
    this.nodeName = nodeName;
    this.parentNode = null;
    this.childNodes = [];
  }

  appendChild(child) {
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }

  get textContent() {
    let text = '';
    for (const child of this.childNodes) text += child.nodeType === 3 ? child.nodeValue : child.textContent;
    return text;
  }

  *descendants() {
    const stack = [...this.childNodes].reverse();
    while (stack.length > 0) {
      const node = stack.pop();
      if (node.nodeType !== 1) continue;
      yield node;
      for (let i = node.childNodes.length - 1; i >= 0; i -= 1) stack.push(node.childNodes[i]);
    }
  }

  querySelectorAll(selectorText) {
    const selectors = parseSelectorList(selectorText);
    const found = [];
    for (const element of this.descendants()) {
      if (selectors.some((complex) => matchesComplex(element, complex))) found.push(element);
    }
    return found;
  }

  querySelector(selectorText) {
    const selectors = parseSelectorList(selectorText);
    for (const element of this.descendants()) {
      if (selectors.some((complex) => matchesComplex(element, complex))) return element;
    }
    return null;
  }
}

class Text extends Node {
  constructor(value) {
    super(3, '#text');
    this.nodeValue = value;
  }

  get textContent() {
    return this.nodeValue;
  }
}

class Element extends Node {
  constructor(name, attributes) {
    super(1, name.toUpperCase());
    this.localName = name;
    this.attributes = attributes;
  }

  get tagName() {
    return this.nodeName;
  }

  getAttribute(name) {
    const value = this.attributes.get(String(name).toLowerCase());
    return value === undefined ? null : value;
  }

  hasAttribute(name) {
    return this.attributes.has(String(name).toLowerCase());
  }
}

class Document extends Node {
  constructor() {
    super(9, '#document');
  }

  get documentElement() {
    return this.childNodes.find((node) => node.nodeType === 1) ?? null;
  }

  get body() {
    return this.querySelector('body');
  }

  get title() {
    const title = this.querySelector('title');
    return title ? title.textContent.replace(/[\t\n\f\r ]+/g, ' ').trim() : '';
  }
}

function readAttributes(source, start) {
  const attributes = new Map();
  let i = start;
  const length = source.length;
  while (i < length) {
    while (i < length && /[\s/]/.test(source[i])) i += 1;
    if (i >= length || source[i] === '>') break;
    let name = '';
    while (i < length && !/[\s=>/]/.test(source[i])) name += source[i++];
    while (i < length && /\s/.test(source[i])) i += 1;
    let value = '';
    if (source[i] === '=') {
      i += 1;
      while (i < length && /\s/.test(source[i])) i += 1;
      const quote = source[i];
      if (quote === '"' || quote === "'") {
        const end = source.indexOf(quote, i + 1);
        const stop = end < 0 ? length : end;
        value = source.slice(i + 1, stop);
        i = stop + 1;
      } else {
        while (i < length && !/[\s>]/.test(source[i])) value += source[i++];
      }
    }
    const key = name.toLowerCase();
    if (key !== '' && !attributes.has(key)) attributes.set(key, decodeEntities(value));
  }
  const selfClosing = source[i - 1] === '/';
  return { attributes, end: i < length ? i + 1 : length, selfClosing };
}

export function parseHtml(source) {
  const document = new Document();
  const open = [document];
  const current = () => open[open.length - 1];
  let i = 0;
  const length = source.length;

  const pushText = (text) => {
    if (text !== '') current().appendChild(new Text(decodeEntities(text)));
  };

  while (i < length) {
    const lt = source.indexOf('<', i);
    if (lt < 0) {
      pushText(source.slice(i));
      break;
    }
    if (lt > i) pushText(source.slice(i, lt));
    i = lt;
    if (source.startsWith('<!--', i)) {
      const end = source.indexOf('-->', i + 4);
      i = end < 0 ? length : end + 3;
    } else if (source[i + 1] === '!' || source[i + 1] === '?') {
      const end = source.indexOf('>', i);
      i = end < 0 ? length : end + 1;
    } else if (source[i + 1] === '/' && /[a-zA-Z]/.test(source[i + 2] ?? '')) {
      const match = /^<\/([a-zA-Z][a-zA-Z0-9-]*)[^>]*>?/.exec(source.slice(i, i + 256));
      const name = match[1].toLowerCase();
      i += match[0].length;
      const at = open.findLastIndex((node) => node.localName === name);
      if (at > 0) open.length = at;
    } else if (/[a-zA-Z]/.test(source[i + 1] ?? '')) {
      const match = /^<([a-zA-Z][a-zA-Z0-9-]*)/.exec(source.slice(i, i + 256));
      const name = match[1].toLowerCase();
      const { attributes, end, selfClosing } = readAttributes(source, i + match[0].length);
      i = end;
      const element = current().appendChild(new Element(name, attributes));
      if (RAW_TEXT_ELEMENTS.has(name)) {
        const close = new RegExp(`</${name}[\\s>/]`, 'i');
        const rest = source.slice(i);
        const found = close.exec(rest);
        const stop = found ? found.index : rest.length;
        const raw = rest.slice(0, stop);
        if (raw !== '') {
          const decoded = name === 'script' || name === 'style' ? raw : decodeEntities(raw);
          element.appendChild(new Text(decoded));
        }
        i += stop;
        if (found) {
          const gt = source.indexOf('>', i);
          i = gt < 0 ? length : gt + 1;
        }
      } else if (!VOID_ELEMENTS.has(name) && !selfClosing) {
        open.push(element);
      }
    } else {
      pushText('<');
      i += 1;
    }
  }
  return document;
}

// Selectors: comma lists of descendant chains of compound selectors made of a tag
// name or *, #id, .class and [attr], [attr=v], [attr^=v], [attr$=v], [attr*=v].
const selectorCache = new Map();

function parseSelectorList(text) {
  const cached = selectorCache.get(text);
  if (cached) return cached;
  const list = splitOutside(text, ',').map((part) => {
    const compounds = splitOutside(part.trim(), ' ').filter((piece) => piece !== '').map(parseCompound);
    if (compounds.length === 0) throw new SyntaxError(`empty selector in "${text}"`);
    return compounds;
  });
  selectorCache.set(text, list);
  return list;
}

function splitOutside(text, separator) {
  const parts = [];
  let depth = 0;
  let quote = null;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '[') {
      depth += 1;
    } else if (c === ']') {
      depth -= 1;
    } else if (depth === 0 && (c === separator || (separator === ' ' && /\s/.test(c)))) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}

function parseCompound(text) {
  const compound = { tag: null, tests: [] };
  const pattern = /^(\*|[a-zA-Z][a-zA-Z0-9-]*)|#([\w-]+)|\.([\w-]+)|\[\s*([\w-]+)\s*(?:([\^$*]?=)\s*(?:"([^"]*)"|'([^']*)'|([^\]\s]+))\s*)?\]/g;
  let consumed = 0;
  let match;
  while ((match = pattern.exec(text)) !== null) {
    if (match.index !== consumed) break;
    consumed = pattern.lastIndex;
    if (match[1]) {
      if (match[1] !== '*') compound.tag = match[1].toUpperCase();
    } else if (match[2]) {
      compound.tests.push({ name: 'id', op: '=', value: match[2] });
    } else if (match[3]) {
      compound.tests.push({ name: 'class', op: '~=', value: match[3] });
    } else {
      const value = match[6] ?? match[7] ?? match[8];
      compound.tests.push({ name: match[4].toLowerCase(), op: match[5] ?? null, value });
    }
  }
  if (consumed !== text.length) throw new SyntaxError(`unsupported selector "${text}"`);
  return compound;
}

function matchesCompound(element, compound) {
  if (compound.tag && element.nodeName !== compound.tag) return false;
  for (const test of compound.tests) {
    const actual = element.getAttribute(test.name);
    if (actual === null) return false;
    switch (test.op) {
      case null: break;
      case '=': if (actual !== test.value) return false; break;
      case '^=': if (test.value === '' || !actual.startsWith(test.value)) return false; break;
      case '$=': if (test.value === '' || !actual.endsWith(test.value)) return false; break;
      case '*=': if (test.value === '' || !actual.includes(test.value)) return false; break;
      case '~=': if (!actual.split(/[\t\n\f\r ]+/).includes(test.value)) return false; break;
      default: return false;
    }
  }
  return true;
}

// Descendant chains match right to left; taking the nearest matching ancestor
// each step is enough when every combinator is a descendant one.
function matchesComplex(element, compounds) {
  let index = compounds.length - 1;
  if (!matchesCompound(element, compounds[index])) return false;
  let node = element.parentNode;
  index -= 1;
  while (index >= 0) {
    while (node && !(node.nodeType === 1 && matchesCompound(node, compounds[index]))) node = node.parentNode;
    if (!node) return false;
    node = node.parentNode;
    index -= 1;
  }
  return true;
}
