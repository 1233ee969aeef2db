// Deterministic Job Reviews from plain word overlap. The same input and
// settings always give the same Review, every quote is a verbatim slice of
// the text it quotes, and the score, band and lists are derived from one
// coverage measure so they never disagree with each other.

import { matchBand } from './records.mjs';
import { clip, prefixWithinBytes, trimEndWhiteSpace, trimRange } from './text.mjs';

const QUOTE_BYTES = 400;
const ENTRY_BYTES = 300;
const MAX_REQUIREMENTS = 12;
const MAX_CONFLICTS = 4;
const MAX_SHARED_TERMS = 6;

const STOP_WORDS = new Set(
  (
    'a about above after all also an and any are as at be been being but by can could do does during each etc for ' +
    'from had has have having he her here him his how i if in including into is it its may me more most must my no ' +
    'not of on once only or other our ours out over own per same she should so some such than that the their them ' +
    'then there these they this those through to too under until up us very via was we well were what when where ' +
    'which while who whom why will with within would you your yours'
  ).split(' '),
);

// Words that make a sentence of a job description read as a requirement.
const REQUIREMENT_CUES =
  /experience|skill|knowledge|proficien|familiar|required|requirement|essential|desirable|degree|qualification|ability|able to|understanding|background|certif|licen[cs]e|經驗|熟悉|具備|能力|學歷|證照|需|必須|擅長|精通/iu;

const TOKEN = /\p{Script=Han}+|(?:(?!\p{Script=Han})[\p{L}\p{N}])+[+#]*/gu;
const HAN_START = /^\p{Script=Han}/u;

// Just enough stemming that "services", "service" and "experienced",
// "experience" meet; it never has to produce a real word.
function stem(word) {
  if (!/^\p{L}+$/u.test(word)) return word;
  let w = word;
  if (w.length > 4 && w.endsWith('ies')) w = `${w.slice(0, -3)}y`;
  else if (w.length > 5 && w.endsWith('ing')) w = w.slice(0, -3);
  else if (w.length > 4 && w.endsWith('ed')) w = w.slice(0, -2);
  else if (w.length > 3 && w.endsWith('s') && !w.endsWith('ss')) w = w.slice(0, -1);
  if (w.length > 4 && w.endsWith('e')) w = w.slice(0, -1);
  return w;
}

// Latin words are lower-cased and lightly stemmed; runs of Han characters,
// which carry no spaces, become overlapping character pairs.
export function termsOf(text) {
  const terms = new Set();
  for (const [token] of text.matchAll(TOKEN)) {
    if (HAN_START.test(token)) {
      const chars = [...token];
      if (chars.length === 1) terms.add(token);
      for (let k = 0; k + 1 < chars.length; k++) terms.add(chars[k] + chars[k + 1]);
      continue;
    }
    const word = token.toLowerCase();
    if (STOP_WORDS.has(word)) continue;
    if (word.length < 2 && !/\p{N}/u.test(word)) continue;
    terms.add(stem(word));
  }
  return terms;
}

// The shared terms as the requirement writes them: its own words, and
// adjacent shared character pairs of a Han run joined into one span.
function sharedWording(text, shared) {
  const out = [];
  const add = (w) => {
    if (!out.includes(w)) out.push(w);
  };
  for (const [token] of text.matchAll(TOKEN)) {
    if (!HAN_START.test(token)) {
      const terms = termsOf(token);
      if ([...terms].some((t) => shared.has(t))) add(token);
      continue;
    }
    const chars = [...token];
    if (chars.length === 1 && shared.has(token)) add(token);
    let spanStart = -1;
    for (let k = 0; k + 1 <= chars.length; k++) {
      const inShared = k + 1 < chars.length && shared.has(chars[k] + chars[k + 1]);
      if (inShared && spanStart < 0) spanStart = k;
      if (!inShared && spanStart >= 0) {
        add(chars.slice(spanStart, k + 1).join(''));
        spanStart = -1;
      }
    }
  }
  return out;
}

const BREAK = /\r\n|[\n\r\u0085\u2028\u2029]|[.!?;](?=\s|$)|[。！？；]/gu;
const LINE_BREAK = /^[\r\n\u0085\u2028\u2029]/u;
const BULLET = /^[\u2022\u00b7\u25aa\u25cf\u25cb\u25e6\u2013\u2014*\-–>]+/u;

// Sentences and lines of a text, each a verbatim slice with its surrounding
// white space and any leading bullet removed.
export function segmentsOf(text) {
  const out = [];
  const push = (from, to) => {
    let [a, b] = trimRange(text, from, to);
    const bullet = BULLET.exec(text.slice(a, b));
    if (bullet) [a, b] = trimRange(text, a + bullet[0].length, b);
    if (a < b) out.push(text.slice(a, b));
  };
  let last = 0;
  for (const m of text.matchAll(BREAK)) {
    // Sentence punctuation stays with its sentence; line breaks do not.
    push(last, LINE_BREAK.test(m[0]) ? m.index : m.index + m[0].length);
    last = m.index + m[0].length;
  }
  push(last, text.length);
  return out;
}

const quoteOf = (segment) => trimEndWhiteSpace(prefixWithinBytes(segment, QUOTE_BYTES));

function withTerms(segments, extra = {}) {
  return segments.map((segment) => ({ ...extra, text: segment, quote: quoteOf(segment), terms: termsOf(segment) }));
}

function pickRequirements(jd) {
  let pool = withTerms(segmentsOf(jd)).map((s, position) => ({ ...s, position }));
  const substantial = pool.filter((s) => s.terms.size >= 2);
  pool = substantial.length > 0 ? substantial : pool.filter((s) => s.terms.size >= 1);
  const cued = pool.filter((s) => REQUIREMENT_CUES.test(s.text));
  const rest = pool.filter((s) => !REQUIREMENT_CUES.test(s.text));
  return [...cued, ...rest].slice(0, MAX_REQUIREMENTS).sort((x, y) => x.position - y.position);
}

const intersect = (a, b) => [...a].filter((t) => b.has(t));

// Work arrangements that cannot both hold: a job asking for one and a
// candidate stating another is a constraint conflict worth showing.
const ARRANGEMENTS = [
  {
    family: 'workplace',
    values: {
      remote: /\bremote\b|work from home|\bwfh\b|遠端|居家辦公/iu,
      hybrid: /\bhybrid\b|混合/iu,
      onsite: /\bon-?site\b|\bin[- ]office\b|進辦公室|現場/iu,
    },
  },
  {
    family: 'hours',
    values: {
      fullTime: /\bfull[- ]?time\b|全職/iu,
      partTime: /\bpart[- ]?time\b|\bcasual\b|兼職/iu,
    },
  },
];

function arrangementOf(segment, family) {
  const found = Object.entries(family.values).filter(([, re]) => re.test(segment.text));
  return found.length === 1 ? found[0][0] : null;
}

const WORDING = {
  en: {
    separator: ', ',
    source: { cv: 'CV', supplemental: 'supplemental information' },
    band: { strong_match: 'strong match', potential_match: 'potential match', low_match: 'low match' },
    arrangement: {
      remote: 'remote work',
      hybrid: 'hybrid work',
      onsite: 'on-site work',
      fullTime: 'full-time hours',
      partTime: 'part-time or casual hours',
    },
    claim: (req, source, terms) => `The requirement "${req}" is supported by the candidate's ${source}; shared terms: ${terms}.`,
    match: (req, source) => `${req} (evidenced in the ${source})`,
    gap: (req) => `No evidence found for: ${req}`,
    partial: (req, terms) => `Only partly evidenced (${terms}): ${req}`,
    conflict: (jobWants, candidateStates) =>
      `The job asks for ${jobWants}, while the candidate's texts state ${candidateStates}.`,
    summary: (n, m, p, g, c, score, band) =>
      `The candidate's texts give evidence for ${m} of ${n} key requirements found in the job description ` +
      `(partly evidenced: ${p}; no evidence: ${g}). ` +
      (c > 0 ? `Possible conflicts with the stated work arrangements: ${c}. ` : '') +
      `Overall match: ${score}/100 (${band}).`,
    noRequirements: 'No clear requirements could be identified in the job description, so the match cannot be assessed. Overall match: 0/100 (low match).',
    noRequirementsUnknown: 'The job description does not state requirements that can be compared with the candidate.',
  },
  'zh-TW': {
    separator: '、',
    source: { cv: '履歷', supplemental: '補充資料' },
    band: { strong_match: '高度符合', potential_match: '可能符合', low_match: '符合度低' },
    arrangement: {
      remote: '遠端工作',
      hybrid: '混合辦公',
      onsite: '現場辦公',
      fullTime: '全職工時',
      partTime: '兼職或臨時工時',
    },
    claim: (req, source, terms) => `職缺要求「${req}」在候選人的${source}中有對應證據；共同關鍵詞：${terms}。`,
    match: (req, source) => `${req}（${source}中有證據）`,
    gap: (req) => `未找到對應證據：${req}`,
    partial: (req, terms) => `僅部分有證據（${terms}）：${req}`,
    conflict: (jobWants, candidateStates) => `職缺要求${jobWants}，但候選人資料表明${candidateStates}。`,
    summary: (n, m, p, g, c, score, band) =>
      `在職缺描述的 ${n} 項主要要求中，候選人資料對其中 ${m} 項提供了證據；${p} 項僅部分有證據，${g} 項沒有證據。` +
      (c > 0 ? `另有 ${c} 項工作安排可能衝突，需要留意。` : '') +
      `整體匹配分數：${score}/100（${band}）。`,
    noRequirements: '無法從職缺描述中辨識出明確的要求，因此無法評估符合程度。整體匹配分數：0/100（符合度低）。',
    noRequirementsUnknown: '職缺描述沒有列出可與候選人資料比較的要求。',
  },
};

export function reviewJob(input, settings) {
  const words = WORDING[input.language];
  const requirements = pickRequirements(input.jd);
  const candidate = [
    ...withTerms(segmentsOf(input.cv), { source: 'cv' }),
    ...withTerms(segmentsOf(input.supplemental), { source: 'supplemental' }),
  ].filter((s) => s.terms.size > 0);
  const candidateTerms = new Set(candidate.flatMap((s) => [...s.terms]));

  const evidence = [];
  const matches = [];
  const gaps = [];
  const unknowns = [];
  // A term found in many requirements ("experience") says less about which
  // candidate sentence answers a requirement than a rare one ("kubernetes").
  const spread = new Map();
  for (const req of requirements) for (const t of req.terms) spread.set(t, (spread.get(t) ?? 0) + 1);
  let coverageSum = 0;
  for (const req of requirements) {
    const shared = intersect(req.terms, candidateTerms);
    const coverage = shared.length / req.terms.size;
    coverageSum += coverage;
    let best = null;
    let bestWeight = 0;
    for (const segment of candidate) {
      const weight = intersect(req.terms, segment.terms).reduce((sum, t) => sum + 1 / spread.get(t), 0);
      if (weight > bestWeight) [best, bestWeight] = [segment, weight];
    }
    const short = clip(req.text, ENTRY_BYTES);
    const terms = clip(sharedWording(req.text, new Set(shared)).slice(0, MAX_SHARED_TERMS).join(words.separator), ENTRY_BYTES);
    if (best && coverage >= 0.5) {
      const source = words.source[best.source];
      evidence.push({
        claim: words.claim(clip(req.text, 200), source, terms),
        jdQuote: req.quote,
        candidateQuote: best.quote,
        candidateSource: best.source,
      });
      matches.push(words.match(short, source));
    } else if (shared.length > 0) {
      unknowns.push(words.partial(short, terms));
    } else {
      gaps.push(words.gap(short));
    }
  }

  const constraintConflicts = [];
  const jdSegments = withTerms(segmentsOf(input.jd));
  for (const family of ARRANGEMENTS) {
    const asked = jdSegments.map((s) => [s, arrangementOf(s, family)]).find(([, v]) => v);
    if (!asked) continue;
    const stated = candidate.map((s) => [s, arrangementOf(s, family)]).find(([, v]) => v && v !== asked[1]);
    if (!stated || constraintConflicts.length >= MAX_CONFLICTS) continue;
    constraintConflicts.push({
      claim: words.conflict(words.arrangement[asked[1]], words.arrangement[stated[1]]),
      jdQuote: asked[0].quote,
      candidateQuote: stated[0].quote,
      candidateSource: stated[0].source,
    });
  }

  const score = requirements.length === 0 ? 0 : Math.min(100, Math.round((100 * coverageSum) / requirements.length));
  const band = matchBand(score);
  const summary =
    requirements.length === 0
      ? words.noRequirements
      : words.summary(
          requirements.length,
          matches.length,
          unknowns.length,
          gaps.length,
          constraintConflicts.length,
          score,
          words.band[band],
        );
  if (requirements.length === 0) unknowns.push(words.noRequirementsUnknown);

  return {
    promptVersion: settings.promptVersion,
    configuredModel: settings.model,
    review: {
      schemaVersion: 2,
      evidence,
      constraintConflicts,
      score,
      summary,
      keyRequirements: requirements.map((r) => clip(r.text, ENTRY_BYTES)),
      matches,
      gaps,
      unknowns,
    },
    matchLevel: band,
    model: settings.answeringModel ?? settings.model,
  };
}
