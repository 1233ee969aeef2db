import { ArrowLeft, X } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { joinPresent } from '../rules/controls.js';
import { lettersSectionName } from '../rules/results.js';
import { CoverLetters } from './cover_letters.js';
import { LinkButton } from './link_button.js';
import { movesSoFar, placeFocus } from './use_settled_focus.js';

// The id of the view's heading, which takes the focus when "Saved jobs" in Settings
// shows the view.
export const SAVED_JOBS_HEADING = 'saved-jobs-heading';

// "Saved jobs": the stored jobs as cards, newest first, and the job reader beside
// them. The frame owns the list and the open job; `letterChanges` counts, by job id,
// the Cover Letters written or recovered in a Review card.
export function SavedJobsView({ hidden, savedJobs, onRetry, openedJob, letterChanges, onOpen, onBack }) {
  // The "Open saved job" button of each job, so closing the reader can give the
  // focus back to the one that opened it.
  const openers = useRef(new Map());
  // The times the view has been shown: the reader reads its job's Cover Letters again
  // each time, since one may have been written while it was hidden.
  const [shownTimes, setShownTimes] = useState(0);
  useLayoutEffect(() => {
    if (!hidden) setShownTimes((times) => times + 1);
  }, [hidden]);

  // "Retry saved jobs" goes as soon as it is pressed: once the list has come, the
  // view's heading above it takes the focus, or the button when it failed again.
  // Null, or the person's moves as the retry began.
  const retried = useRef(null);
  const heading = useRef(null);
  const retryButton = useRef(null);
  const retry = () => {
    retried.current = movesSoFar();
    onRetry();
  };
  useLayoutEffect(() => {
    if (retried.current === null || savedJobs.status === 'loading') return;
    placeFocus([retryButton.current, heading.current], retried.current);
    retried.current = null;
  }, [savedJobs.status]);

  const close = () => {
    const opener = openedJob === null ? null : openers.current.get(openedJob.id);
    onOpen(null);
    if (opener?.isConnected) opener.focus();
  };

  const { status, jobs, message } = savedJobs;
  let list;
  if (jobs !== null) {
    list =
      jobs.length === 0
        ? html`<p class="text-sm text-soft">No saved jobs yet.</p>`
        : html`<ul class="flex flex-col gap-3">
            ${jobs.map(
              (job) => html`<${SavedJobCard}
                key=${job.id}
                job=${job}
                open=${openedJob?.id === job.id}
                opener=${(element) => (element ? openers.current.set(job.id, element) : openers.current.delete(job.id))}
                onOpen=${() => onOpen(job)}
              />`,
            )}
          </ul>`;
  } else if (status === 'error') {
    list = html`<div class="flex flex-col items-start gap-2">
      <p role="alert" class="text-sm text-error">${message}</p>
      <button type="button" ref=${retryButton} class="btn btn-neutral btn-sm" onClick=${retry}>Retry saved jobs</button>
    </div>`;
  } else {
    list = html`<p role="status" class="text-sm text-soft">Opening local database…</p>`;
  }

  return html`
    <section hidden=${hidden} class="flex h-full min-h-0 flex-col gap-4">
      <div class="flex items-center gap-3">
        <button type="button" class="btn btn-ghost btn-sm" onClick=${onBack}>
          <${ArrowLeft} size=${16} />Back to Settings
        </button>
        <h1 id=${SAVED_JOBS_HEADING} ref=${heading} tabindex="-1" class="text-lg font-semibold">Saved jobs</h1>
      </div>
      <div class="grid min-h-0 flex-1 grid-cols-[minmax(240px,1fr)_minmax(280px,1.15fr)] gap-4">
        <div class="min-h-0 min-w-0 overflow-auto rounded-box border border-edge bg-base-200 p-6" data-saved-list>${list}</div>
        <${JobReader} job=${openedJob} onClose=${close}>
          ${openedJob !== null &&
          html`<${CoverLetters} jobId=${openedJob.id} readOnly
            name=${lettersSectionName(openedJob.title, openedJob.company)}
            reload=${`${shownTimes} ${letterChanges[openedJob.id] ?? 0}`} />`}
        <//>
      </div>
    </section>
  `;
}

function SavedJobCard({ job, open, opener, onOpen }) {
  return html`
    <li class="flex flex-col gap-1 rounded-field border border-edge bg-base-100 p-3">
      <span class="text-xs text-muted">${job.source}</span>
      <span class="font-medium">${job.title}</span>
      <span class="text-sm text-soft">${job.company ?? 'Company not provided'}</span>
      <span class="text-sm text-soft">${job.location ?? 'Location not provided'}</span>
      <div class="mt-1 flex flex-wrap items-start gap-2">
        <${LinkButton} url=${job.canonicalUrl} />
        <button type="button" ref=${opener} class="btn btn-primary btn-xs aria-pressed:ring-2 aria-pressed:ring-base-content" aria-pressed=${open} onClick=${onOpen}>
          Open saved job
        </button>
      </div>
    </li>
  `;
}

// The full description of one saved job. Its title line takes the focus when a job
// opens; Escape inside it or "Close JD" closes it. The job's saved Cover Letters,
// read-only, come in as children. The reader scrolls apart from the list, so the
// list stays where the user left it: a new job starts at the reader's top, and the
// focus moves without scrolling anything.
export function JobReader({ job, onClose, children }) {
  const reader = useRef(null);
  const title = useRef(null);
  useEffect(() => {
    if (job === null) return;
    reader.current.scrollTop = 0;
    title.current?.focus({ preventScroll: true });
  }, [job?.id]);

  const onKeyDown = (event) => {
    if (event.key !== 'Escape' || job === null) return;
    event.preventDefault();
    onClose();
  };

  return html`
    <article ref=${reader} aria-label="Job description" onKeyDown=${onKeyDown}
      class="flex min-h-0 min-w-0 flex-col gap-3 overflow-auto rounded-box border border-edge bg-base-200 p-6">
      <div class="flex items-center justify-between gap-3">
        <h2 class="text-lg font-semibold">Job description</h2>
        ${job !== null &&
        html`<button type="button" class="btn btn-neutral btn-sm" onClick=${onClose}><${X} size=${16} />Close JD</button>`}
      </div>
      ${job === null
        ? html`<p class="text-sm text-soft">Select a job to read its full description.</p>`
        : html`
            <p class="text-xs text-muted">Saved locally · Job ID: ${job.sourceExternalId ?? 'Unavailable'}</p>
            <h3 ref=${title} tabindex="-1" class="text-base font-semibold">
              ${joinPresent([job.title, job.company, job.location])}
            </h3>
            ${job.salary && html`<p class="text-sm">${job.salary}</p>`}
            <div class="flex flex-wrap items-start gap-2"><${LinkButton} url=${job.canonicalUrl} /></div>
            <pre class="whitespace-pre-wrap break-words font-sans text-sm">${job.description}</pre>
            ${children}
          `}
    </article>
  `;
}
