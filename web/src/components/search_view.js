import { Search, User, X } from 'lucide-preact';
import { useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge.js';
import { html } from '../html.js';
import {
  readItemOutcome,
  readItemOutcomes,
  readPipelineProgress,
  readReadiness,
  readSearchReply,
} from '../rules/replies.js';
import {
  failureCategory,
  fieldErrorOf,
  finalProgressText,
  itemResultOf,
  listingLimitOf,
  listingUrls,
  pipelineProgressText,
  searchFailureOf,
  searchFieldErrors,
  summaryLimit,
} from '../rules/search.js';
import { ConsentNotice } from './consent_notice.js';
import { CreditsArea } from './credits_area.js';
import { ResultsPanel } from './results_panel.js';
import { SearchMessages } from './search_messages.js';
import { Spinner } from './spinner.js';
import { useResultsPanel } from './use_results_panel.js';
import { WorkTypeMenu } from './work_type_menu.js';

export const DEFAULT_KEYWORD = 'Software Developer';
export const DEFAULT_LOCATION = 'Melbourne VIC 3000';
export const DEFAULT_SEARCH_URL = 'https://au.seek.com/jobs/in-All-Melbourne-VIC';
export const NOT_READY =
  'Auto review is not ready. Select a Profile and complete auto review setup, or turn off automatic review to ' +
  'search without scanning.';

const WORK_TYPES = [
  { value: 'fullTime', label: 'Full time' },
  { value: 'partTimeCasual', label: 'Part time / Casual' },
];

// Ends a subscription; a failure to end it changes nothing the user can act on.
const endSubscription = async (unlisten) => {
  if (unlisten === null) return;
  try {
    await unlisten();
  } catch {
    // The listener is gone from the page either way.
  }
};

// "Job search": the search form, the run of a search and its collection (with Job
// Scans when automatic review is on), the stop, the progress and the failures;
// with the results panel's consent notice and credits area among the controls and
// the panel itself below.
export function SearchView({
  hidden,
  credential,
  selectedProfile,
  savedJobs,
  collecting,
  onCollecting,
  onJobSaved,
  resultsRevision,
  onResultsChanged,
  onOpenProfiles,
}) {
  const panel = useResultsPanel({ credential, selectedProfile, resultsRevision, onReloadSavedJobs: onJobSaved });

  const [mode, setMode] = useState('query');
  const [keyword, setKeyword] = useState(DEFAULT_KEYWORD);
  const [location, setLocation] = useState(DEFAULT_LOCATION);
  const [workType, setWorkType] = useState('fullTime');
  const [url, setUrl] = useState(DEFAULT_SEARCH_URL);
  const [limit, setLimit] = useState('20');
  const [autoReview, setAutoReview] = useState(true);
  const [fieldErrors, setFieldErrors] = useState({});
  // status "idle" | "loading" | "ready" (outcome, diagnostics) | "error" (message, diagnostics, category)
  const [search, setSearch] = useState({ status: 'idle' });
  const [phase, setPhase] = useState(null); // "searching" | "working" while collecting
  const [stopping, setStopping] = useState(false);
  const [items, setItems] = useState([]);
  const [progress, setProgress] = useState('');
  // status "loading" | "ready" (value) | "error"
  const [readiness, setReadiness] = useState({ status: 'loading', value: null });

  // Taken synchronously on a press, so a second press in the same moment starts
  // nothing.
  const running = useRef(false);
  const stopRequested = useRef(false);
  const readinessRequest = useRef(0);

  const checkReadiness = () => {
    const request = ++readinessRequest.current;
    setReadiness({ status: 'loading', value: null });
    invoke('browser_readiness').then(
      (reply) => {
        if (request !== readinessRequest.current) return;
        const value = readReadiness(reply);
        setReadiness(value === null ? { status: 'error', value: null } : { status: 'ready', value });
      },
      () => request === readinessRequest.current && setReadiness({ status: 'error', value: null }),
    );
  };

  const fail = (rejection) => {
    stopRequested.current = true;
    const { message, diagnostics } = searchFailureOf(rejection);
    const field = fieldErrorOf(message);
    if (field !== null) setFieldErrors({ [field.field]: field.text });
    setSearch({ status: 'error', message: field?.text ?? message, diagnostics, category: failureCategory(message) });
    checkReadiness();
  };

  const run = async () => {
    if (running.current || collecting || panel.busyRef.current !== null) return;
    const errors = searchFieldErrors({ mode, keyword, limit, url });
    setFieldErrors(errors);
    if (Object.keys(errors).length > 0) return;
    const auto = autoReview;
    if (auto && !panel.readyNow()) return;
    const listingLimit = listingLimitOf(limit);
    const spendingLimit = Math.min(listingLimit, panel.spendingLimit);
    const profile = selectedProfile;

    running.current = true;
    setSearch({ status: 'loading' });
    const searching =
      mode === 'query'
        ? invoke('live_seek_query', { keyword, workType, location, limit: listingLimit })
        : invoke('live_seek_search', { url, limit: listingLimit });
    stopRequested.current = false;
    setStopping(false);
    setItems([]);
    setProgress('');
    onCollecting(true);
    setPhase('searching');

    const finish = () => {
      onCollecting(false);
      setStopping(false);
      setPhase(null);
      running.current = false;
    };

    let reply;
    try {
      reply = readSearchReply(await searching);
      if (reply === null) throw null;
    } catch (rejection) {
      fail(rejection);
      finish();
      return;
    }
    setSearch({ status: 'ready', outcome: reply.outcome, diagnostics: reply.diagnostics });
    if (reply.outcome.kind !== 'searchCards') {
      finish();
      return;
    }
    setPhase('working');

    const urls = listingUrls(reply.outcome.cards, listingLimit);
    const processed = new Set();
    let saved = 0;
    let boardStopped = false;
    let scanError = false;
    // Each listing counts once per run, whether its outcome came as an event or in
    // the reply.
    const itemStep = (value) => {
      const item = readItemOutcome(value);
      if (item === null || processed.has(item.url)) return;
      processed.add(item.url);
      const result = itemResultOf(item);
      if (result.kind === 'saved') {
        saved += 1;
        onJobSaved();
      } else if (result.boardStopped) {
        boardStopped = true;
      }
      setItems((list) => [...list, { url: item.url, ...result }]);
      setProgress(`Processed ${processed.size} of ${urls.length} listings. ${saved} JDs available locally.`);
    };

    let unlistenCollection = null;
    try {
      unlistenCollection = await listen('seek-collection-progress', ({ payload }) => itemStep(payload));
      if (!stopRequested.current) {
        setProgress(`Reading ${urls.length} job descriptions…`);
        if (auto && profile !== null) {
          let unlistenPipeline = null;
          let highest = 0;
          try {
            unlistenPipeline = await listen('scan-pipeline-progress', ({ payload }) => {
              const counts = readPipelineProgress(payload);
              if (counts === null) return;
              setProgress(pipelineProgressText(saved, counts));
              if (counts.completed + counts.reused > highest) {
                highest = counts.completed + counts.reused;
                onResultsChanged();
              }
            });
            const counts = readPipelineProgress(
              await invoke('collect_and_scan', {
                credential: credential ?? '',
                maxCredits: spendingLimit,
                urls,
                evidenceId: profile.evidenceId,
                language: profile.language,
              }),
            );
            if (counts === null) throw null;
            scanError = counts.error !== null && counts.error !== undefined;
          } finally {
            // Reviews may have been saved whatever the end.
            onResultsChanged();
            await endSubscription(unlistenPipeline);
          }
        } else {
          const outcomes = readItemOutcomes(await invoke('collect_seek_jobs', { urls }));
          if (outcomes === null) throw null;
          outcomes.forEach(itemStep);
        }
      }
    } catch (rejection) {
      fail(rejection);
    } finally {
      await endSubscription(unlistenCollection);
    }
    setProgress(
      finalProgressText({ scanError, stopped: stopRequested.current || boardStopped, processed: processed.size, saved }),
    );
    finish();
  };

  const stop = () => {
    if (!running.current || stopRequested.current) return;
    stopRequested.current = true;
    setStopping(true);
    invoke('cancel_collection').catch(() => {});
  };

  const submit = (event) => {
    event.preventDefault();
    run();
  };

  const panelBusy = panel.busy !== null;
  const notReady = autoReview && !panel.ready;
  const searchDisabled = collecting || panelBusy || notReady;
  const fieldError = (name) =>
    fieldErrors[name] && html`<p id=${`search-${name}-error`} role="alert" class="text-sm text-error">${fieldErrors[name]}</p>`;
  const invalid = (name) => ({
    'aria-invalid': fieldErrors[name] ? 'true' : undefined,
    'aria-describedby': fieldErrors[name] ? `search-${name}-error` : undefined,
  });
  const textField = (value, setValue) => ({
    value,
    onInput: (event) => setValue(event.currentTarget.value),
  });

  return html`
    <section hidden=${hidden} class="flex flex-col gap-4">
      <form class="flex flex-col gap-4 rounded-box border border-edge bg-base-200 p-6" onSubmit=${submit} noValidate>
        <div class="flex flex-wrap items-center justify-between gap-3">
          <h1 class="text-lg font-semibold">Search SEEK</h1>
          <button type="button" class="btn btn-ghost btn-sm" disabled=${collecting} onClick=${onOpenProfiles}>
            <${User} size=${16} /><span class="text-xs text-soft">Current Profile</span>
            <span id="search-current-profile">${selectedProfile?.name ?? 'Select a Profile'}</span>
          </button>
        </div>

        <fieldset class="flex flex-col gap-4" disabled=${collecting}>
          <label class="flex w-fit cursor-pointer items-center gap-3 text-sm">
            <input type="checkbox" role="switch" class="toggle toggle-primary toggle-sm" checked=${autoReview}
              disabled=${collecting || panelBusy} onChange=${(event) => setAutoReview(event.currentTarget.checked)} />
            Scan automatically after searching
          </label>

          <!-- A block fieldset: WebKit cuts the border's gap for the legend wrongly
               when the fieldset itself is a flex box. -->
          <fieldset class="rounded-field border border-edge p-4">
            <legend class="px-1 text-sm font-medium">Search input</legend>
            <div class="flex flex-col gap-3">
            <div role="radiogroup" aria-label="Search mode" class="flex gap-4 text-sm">
              ${[
                ['query', 'Query mode'],
                ['url', 'URL mode'],
              ].map(
                ([value, label]) => html`<label key=${value} class="flex cursor-pointer items-center gap-2">
                  <input type="radio" name="search-mode" class="radio radio-primary radio-sm" value=${value}
                    checked=${mode === value} onChange=${() => setMode(value)} />${label}
                </label>`,
              )}
            </div>
            <label class="flex flex-col gap-1 text-sm">
              <span>Listing limit</span>
              <input type="number" min="1" max="50" step="1" class="input input-sm w-32" ...${textField(limit, setLimit)}
                ...${invalid('limit')} />
            </label>
            ${fieldError('limit')}
            ${mode === 'url'
              ? html`
                  <label class="flex flex-col gap-1 text-sm">
                    <span>SEEK search URL</span>
                    <input type="url" class="input input-sm w-full" ...${textField(url, setUrl)} ...${invalid('url')} />
                  </label>
                  ${fieldError('url')}
                `
              : html`
                  <label class="flex flex-col gap-1 text-sm">
                    <span>Keyword</span>
                    <input type="text" class="input input-sm w-full" ...${textField(keyword, setKeyword)} ...${invalid('keyword')} />
                  </label>
                  ${fieldError('keyword')}
                  <label class="flex flex-col gap-1 text-sm">
                    <span>Location <span class="text-xs text-muted">Optional</span></span>
                    <input type="text" class="input input-sm w-full" ...${textField(location, setLocation)} />
                  </label>
                  <div class="flex flex-col gap-1 text-sm">
                    <span id="search-work-type">Work type</span>
                    <${WorkTypeMenu} label="Work type" value=${workType} options=${WORK_TYPES} onChange=${setWorkType}
                      disabled=${collecting} />
                  </div>
                `}
            </div>
          </fieldset>

          <details class="rounded-field border border-edge p-3 text-sm"
            onClick=${(event) => collecting && event.target.closest('summary') && event.preventDefault()}>
            <summary class="cursor-pointer font-medium">Search summary</summary>
            <div class="mt-2 flex flex-col gap-1 text-soft">
              <p>Inspect up to ${summaryLimit(limit)} listings and save complete job descriptions locally.</p>
              ${autoReview
                ? html`<p>Auto review Profile: ${selectedProfile?.name ?? 'not selected'}</p>
                    <p>Saved comparisons are reused.</p>`
                : html`<p>Auto review is off. Jobs will be saved without scanning.</p>`}
            </div>
          </details>
        </fieldset>

        <${ConsentNotice} panel=${panel} autoReview=${autoReview} />
        <${CreditsArea} panel=${panel} collecting=${collecting} />

        <div class="flex flex-wrap items-center gap-3">
          <button type="submit" class="btn btn-primary btn-sm" disabled=${searchDisabled}
            title=${notReady ? NOT_READY : undefined} aria-describedby=${notReady ? 'search-not-ready' : undefined}>
            ${collecting
              ? html`<${Spinner} />${phase === 'searching' ? 'Searching…' : 'Working…'}`
              : html`<${Search} size=${16} />Search SEEK`}
          </button>
          ${notReady && html`<p id="search-not-ready" class="order-last basis-full text-sm text-soft">${NOT_READY}</p>`}
          ${collecting &&
          html`<button type="button" class="btn btn-neutral btn-sm" disabled=${stopping} onClick=${stop}>
            ${stopping ? html`<${Spinner} />Stopping…` : html`<${X} size=${16} />Stop collection`}
          </button>`}
        </div>
        ${collecting &&
        html`<p id="search-run-status" role="status" class="flex items-center gap-2 text-sm text-soft" data-run-status>
          <${Spinner} />${stopping
            ? 'Stopping… Waiting for the current request to finish. Completed JDs and Reviews remain saved.'
            : `Searching, saving${autoReview ? ' and scanning' : ''}…`}
        </p>`}
        <${SearchMessages} progress=${progress} search=${search} items=${items} readiness=${readiness} />
      </form>
      <${ResultsPanel} panel=${panel} savedJobs=${savedJobs} collecting=${collecting}
        consentShown=${autoReview && !panel.consent} />
    </section>
  `;
}
