import { memo } from 'preact/compat';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { html } from '../html.js';
import { lettersSectionNames, passesWorkTypeFilter, reviewProfileName, scanAgainReasonIds, sortReviews } from '../rules/results.js';
import { ReviewCard } from './review_card.js';
import { Spinner } from './spinner.js';
import { useSettledFocus } from './use_settled_focus.js';
import { WorkTypeMenu } from './work_type_menu.js';

export const RESULT_FILTERS = [
  { value: 'all', label: 'All work types' },
  { value: 'fullTime', label: 'Full time' },
  { value: 'partTimeCasual', label: 'Part time / Casual' },
  { value: 'other', label: 'Other work types' },
  { value: 'unknown', label: 'Not provided' },
];

// "Job Scan results": the saved Reviews of the selected Profile, best first,
// filtered by the work type of their jobs. The state and actions are the panel's
// (useResultsPanel's `results`, and `letters` for each card's Cover Letters);
// `savedJobs` is the frame's list, where each Review finds its job, and `profiles`
// every Profile (null until read), where it finds the Profile it was made for.
export const ResultsPanel = memo(function ResultsPanel({ results, letters, savedJobs, profiles, collecting, consentShown }) {
  // A settled Scan again is forgotten once drawn: its card has acted on it in this
  // render, and a card drawn later (when the filter changes) should neither open by
  // itself nor take the focus.
  useLayoutEffect(() => {
    if (results.rescanned?.settled) results.actions.forgetRescanned();
  }, [results.rescanned]);
  // Here, not in a card: a deleted card is gone when its action settles.
  const settleFocus = useSettledFocus();
  const heading = useRef(null);

  const jobs = new Map((savedJobs.jobs ?? []).map((job) => [job.id, job]));
  const shown = sortReviews(results.reviews).filter((review) =>
    passesWorkTypeFilter(jobs.get(review.jobId)?.employmentType ?? null, results.filter),
  );
  const lettersNames = lettersSectionNames(
    shown.map((review) => {
      const job = jobs.get(review.jobId);
      return {
        title: job?.title ?? 'Saved job',
        company: job?.company,
        location: job?.location,
        id: job?.sourceExternalId ?? review.jobId,
        profile: reviewProfileName(review.evidenceId, profiles),
      };
    }),
  );
  const busyLabel = results.busy !== null && results.busy.kind !== 'recover' ? results.busy.label : null;
  const scanAgainReasons = scanAgainReasonIds({
    busyKind: results.busy?.kind ?? null,
    collecting,
    profile: results.selectedProfile,
    consentShown,
    balance: results.balance,
  });

  return html`
    <section aria-labelledby="results-heading" class="flex flex-col gap-4 rounded-box border border-edge bg-base-200 p-6">
      <div class="flex flex-wrap items-center justify-between gap-3">
        <h2 id="results-heading" ref=${heading} tabindex="-1" class="text-lg font-semibold">Job Scan results</h2>
        <${WorkTypeMenu} label="Filter results by work type" value=${results.filter} options=${RESULT_FILTERS}
          onChange=${results.setFilter} />
      </div>
      ${busyLabel && html`<p id="results-busy" role="status" class="flex items-center gap-2 text-sm text-soft"><${Spinner} />${busyLabel}</p>`}
      ${results.panelError && html`<p role="alert" class="text-sm text-error">${results.panelError}</p>`}
      ${results.reviews.length === 0
        ? html`<p class="text-sm text-soft">No saved Reviews yet.</p>`
        : shown.length === 0
          ? html`<p class="text-sm text-soft">No saved Reviews match this work type. Choose another work type or All work types.</p>`
          : html`<ul class="flex flex-col gap-3" aria-label="Saved Reviews">
              ${shown.map(
                (review, index) => html`<${ReviewCard} key=${review.id} review=${review} job=${jobs.get(review.jobId)}
                  lettersName=${lettersNames[index]} results=${results} letters=${letters} collecting=${collecting}
                  scanAgainReasons=${scanAgainReasons} settleFocus=${settleFocus} panelHeading=${heading} />`,
              )}
            </ul>`}
    </section>
  `;
});
