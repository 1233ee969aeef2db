// Fixture operations: the carried pages, read by the same page reader as live
// pages, without a browser.
import { DETAIL_FIXTURES, SEARCH_FIXTURES } from '../fixtures/catalog.mjs';
import { extractPage } from './extract.mjs';
import { parseHtml } from './html.mjs';
import { resultFromPage } from './results.mjs';

// Returns { result, diagnostics } for the envelope.
export function runFixture(form, name, helperPath) {
  const table = form === 'search' ? SEARCH_FIXTURES : DETAIL_FIXTURES;
  const entry = table.get(name);
  const base = { engine: 'fixture', helperPath };
  if (entry === undefined) {
    return {
      result: { kind: 'error', code: 'unknown_fixture' },
      diagnostics: {
        ...base,
        requestedUrl: `fixture:${name}`,
        stage: 'lookup',
        errorMessage: `No fixture ${form === 'search' ? 'search scenario' : 'job page'} has this name. `
          + `Known names: ${[...table.keys()].join(', ')}.`,
      },
    };
  }
  if (entry.error) {
    return {
      result: { kind: 'error', code: entry.error },
      diagnostics: { ...base, requestedUrl: entry.url, stage: 'navigate', errorMessage: entry.message },
    };
  }
  const pageUrl = entry.finalUrl ?? entry.url;
  const status = entry.status ?? 200;
  const answer = extractPage({ mode: form, pageUrl, status }, parseHtml(entry.page()));
  const { result, errorMessage } = resultFromPage(form, answer);
  return {
    result,
    diagnostics: {
      ...base,
      requestedUrl: entry.url,
      finalUrl: pageUrl,
      status,
      title: answer.title,
      stage: 'extract',
      matchedSignal: answer.signal,
      bodyExcerpt: answer.bodyExcerpt,
      errorMessage,
    },
  };
}
