import { Briefcase } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { html } from '../html.js';
import { messageOf, readCleanupResult, readStorageUsage } from '../rules/replies.js';
import { formatStorageSize } from '../rules/settings.js';
import { Confirm } from './confirm.js';
import { useLatestRequest } from './use_latest_request.js';
import { movesSoFar, useSettledFocus } from './use_settled_focus.js';

export const STORAGE_NOT_MEASURED = 'Could not measure QOB local storage. Refresh to retry.';
export const CLEANUP_FAILED = 'Could not finish cleanup. Refresh usage and retry after active work finishes.';
export const CLEANUP_QUESTION =
  'Remove unprotected Reviews and their settled local operations? JDs, current Profiles, Favorite/Shortlist results ' +
  'and unresolved operations stay saved. This does not refund Job Scans.';

// The id of the view itself, named by its heading (for screen readers only), which
// takes the focus when "Back to Settings" shows the view again: the person hears the
// view they came back to, and the keyboard's ring goes round it.
export const SETTINGS_VIEW = 'settings-view';

// "Settings": the way to the saved jobs, and the local storage with its clean-up.
// Storage is measured each time the view becomes current; only the newest request's
// answer is shown.
export function SettingsView({ hidden, inert, onOpenSavedJobs, onResultsChanged }) {
  const [usage, setUsage] = useState(null);
  const [working, setWorking] = useState(false);
  const [measureFailed, setMeasureFailed] = useState(false);
  const [asking, setAsking] = useState(false);
  const [cleanupStatus, setCleanupStatus] = useState('');
  const [cleanupError, setCleanupError] = useState('');

  const requests = useLatestRequest();
  const clearButton = useRef(null);
  const settleFocus = useSettledFocus();

  const begin = () => {
    setWorking(true);
    setMeasureFailed(false);
    setCleanupStatus('');
    setCleanupError('');
    return requests.start();
  };

  const measure = () => {
    const isLatest = begin();
    invoke('local_storage_usage').then(
      (reply) => isLatest() && measured(readStorageUsage(reply)),
      () => isLatest() && measured(null),
    );
  };
  const measured = (next) => {
    setUsage(next);
    setMeasureFailed(next === null);
    setWorking(false);
  };

  useEffect(() => {
    if (!hidden) measure();
  }, [hidden]);

  const cleanUp = () => {
    setAsking(false);
    const since = movesSoFar();
    const isLatest = begin();
    const settled = (result, failure) => {
      if (isLatest()) {
        if (result !== null) {
          setUsage(result.usage);
          setCleanupStatus(`Removed ${result.removed} Reviews. Disk usage has been measured again.`);
        } else {
          setCleanupError(failure);
        }
        setWorking(false);
        // The button was disabled meanwhile and dropped the focus.
        settleFocus(() => [clearButton.current], since);
      }
      // Whatever happened, the results panel reads the Reviews again.
      onResultsChanged();
    };
    invoke('cleanup_local_reviews', { reviewId: null }).then(
      (reply) => {
        const result = readCleanupResult(reply);
        settled(result, CLEANUP_FAILED);
      },
      (error) => settled(null, messageOf(error, CLEANUP_FAILED)),
    );
  };

  return html`
    <section id=${SETTINGS_VIEW} hidden=${hidden} inert=${inert} tabindex="-1" aria-labelledby="settings-heading"
      class="flex flex-col gap-4 rounded-box">
      <h1 id="settings-heading" class="sr-only">Settings</h1>
      <div class="flex flex-col items-start gap-3 rounded-box border border-edge bg-base-200 p-6">
        <h2 class="text-lg font-semibold">Saved jobs</h2>
        <p class="text-sm text-soft">Browse locally saved jobs and read their complete job descriptions.</p>
        <button type="button" class="btn btn-neutral btn-sm" onClick=${onOpenSavedJobs}>
          <${Briefcase} size=${16} />Saved jobs
        </button>
      </div>
      <div class="flex flex-col items-start gap-3 rounded-box border border-edge bg-base-200 p-6">
        <h2 class="text-lg font-semibold">QOB local storage usage</h2>
        <p class="text-sm text-soft">
          Saved Reviews stay on this Mac until you remove them. This measures QOB data, including its database and
          companion files.
        </p>
        ${usage !== null && html`<p><strong data-storage-size>${formatStorageSize(usage.bytes)}</strong></p>`}
        ${working && html`<p role="status" class="text-sm text-soft">Updating local storage…</p>`}
        ${measureFailed && html`<p role="alert" class="text-sm text-error">${STORAGE_NOT_MEASURED}</p>`}
        ${usage?.warning &&
        html`<p role="alert" class="text-sm text-warning">
          QOB data exceeds 1 GB. Consider clearing unneeded results; scanning remains available.
        </p>`}
        <div class="flex gap-2">
          <button type="button" class="btn btn-neutral btn-sm" disabled=${working} onClick=${measure}>
            Refresh storage usage
          </button>
          <button type="button" ref=${clearButton} class="btn btn-neutral btn-sm" disabled=${working}
            aria-expanded=${asking} onClick=${() => setAsking(true)}>
            Clear scan results
          </button>
        </div>
        ${asking &&
        html`<${Confirm}
          message=${CLEANUP_QUESTION}
          confirmLabel="Confirm cleanup"
          cancelLabel="Cancel cleanup"
          disabled=${working}
          opener=${clearButton}
          onConfirm=${cleanUp}
          onCancel=${() => setAsking(false)}
        />`}
        ${cleanupStatus && html`<p role="status" class="text-sm text-success">${cleanupStatus}</p>`}
        ${cleanupError && html`<p role="alert" class="text-sm text-error">${cleanupError}</p>`}
      </div>
    </section>
  `;
}
