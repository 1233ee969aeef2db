// Text measures shared by the record checks and the review writer. Blank and
// length follow the desktop program's rules exactly: white space is the
// Unicode White_Space set (not JavaScript's trim set, which adds U+FEFF and
// misses U+0085), and lengths are UTF-8 bytes of the untrimmed text.

const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680,
  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
  0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);

// Every White_Space character is in the BMP, so one UTF-16 unit is one character here.
export function isWhiteSpaceUnit(code) {
  return WHITE_SPACE.has(code);
}

export function isBlank(text) {
  for (let i = 0; i < text.length; i++) {
    if (!WHITE_SPACE.has(text.charCodeAt(i))) return false;
  }
  return true;
}

export function byteLength(text) {
  return Buffer.byteLength(text, 'utf8');
}

// Narrows [start, end) of text so that it neither begins nor ends with white space.
export function trimRange(text, start, end) {
  while (start < end && WHITE_SPACE.has(text.charCodeAt(start))) start++;
  while (end > start && WHITE_SPACE.has(text.charCodeAt(end - 1))) end--;
  return [start, end];
}

export function trimEndWhiteSpace(text) {
  let end = text.length;
  while (end > 0 && WHITE_SPACE.has(text.charCodeAt(end - 1))) end--;
  return text.slice(0, end);
}

// The longest prefix of whole code points that fits in maxBytes of UTF-8. A
// prefix of a text is still a substring of it, which keeps quotes grounded.
export function prefixWithinBytes(text, maxBytes) {
  if (byteLength(text) <= maxBytes) return text;
  let used = 0;
  let end = 0;
  for (const ch of text) {
    const size = Buffer.byteLength(ch, 'utf8');
    if (used + size > maxBytes) break;
    used += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

// For texts of our own (claims, list entries): cut and mark the cut.
export function clip(text, maxBytes) {
  if (byteLength(text) <= maxBytes) return text;
  return trimEndWhiteSpace(prefixWithinBytes(text, maxBytes - 3)) + '\u2026';
}
