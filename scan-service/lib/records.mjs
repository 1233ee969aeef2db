// The scan and letter records as the desktop program writes and reads them,
// and the limits every record must respect. Readers are as strict as the
// program's own: unknown, repeated or missing keys fail, integers must be
// written as integers, and the array form is accepted with every value present.

import { JsonNumber, parseStrictJsonBytes } from './strict-json.mjs';
import { byteLength, isBlank } from './text.mjs';

export class RecordError extends Error {}

export const REVIEW_LANGUAGES = ['en', 'zh-TW'];

export const LIMITS = Object.freeze({
  cv: 262_144,
  jd: 262_144,
  supplemental: 65_536,
  claim: 4_000,
  quote: 1_000,
  listItems: 32,
  listEntry: 4_000,
  summary: 8_000,
  model: 256,
  letterText: 65_536,
});

export const LETTER_PROMPT_VERSION = 'cover-letter-v1';

const fail = (what) => {
  throw new RecordError(what);
};

function readString(v) {
  if (typeof v !== 'string') fail('expected a string');
  return v;
}

function readNullableString(v) {
  if (v === null) return null;
  return readString(v);
}

function readU8(v) {
  if (!(v instanceof JsonNumber) || !v.integer || v.text.startsWith('-')) fail('expected an unsigned 8-bit integer');
  if (v.text.length > 3 || Number(v.text) > 255) fail('integer out of range');
  return Number(v.text);
}

function readLanguage(v) {
  if (typeof v === 'string' && REVIEW_LANGUAGES.includes(v)) return v;
  if (v instanceof Map && v.size === 1) {
    const [[key, inner]] = v;
    if (REVIEW_LANGUAGES.includes(key) && inner === null) return key;
  }
  return fail('unknown review language');
}

const listOf = (readItem) => (v) => {
  if (!Array.isArray(v)) fail('expected an array');
  return v.map(readItem);
};

// fields: [key, reader, default-maker or undefined when the key is required]
function readRecord(v, fields) {
  const out = {};
  if (v instanceof Map) {
    const byKey = new Map(fields.map((f) => [f[0], f]));
    for (const [key, inner] of v) {
      const field = byKey.get(key);
      if (!field) fail(`unknown key "${key}"`);
      out[key] = field[1](inner);
    }
    for (const [key, , makeDefault] of fields) {
      if (key in out) continue;
      if (!makeDefault) fail(`missing key "${key}"`);
      out[key] = makeDefault();
    }
  } else if (Array.isArray(v)) {
    if (v.length !== fields.length) fail('wrong number of values');
    fields.forEach(([key, read], index) => {
      out[key] = read(v[index]);
    });
  } else {
    fail('expected an object or an array');
  }
  // Return in declaration order, whatever order the keys arrived in.
  return Object.fromEntries(fields.map(([key]) => [key, out[key]]));
}

const SCAN_INPUT = [
  ['cv', readString],
  ['supplemental', readString],
  ['jd', readString],
  ['language', readLanguage],
];

const EVIDENCE = [
  ['claim', readString],
  ['jdQuote', readString],
  ['candidateQuote', readString],
  ['candidateSource', readString],
];

const readEvidence = (v) => readRecord(v, EVIDENCE);

const JOB_REVIEW = [
  ['schemaVersion', readU8, () => 1],
  ['evidence', listOf(readEvidence), () => []],
  ['constraintConflicts', listOf(readEvidence), () => []],
  ['score', readU8],
  ['summary', readString],
  ['keyRequirements', listOf(readString)],
  ['matches', listOf(readString)],
  ['gaps', listOf(readString)],
  ['unknowns', listOf(readString)],
];

export const readScanInput = (v) => readRecord(v, SCAN_INPUT);
export const readJobReview = (v) => readRecord(v, JOB_REVIEW);
export const readReviewPair = (v) =>
  readRecord(v, [
    ['candidate', readScanInput],
    ['review', readJobReview],
  ]);

// Parses a request body into a record; any failure is a RecordError.
export function readBody(bytes, reader) {
  let value;
  try {
    value = parseStrictJsonBytes(bytes);
  } catch (e) {
    throw new RecordError(e.message);
  }
  return reader(value);
}

// Writers: plain objects built in declaration order; JSON.stringify then gives
// the compact form with the same escapes the program writes.
export const scanInputForm = (x) => ({ cv: x.cv, supplemental: x.supplemental, jd: x.jd, language: x.language });
const evidenceForm = (e) => ({
  claim: e.claim,
  jdQuote: e.jdQuote,
  candidateQuote: e.candidateQuote,
  candidateSource: e.candidateSource,
});
export const jobReviewForm = (r) => ({
  schemaVersion: r.schemaVersion,
  evidence: r.evidence.map(evidenceForm),
  constraintConflicts: r.constraintConflicts.map(evidenceForm),
  score: r.score,
  summary: r.summary,
  keyRequirements: [...r.keyRequirements],
  matches: [...r.matches],
  gaps: [...r.gaps],
  unknowns: [...r.unknowns],
});
export const scanResultForm = (s) => ({
  promptVersion: s.promptVersion ?? null,
  configuredModel: s.configuredModel ?? null,
  review: jobReviewForm(s.review),
  matchLevel: s.matchLevel,
  model: s.model,
});
export const coverLetterForm = (c) => ({
  text: c.text,
  model: c.model,
  configuredModel: c.configuredModel,
  promptVersion: c.promptVersion,
});

export function matchBand(score) {
  if (score >= 80) return 'strong_match';
  if (score >= 60) return 'potential_match';
  return 'low_match';
}

const filled = (text, max) => !isBlank(text) && byteLength(text) <= max;

export function scanInputIsValid(x) {
  return (
    !isBlank(x.cv) &&
    !isBlank(x.jd) &&
    byteLength(x.cv) <= LIMITS.cv &&
    byteLength(x.jd) <= LIMITS.jd &&
    byteLength(x.supplemental) <= LIMITS.supplemental
  );
}

function evidenceIsValid(e) {
  return (
    filled(e.claim, LIMITS.claim) &&
    filled(e.jdQuote, LIMITS.quote) &&
    filled(e.candidateQuote, LIMITS.quote) &&
    (e.candidateSource === 'cv' || e.candidateSource === 'supplemental')
  );
}

export function jobReviewIsValid(r) {
  if (r.schemaVersion !== 1 && r.schemaVersion !== 2) return false;
  if (r.evidence.length > LIMITS.listItems || r.constraintConflicts.length > LIMITS.listItems) return false;
  if (![...r.evidence, ...r.constraintConflicts].every(evidenceIsValid)) return false;
  if (r.score > 100) return false;
  if (!filled(r.summary, LIMITS.summary)) return false;
  return [r.keyRequirements, r.matches, r.gaps, r.unknowns].every(
    (list) => list.length <= LIMITS.listItems && list.every((entry) => filled(entry, LIMITS.listEntry)),
  );
}

export function scanResultIsValid(s) {
  return jobReviewIsValid(s.review) && s.matchLevel === matchBand(s.review.score) && filled(s.model, LIMITS.model);
}

// Byte-exact containment: JavaScript strings compare code unit for code unit,
// which for well-formed text is the same as comparing their UTF-8 bytes.
export function quotesAreGrounded(review, candidate) {
  return [...review.evidence, ...review.constraintConflicts].every(
    (e) =>
      candidate.jd.includes(e.jdQuote) &&
      (e.candidateSource === 'cv' ? candidate.cv : candidate.supplemental).includes(e.candidateQuote),
  );
}

// What a letter request must satisfy before a letter can be written from it.
export function letterContextIsValid(pair) {
  return (
    scanInputIsValid(pair.candidate) &&
    jobReviewIsValid(pair.review) &&
    pair.review.schemaVersion === 2 &&
    quotesAreGrounded(pair.review, pair.candidate)
  );
}

export function coverLetterIsValid(c) {
  return (
    filled(c.text, LIMITS.letterText) &&
    filled(c.model, LIMITS.model) &&
    filled(c.configuredModel, LIMITS.model) &&
    c.promptVersion === LETTER_PROMPT_VERSION
  );
}
