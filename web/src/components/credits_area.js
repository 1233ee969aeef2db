import { memo } from 'preact/compat';
import { useRef } from 'preact/hooks';
import { html } from '../html.js';
import { balanceLine, pendingScanLine, usageBalanceLine, usageRow } from '../rules/results.js';
import { Spinner } from './spinner.js';
import { movesSoFar, useSettledFocus } from './use_settled_focus.js';

const USAGE_COLUMNS = ['Time', 'Operation', 'Status', 'Consumed', 'Grant', 'Reason'];

// The item's time in the web view's own date and time format; a time that does
// not read as one is shown as it came.
function localTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? String(text) : date.toLocaleString();
}

// The credits area of the results panel, placed in the search view: the balance,
// the credit history, recovery of pending Scans and the Scans still unresolved.
export const CreditsArea = memo(function CreditsArea({ credits, collecting }) {
  const { balance, reserved, pending, balanceError, usage, busyKind, actions } = credits;
  const busy = busyKind !== null;
  const recovering = busyKind === 'recover';
  // The recovery disables its button, and closing the usage removes its own: the
  // focus goes back to the button the person used.
  const settleFocus = useSettledFocus();
  const viewUsage = useRef(null);
  const recoverButton = useRef(null);
  // "View usage", "Load older usage" and "Retry usage" are disabled while their page
  // loads, and the last two go once it has come (the last page, or no failure left to
  // retry): the first of the rows it added takes the focus, or the usage's heading
  // for a first page or one without rows; "Retry usage" when the page failed.
  const usageHeading = useRef(null);
  const usageRows = useRef(null);
  const retryUsage = useRef(null);
  const loadUsage = (cursor) => {
    const since = movesSoFar();
    const shownRows = cursor === null ? null : (usage.document?.items.length ?? 0);
    actions.loadUsage(cursor).then(() =>
      settleFocus(
        () => [shownRows === null ? null : usageRows.current?.rows[shownRows], retryUsage.current, usageHeading.current],
        since,
      ),
    );
  };
  const recover = () => {
    const since = movesSoFar();
    actions.recover().then(() => settleFocus(() => [recoverButton.current], since));
  };
  const closeUsage = () => {
    actions.closeUsage();
    settleFocus(() => [viewUsage.current], movesSoFar());
  };
  return html`
    <section aria-label="Credits" class="flex flex-col gap-2 rounded-field border border-edge bg-base-100 p-3">
      <p id="credits-balance" class="text-sm font-medium" data-balance>${balanceLine(balance, reserved)}</p>
      <div class="flex flex-wrap gap-2">
        <button type="button" ref=${viewUsage} class="btn btn-neutral btn-xs" disabled=${usage.loading || collecting}
          onClick=${() => loadUsage(null)}>View usage</button>
        <button type="button" ref=${recoverButton} class="btn btn-neutral btn-xs" disabled=${busy || collecting} onClick=${recover}>
          Recover pending results
        </button>
        ${!busy &&
        html`<button type="button" class="btn btn-neutral btn-xs" disabled=${collecting} onClick=${actions.refreshBalance}>
          Refresh balance
        </button>`}
      </div>
      ${usage.shown &&
      html`<${UsageSection} usage=${usage} onLoad=${loadUsage} onClose=${closeUsage}
        heading=${usageHeading} rows=${usageRows} retryButton=${retryUsage} />`}
      ${balanceError && html`<p role="alert" class="text-sm text-error">${balanceError}</p>`}
      ${recovering &&
      html`<p id="credits-recovering" role="status" class="flex items-center gap-2 text-sm text-soft"><${Spinner} />Recovering pending results…</p>`}
      ${pending.length > 0 &&
      html`<div class="flex flex-col gap-1 text-sm text-warning" data-pending>
        <p>${pending.length} unresolved Scans. Recover pending results checks existing operations without starting new inference.</p>
        ${pending.map((pair) => html`<p key=${pair[0]} class="break-all text-xs">${pendingScanLine(pair)}</p>`)}
      </div>`}
    </section>
  `;
});

// The credit history; `heading`, `rows` (the table's body) and `retryButton` are the
// area's refs, where the focus goes once a page has loaded.
function UsageSection({ usage, onLoad, onClose, heading, rows, retryButton }) {
  const { document, loading, error } = usage;
  return html`
    <div class="flex flex-col gap-2 rounded-field border border-edge p-3" aria-label="Credit usage" role="region">
      <h2 ref=${heading} tabindex="-1" class="text-sm font-semibold">Credit usage</h2>
      ${loading && html`<p role="status" class="text-sm text-soft">Loading usage…</p>`}
      ${error &&
      html`<div class="flex items-center gap-2">
        <p role="alert" class="text-sm text-error">${error}</p>
        <button type="button" ref=${retryButton} class="btn btn-neutral btn-xs" disabled=${loading}
          onClick=${() => onLoad(document?.nextCursor ?? null)}>Retry usage</button>
      </div>`}
      ${document !== null &&
      html`
        <p class="text-sm" data-usage-balance>${usageBalanceLine(document.balance)}</p>
        ${document.items.length === 0
          ? html`<p class="text-sm text-soft">No Credit usage in the past 30 days.</p>`
          : html`<div class="overflow-x-auto">
              <table class="table table-xs">
                <caption class="text-left text-xs text-soft">Usage in the past 30 days</caption>
                <thead><tr>${USAGE_COLUMNS.map((column) => html`<th key=${column}>${column}</th>`)}</tr></thead>
                <tbody ref=${rows}>
                  ${document.items.map(
                    (item, index) => html`<tr key=${index} tabindex="-1">
                      ${usageRow(item, localTime).map((cell, column) => html`<td key=${column} class="break-all">${cell}</td>`)}
                    </tr>`,
                  )}
                </tbody>
              </table>
            </div>`}
        ${document.nextCursor !== null &&
        html`<div><button type="button" class="btn btn-neutral btn-xs" disabled=${loading}
          onClick=${() => onLoad(document.nextCursor)}>Load older usage</button></div>`}
      `}
      <div><button type="button" class="btn btn-ghost btn-xs" onClick=${onClose}>Close usage</button></div>
    </div>
  `;
}
