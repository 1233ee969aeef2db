import { html } from '../html.js';
import { SEARCH_OUTCOME_TEXTS, toolVersionsLine } from '../rules/search.js';
import { DetailsPanel } from './details_panel.js';

// The failure's category, the helper's limits and the local tool versions.
function CollectionDiagnostics({ category, readiness }) {
  return html`
    <details class="rounded-field border border-edge bg-base-100 p-3 text-sm">
      <summary class="cursor-pointer font-medium">Collection diagnostics</summary>
      <div class="mt-2 flex flex-col gap-1">
        <p data-category=${category.category}>${category.text}</p>
        <p>Helper protocol: 1. Navigation timeout: 15 seconds. Helper timeout: 30 seconds.</p>
        <p>${toolVersionsLine(readiness.status === 'ready' ? readiness.value : null)}</p>
      </div>
    </details>
  `;
}

// What the search shows below its controls, in order: the progress text, the
// failure with its category, each failed listing, the outcome of a search that
// found no cards, and the details panels.
export function SearchMessages({ progress, search, items, readiness }) {
  const failed = search.status === 'error';
  const otherOutcome = search.status === 'ready' && search.outcome.kind !== 'searchCards' ? search.outcome.kind : null;
  const outcomeText = otherOutcome !== null ? SEARCH_OUTCOME_TEXTS[otherOutcome] : undefined;
  return html`
    <div class="flex flex-col gap-3">
      ${progress && html`<p role="status" class="text-sm" data-progress>${progress}</p>`}
      ${failed &&
      html`<p role="alert" class="text-sm text-error" data-search-error>${search.message}</p>
        ${search.category && html`<${CollectionDiagnostics} category=${search.category} readiness=${readiness} />`}`}
      ${items
        .filter((item) => item.kind === 'error')
        .map(
          (item) => html`<div key=${item.url} class="flex flex-col gap-1" data-listing=${item.url}>
            <p role="alert" class="text-sm text-error">${item.message}</p>
            <${DetailsPanel} message=${item.message} diagnostics=${item.diagnostics} />
          </div>`,
        )}
      ${outcomeText !== undefined &&
      (otherOutcome === 'emptyResults'
        ? html`<p class="text-sm">${outcomeText}</p>`
        : html`<p role="alert" class="text-sm text-error">${outcomeText}</p>`)}
      ${failed && html`<${DetailsPanel} message=${search.message} diagnostics=${search.diagnostics} />`}
      ${otherOutcome !== null &&
      html`<${DetailsPanel} message=${`Search outcome: ${otherOutcome}`} diagnostics=${search.diagnostics} />`}
    </div>
  `;
}
