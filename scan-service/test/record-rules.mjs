// The record rules the desktop program applies to what the service returns,
// written out here on their own so the tests do not grade the service with
// its own code. Each check returns the list of broken rules (empty = passes).

const WHITE_SPACE = /^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/u;
const blank = (t) => WHITE_SPACE.test(t);
const bytes = (t) => Buffer.byteLength(t, 'utf8');

const EVIDENCE_KEYS = ['claim', 'jdQuote', 'candidateQuote', 'candidateSource'];
const REVIEW_KEYS = ['schemaVersion', 'evidence', 'constraintConflicts', 'score', 'summary', 'keyRequirements', 'matches', 'gaps', 'unknowns'];
const RESULT_KEYS = ['promptVersion', 'configuredModel', 'review', 'matchLevel', 'model'];
const LETTER_KEYS = ['text', 'model', 'configuredModel', 'promptVersion'];

function sameKeys(value, keys, where, broken) {
  const actual = value && typeof value === 'object' && !Array.isArray(value) ? Object.keys(value) : null;
  if (!actual || actual.join() !== keys.join()) broken.push(`${where}: keys ${actual} instead of ${keys}`);
}

export function band(score) {
  return score >= 80 ? 'strong_match' : score >= 60 ? 'potential_match' : 'low_match';
}

function checkEvidence(e, where, broken) {
  sameKeys(e, EVIDENCE_KEYS, where, broken);
  for (const key of ['claim', 'jdQuote', 'candidateQuote', 'candidateSource']) {
    if (typeof e[key] !== 'string') return broken.push(`${where}.${key} is not a string`);
  }
  if (blank(e.claim) || bytes(e.claim) > 4000) broken.push(`${where}.claim blank or over 4000 bytes`);
  if (blank(e.jdQuote) || bytes(e.jdQuote) > 1000) broken.push(`${where}.jdQuote blank or over 1000 bytes`);
  if (blank(e.candidateQuote) || bytes(e.candidateQuote) > 1000) broken.push(`${where}.candidateQuote blank or over 1000 bytes`);
  if (e.candidateSource !== 'cv' && e.candidateSource !== 'supplemental') broken.push(`${where}.candidateSource ${e.candidateSource}`);
}

// The checks a Job Review passes before it is accepted, stored or used for a letter.
export function reviewBreaks(review) {
  const broken = [];
  sameKeys(review, REVIEW_KEYS, 'review', broken);
  if (![1, 2].includes(review.schemaVersion)) broken.push('schemaVersion not 1 or 2');
  for (const list of ['evidence', 'constraintConflicts']) {
    if (!Array.isArray(review[list])) {
      broken.push(`${list} is not a list`);
      continue;
    }
    if (review[list].length > 32) broken.push(`${list} holds more than 32 items`);
    review[list].forEach((e, i) => checkEvidence(e, `${list}[${i}]`, broken));
  }
  if (!Number.isInteger(review.score) || review.score < 0 || review.score > 100) broken.push('score not 0..100');
  if (typeof review.summary !== 'string' || blank(review.summary) || bytes(review.summary) > 8000) broken.push('summary blank or over 8000 bytes');
  for (const list of ['keyRequirements', 'matches', 'gaps', 'unknowns']) {
    const entries = review[list];
    if (!Array.isArray(entries)) {
      broken.push(`${list} is not a list`);
      continue;
    }
    if (entries.length > 32) broken.push(`${list} holds more than 32 entries`);
    entries.forEach((t, i) => {
      if (typeof t !== 'string' || blank(t) || bytes(t) > 4000) broken.push(`${list}[${i}] blank or over 4000 bytes`);
    });
  }
  return broken;
}

export function resultBreaks(result) {
  const broken = [];
  sameKeys(result, RESULT_KEYS, 'result', broken);
  broken.push(...reviewBreaks(result.review));
  if (result.matchLevel !== band(result.review.score)) broken.push(`matchLevel ${result.matchLevel} for score ${result.review.score}`);
  if (typeof result.model !== 'string' || blank(result.model) || bytes(result.model) > 256) broken.push('model blank or over 256 bytes');
  return broken;
}

// Every quote must occur byte for byte in the text it says it quotes; a
// letter can only be asked for with a version-2 Review that passes this.
export function groundingBreaks(review, input) {
  const broken = [];
  if (review.schemaVersion !== 2) broken.push('schemaVersion is not 2');
  [...review.evidence, ...review.constraintConflicts].forEach((e, i) => {
    if (!Buffer.from(input.jd).includes(Buffer.from(e.jdQuote))) broken.push(`quote ${i}: jdQuote not in the jd`);
    const source = e.candidateSource === 'cv' ? input.cv : input.supplemental;
    if (!Buffer.from(source).includes(Buffer.from(e.candidateQuote))) broken.push(`quote ${i}: candidateQuote not in the ${e.candidateSource}`);
  });
  return broken;
}

export function letterBreaks(letter) {
  const broken = [];
  sameKeys(letter, LETTER_KEYS, 'letter', broken);
  if (typeof letter.text !== 'string' || blank(letter.text) || bytes(letter.text) > 65536) broken.push('text blank or over 65536 bytes');
  for (const key of ['model', 'configuredModel']) {
    if (typeof letter[key] !== 'string' || blank(letter[key]) || bytes(letter[key]) > 256) broken.push(`${key} blank or over 256 bytes`);
  }
  if (letter.promptVersion !== 'cover-letter-v1') broken.push('promptVersion is not cover-letter-v1');
  return broken;
}
