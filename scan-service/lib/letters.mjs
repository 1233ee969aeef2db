// Deterministic Cover Letters written only from what the Review pair holds:
// the evidence quotes (already checked to occur in the texts they quote) and
// the Review's own counts. Nothing is invented about the candidate.

import { LETTER_PROMPT_VERSION, LIMITS } from './records.mjs';
import { clip } from './text.mjs';

const MAX_POINTS = 5;

const WORDING = {
  en: {
    opening: 'Dear Hiring Manager,',
    intro: (n, m) =>
      n > 0
        ? `I am writing to apply for this position. My background addresses ${m} of the ${n} key requirements in your advertisement.`
        : 'I am writing to apply for this position.',
    source: { cv: 'my CV', supplemental: 'my additional information' },
    point: (jdQuote, source, candidateQuote) => `- You are looking for: "${jdQuote}". From ${source}: "${candidateQuote}".`,
    closing: 'Thank you for your time and consideration.\n\nKind regards',
  },
  'zh-TW': {
    opening: '敬啟者：',
    intro: (n, m) =>
      n > 0 ? `我誠摯應徵貴公司的這個職缺。在貴職缺列出的 ${n} 項主要要求中，我的經歷涵蓋其中 ${m} 項。` : '我誠摯應徵貴公司的這個職缺。',
    source: { cv: '我的履歷', supplemental: '我的補充資料' },
    point: (jdQuote, source, candidateQuote) => `- 貴公司需要：「${jdQuote}」。${source}：「${candidateQuote}」。`,
    closing: '感謝您撥冗閱讀，期待有機會進一步說明。\n\n敬祝 順心',
  },
};

export function writeCoverLetter(pair, settings) {
  const words = WORDING[pair.candidate.language];
  const { review } = pair;
  const points = review.evidence
    .slice(0, MAX_POINTS)
    .map((e) => words.point(e.jdQuote, words.source[e.candidateSource], e.candidateQuote));
  const parts = [words.opening, words.intro(review.keyRequirements.length, review.matches.length)];
  if (points.length > 0) parts.push(points.join('\n'));
  parts.push(words.closing);
  return {
    text: clip(parts.join('\n\n'), LIMITS.letterText),
    model: settings.letterAnsweringModel ?? settings.letterModel,
    configuredModel: settings.letterModel,
    promptVersion: LETTER_PROMPT_VERSION,
  };
}
