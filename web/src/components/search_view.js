import { Search, User, X } from 'lucide-preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge.js';
import { html } from '../html.js';
import {
  readItemOutcome,
  readItemOutcomes,
  readPipelineProgress,
  readReadiness,
  readSearchReply,
} from '../rules/replies.js';
import { notReadyReasonShown } from '../rules/results.js';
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
import { useLatestRequest } from './use_latest_request.js';
import { useResultsPanel } from './use_results_panel.js';
import { movesSoFar, placeFocus } from './use_settled_focus.js';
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
  onLettersChanged,
  onOpenProfiles,
  profiles,
}) {
  const panel = useResultsPanel({
    credential,
    selectedProfile,
    resultsRevision,
    onReloadSavedJobs: onJobSaved,
    onLettersChanged,
  });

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
  // Set by "Stop collection" and by a failure: no further step starts, and the run
  // ends as stopped.
  const runStopped = useRef(false);
  const readinessRequests = useLatestRequest();
  // A run disables "Search SEEK" and the form, and removes "Stop collection": once it
  // has ended, the focus goes back to "Search SEEK" (set by `finishRun`).
  const [runsEnded, setRunsEnded] = useState(0);
  const focusAfterRun = useRef(false);
  // The person's moves as the run began: one made during the run keeps the focus
  // where they put it.
  const runStart = useRef(0);
  const heading = useRef(null);
  const submitButton = useRef(null);

  const checkReadiness = () => {
    const isLatest = readinessRequests.start();
    setReadiness({ status: 'loading', value: null });
    invoke('browser_readiness').then(
      (reply) => {
        if (!isLatest()) return;
        const value = readReadiness(reply);
        setReadiness(value === null ? { status: 'error', value: null } : { status: 'ready', value });
      },
      () => isLatest() && setReadiness({ status: 'error', value: null }),
    );
  };

  // Ends the run as stopped and shows why: the failure's text (at its field when it
  // names one), its category, and the tools' readiness asked again. `rejection` is
  // null for a reply in another shape.
  const stopOnFailure = (rejection) => {
    runStopped.current = true;
    const { message, diagnostics } = searchFailureOf(rejection);
    const field = fieldErrorOf(message);
    if (field !== null) setFieldErrors({ [field.field]: field.text });
    setSearch({ status: 'error', message: field?.text ?? message, diagnostics, category: failureCategory(message) });
    checkReadiness();
  };

  // ---- A run, step by step ----

  // What a press starts with, read from the form and the panel; null when it starts
  // nothing (a run or panel action under way, a field error, automatic review not
  // ready).
  const planRun = () => {
    if (running.current || collecting || panel.search.isBusyNow()) return null;
    const errors = searchFieldErrors({ mode, keyword, limit, url });
    setFieldErrors(errors);
    if (Object.keys(errors).length > 0) return null;
    if (autoReview && !panel.search.readyNow()) return null;
    const listingLimit = listingLimitOf(limit);
    return {
      scan: autoReview && selectedProfile !== null,
      profile: selectedProfile,
      listingLimit,
      spendingLimit: Math.min(listingLimit, panel.search.spendingLimit),
    };
  };

  // Sends the search, then marks the run as collecting; the search goes out first.
  const startRun = (plan) => {
    running.current = true;
    setSearch({ status: 'loading' });
    const searching =
      mode === 'query'
        ? invoke('live_seek_query', { keyword, workType, location, limit: plan.listingLimit })
        : invoke('live_seek_search', { url, limit: plan.listingLimit });
    runStopped.current = false;
    setStopping(false);
    setItems([]);
    setProgress('');
    onCollecting(true);
    setPhase('searching');
    return searching;
  };

  const finishRun = () => {
    onCollecting(false);
    setStopping(false);
    setPhase(null);
    running.current = false;
    focusAfterRun.current = true;
    setRunsEnded((count) => count + 1);
  };

  // The search's reply, shown; null when the search failed.
  const searchStep = async (searching) => {
    let reply;
    try {
      reply = readSearchReply(await searching);
    } catch (rejection) {
      stopOnFailure(rejection);
      return null;
    }
    if (reply === null) {
      stopOnFailure(null);
      return null;
    }
    setSearch({ status: 'ready', outcome: reply.outcome, diagnostics: reply.diagnostics });
    return reply;
  };

  // The tally of a collection. Each listing counts once per run, whether its outcome
  // came as an event or in the reply.
  const newTally = (urls) => {
    const tally = { processed: new Set(), saved: 0, boardStopped: false, scanError: false };
    tally.step = (value) => {
      const item = readItemOutcome(value);
      if (item === null || tally.processed.has(item.url)) return;
      tally.processed.add(item.url);
      const result = itemResultOf(item);
      if (result.kind === 'saved') {
        tally.saved += 1;
        onJobSaved();
      } else if (result.boardStopped) {
        tally.boardStopped = true;
      }
      setItems((list) => [...list, { url: item.url, ...result }]);
      setProgress(`Processed ${tally.processed.size} of ${urls.length} listings. ${tally.saved} JDs available locally.`);
    };
    return tally;
  };

  // Collection with a Job Scan of each saved job, the pipeline's counts shown as they
  // come. Answers false when its reply could not be read; a rejection passes on.
  const collectAndScan = async (plan, urls, tally) => {
    let unlisten = null;
    let counts = null;
    let highest = 0;
    try {
      unlisten = await listen('scan-pipeline-progress', ({ payload }) => {
        const shown = readPipelineProgress(payload);
        if (shown === null) return;
        setProgress(pipelineProgressText(tally.saved, shown));
        if (shown.completed + shown.reused > highest) {
          highest = shown.completed + shown.reused;
          onResultsChanged();
        }
      });
      counts = readPipelineProgress(
        await invoke('collect_and_scan', {
          credential: credential ?? '',
          maxCredits: plan.spendingLimit,
          urls,
          evidenceId: plan.profile.evidenceId,
          language: plan.profile.language,
        }),
      );
    } finally {
      // Reviews may have been saved whatever the end.
      onResultsChanged();
      await endSubscription(unlisten);
    }
    if (counts === null) return false;
    tally.scanError = counts.error !== null && counts.error !== undefined;
    return true;
  };

  // Collection alone. Answers false when its reply could not be read.
  const collectOnly = async (urls, tally) => {
    const outcomes = readItemOutcomes(await invoke('collect_seek_jobs', { urls }));
    if (outcomes === null) return false;
    outcomes.forEach(tally.step);
    return true;
  };

  // The listings' collection, listening to each listing's outcome while it runs,
  // then the text the run ends with.
  const collectStep = async (plan, urls) => {
    const tally = newTally(urls);
    let unlisten = null;
    try {
      unlisten = await listen('seek-collection-progress', ({ payload }) => tally.step(payload));
      if (!runStopped.current) {
        setProgress(`Reading ${urls.length} job descriptions…`);
        const read = plan.scan ? await collectAndScan(plan, urls, tally) : await collectOnly(urls, tally);
        if (!read) stopOnFailure(null);
      }
    } catch (rejection) {
      stopOnFailure(rejection);
    } finally {
      await endSubscription(unlisten);
    }
    setProgress(
      finalProgressText({
        scanError: tally.scanError,
        stopped: runStopped.current || tally.boardStopped,
        processed: tally.processed.size,
        saved: tally.saved,
      }),
    );
  };

  const run = async () => {
    const plan = planRun();
    if (plan === null) return;
    runStart.current = movesSoFar();
    const reply = await searchStep(startRun(plan));
    if (reply !== null && reply.outcome.kind === 'searchCards') {
      setPhase('working');
      await collectStep(plan, listingUrls(reply.outcome.cards, plan.listingLimit));
    }
    finishRun();
  };

  const stop = () => {
    if (!running.current || runStopped.current) return;
    runStopped.current = true;
    setStopping(true);
    invoke('cancel_collection').catch(() => {});
  };

  const submit = (event) => {
    event.preventDefault();
    run();
  };

  const panelBusy = panel.search.busy;
  const notReady = autoReview && !panel.search.ready;
  // The tooltip and description hold whenever automatic review is not ready; the
  // sentence on the page only for a reason the person can act on.
  const notReadyShown = notReadyReasonShown({
    autoReview,
    busy: panelBusy,
    collecting,
    balanceLoading: panel.search.balanceLoading,
    profile: selectedProfile,
    consent: panel.search.consent,
    balance: panel.search.balance,
  });
  const searchDisabled = collecting || panelBusy || notReady;
  // A run's Reviews have the balance read again, which keeps "Search SEEK" disabled a
  // moment longer: the focus waits for that answer, then goes to the button, or to the
  // heading when automatic review is no longer ready.
  const balanceLoading = panel.search.balanceLoading;
  useLayoutEffect(() => {
    if (!focusAfterRun.current || (searchDisabled && balanceLoading && !collecting)) return;
    focusAfterRun.current = false;
    // A new run has begun meanwhile: its own end places the focus.
    if (!collecting) placeFocus([submitButton.current, heading.current], runStart.current);
  }, [runsEnded, searchDisabled, balanceLoading]);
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
          <h1 ref=${heading} tabindex="-1" class="text-lg font-semibold">Search SEEK</h1>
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

        <${ConsentNotice} ...${panel.consentNotice} autoReview=${autoReview} />
        <${CreditsArea} credits=${panel.credits} collecting=${collecting} />

        <div class="flex flex-wrap items-center gap-3">
          <button type="submit" ref=${submitButton} class="btn btn-primary btn-sm" disabled=${searchDisabled}
            title=${notReady ? NOT_READY : undefined} aria-describedby=${notReady ? 'search-not-ready' : undefined}>
            ${collecting
              ? html`<${Spinner} />${phase === 'searching' ? 'Searching…' : 'Working…'}`
              : html`<${Search} size=${16} />Search SEEK`}
          </button>
          ${notReady &&
          html`<p id="search-not-ready" hidden=${!notReadyShown} class="order-last basis-full text-sm text-soft">${NOT_READY}</p>`}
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
      <${ResultsPanel} results=${panel.results} letters=${panel.letters} savedJobs=${savedJobs} profiles=${profiles}
        collecting=${collecting}
        consentShown=${autoReview && !panel.search.consent} />
    </section>
  `;
}
