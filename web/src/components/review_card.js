import { Star, Umbrella } from 'lucide-preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { html } from '../html.js';
import { joinPresent } from '../rules/controls.js';
import { matchStars, scoreBand, underscoresAsSpaces } from '../rules/results.js';
import { Confirm } from './confirm.js';
import { CoverLetters } from './cover_letters.js';
import { LinkButton } from './link_button.js';
import { movesSoFar, placeFocus } from './use_settled_focus.js';

export const DELETE_QUESTION =
  'Delete this Review even if protected by Favorites or Shortlist? The JD and current Profile remain saved. ' +
  'No credits are refunded.';
export const SCAN_AGAIN_QUESTION =
  'This repeats the comparison and uses 1 credit on success. On success, this replaces the earlier Review for the ' +
  'same candidate content. A failed Scan keeps it.';

// Each band has its own colour and its own line, so the frames tell the bands apart
// without colour too.
const BAND_FRAMES = {
  strong: 'border-success border-solid',
  potential: 'border-medium border-dashed',
  low: 'border-error border-dotted',
};

const LISTS = [
  { key: 'keyRequirements', title: 'Requirements', colour: 'text-info' },
  { key: 'matches', title: 'Matches', colour: 'text-success' },
  { key: 'gaps', title: 'Gaps', colour: 'text-medium' },
  { key: 'unknowns', title: 'Risks and unknowns', colour: 'text-warning' },
];

function MatchStars({ score, tooltip }) {
  const { count, filled, size } = matchStars(score);
  return html`
    <span class="flex shrink-0 items-center gap-0.5" title=${tooltip} data-stars=${`${filled}/${count}`}>
      ${Array.from({ length: count }, (_, index) =>
        index < filled
          ? html`<${Star} key=${index} size=${size} aria-hidden="true" class="fill-star text-star" data-filled="true" />`
          : html`<${Star} key=${index} size=${size} aria-hidden="true" class="text-error" data-filled="false" />`,
      )}
    </span>
  `;
}

function EvidenceList({ title, items, headingClass = '' }) {
  if (items.length === 0) return null;
  return html`
    <div class="flex flex-col gap-2">
      <h3 class=${`text-sm font-semibold ${headingClass}`}>${title}</h3>
      <ul class="flex flex-col gap-2">
        ${items.map(
          (item, index) => html`<li key=${index} class="flex flex-col gap-1 rounded-field border border-edge p-2 text-sm">
            <p>${item.claim}</p>
            <p class="text-soft">JD: <q>${item.jdQuote}</q></p>
            <p class="text-soft">${item.candidateSource === 'cv' ? 'CV' : 'Supplemental information'}: <q>${item.candidateQuote}</q></p>
          </li>`,
        )}
      </ul>
    </div>
  `;
}

// One saved Job Review: its frame and stars by score, the collapsible summary line,
// the Review's lists and quotes, the job's Cover Letters (named `lettersName`) and
// the actions. `job` is the saved job the Review belongs to, or undefined when it is
// no longer saved. `scanAgainReasons` names the shown texts that say why "Scan again"
// is disabled. `settleFocus` (the panel's, which outlives the card) places the focus
// once an action has settled; `panelHeading` is the panel's heading.
export function ReviewCard({ review, job, lettersName, results, letters, collecting, scanAgainReasons, settleFocus, panelHeading }) {
  const item = useRef(null);
  const scanAgainButton = useRef(null);
  const favoriteButton = useRef(null);
  const deleteButton = useRef(null);
  const details = useRef(null);
  const summaryLine = useRef(null);
  // A Scan again gives the job a new Review and so a new card: it is drawn open
  // before it is painted, and once the Scan has settled its summary takes the focus
  // that the confirmation took with it, unless the person has moved it elsewhere.
  const rescanned = results.rescanned?.jobId === review.jobId ? results.rescanned : null;
  useLayoutEffect(() => {
    if (rescanned === null) return;
    details.current.open = true;
    if (rescanned.settled) placeFocus([summaryLine.current], rescanned.since);
  }, [rescanned]);
  const toggleFavorite = () => {
    const since = movesSoFar();
    results.actions.toggleFavorite(review).then(() => settleFocus(() => [favoriteButton.current], since));
  };
  // Once the delete settles: this card's "Delete Review" when the card stays (the
  // delete failed), else the next card's summary, the previous one's after the last
  // card, or the panel's heading when no card is left.
  const deleteReview = () => {
    const since = movesSoFar();
    const near = [item.current.nextElementSibling, item.current.previousElementSibling].map((card) => card?.querySelector('summary'));
    results.actions.deleteReview(review).then(() => settleFocus(() => [deleteButton.current, ...near, panelHeading.current], since));
  };
  const { score, summary } = review.result.review;
  const busy = results.busy !== null;
  const title = job?.title ?? 'Saved job';
  const workType = job?.employmentType || 'Work type not provided';
  const tooltip = `Match score: ${score}%`;
  const r = review.result.review;
  const jobLine = job ? joinPresent([job.company, job.location, job.salary]) : '';

  return html`
    <li ref=${item} class=${`flex flex-col gap-2 rounded-box border-2 bg-base-100 p-4 ${BAND_FRAMES[scoreBand(score)]}`}
      data-band=${scoreBand(score)} data-review-id=${review.id}>
      ${(review.validity.length > 0 || review.protected) &&
      html`<div id=${`review-${review.id}-validity`} class="flex flex-wrap gap-1">
        ${review.validity.map((reason, index) => html`<span key=${index} class="badge badge-warning badge-sm h-auto">${reason}</span>`)}
        ${review.protected &&
        html`<span class="badge badge-success badge-sm h-auto"><${Umbrella} size=${12} />Favorite — protected from bulk cleanup</span>`}
      </div>`}
      <details ref=${details} class="group">
        <summary ref=${summaryLine} aria-label=${`${title}, ${workType}, ${tooltip}`}
          class="flex cursor-pointer list-none items-start justify-between gap-3 rounded-field">
          <span class="flex min-w-0 flex-col" title=${tooltip}>
            <span class="font-medium">${title}</span>${' '}<span class="text-xs text-soft">${workType}</span>
          </span>
          <${MatchStars} score=${score} tooltip=${tooltip} />
        </summary>
        <div class="mt-3 flex flex-col gap-3">
          ${jobLine && html`<p class="text-sm text-soft">${jobLine}</p>`}
          <p class="text-sm">${underscoresAsSpaces(review.result.matchLevel)} · ${summary}</p>
          <div class="grid grid-cols-2 gap-3">
            ${LISTS.map(
              ({ key, title: heading, colour }) => html`<div key=${key} class="flex flex-col gap-1">
                <h3 class=${`text-sm font-semibold ${colour}`}>${heading}</h3>
                <ul class="list-disc pl-5 text-sm">
                  ${r[key].map((entry, index) => html`<li key=${index}>${entry}</li>`)}
                </ul>
              </div>`,
            )}
          </div>
          <${EvidenceList} title="Supporting evidence" items=${r.evidence} />
          <${EvidenceList} title="Candidate constraint conflicts" items=${r.constraintConflicts} headingClass="text-error" />
          <${CoverLetters} jobId=${review.jobId} name=${lettersName} panel=${letters}
            validity=${review.validity} collecting=${collecting}
            validityId=${review.validity.length > 0 ? `review-${review.id}-validity` : undefined} />
          <div class="flex flex-wrap items-start gap-2">
            ${job && html`<${LinkButton} url=${job.canonicalUrl} />`}
            <button type="button" ref=${scanAgainButton} class="btn btn-neutral btn-xs"
              disabled=${!job || !results.ready || busy || collecting}
              aria-expanded=${results.scanAgainConfirmation === review.id} aria-describedby=${scanAgainReasons}
              onClick=${() => results.setScanAgainConfirmation(review.id)}>Scan again</button>
            <button type="button" ref=${favoriteButton} class="btn btn-neutral btn-xs" disabled=${busy || collecting}
              onClick=${toggleFavorite}>
              ${review.protected ? 'Remove from Favorites' : 'Add to Favorites'}
            </button>
            <button type="button" ref=${deleteButton} class="btn btn-neutral btn-xs" disabled=${busy || collecting}
              aria-expanded=${results.deleteConfirmation === review.id}
              onClick=${() => results.setDeleteConfirmation(review.id)}>Delete Review</button>
          </div>
          ${results.scanAgainConfirmation === review.id &&
          job &&
          html`<${Confirm}
            message=${SCAN_AGAIN_QUESTION}
            confirmLabel="Confirm Scan again"
            cancelLabel="Keep saved Review"
            disabled=${busy || collecting}
            cancelDisabled=${busy}
            opener=${scanAgainButton}
            onConfirm=${() => results.actions.scanAgain(review)}
            onCancel=${() => results.setScanAgainConfirmation(null)}
          />`}
          ${results.deleteConfirmation === review.id &&
          html`<${Confirm}
            message=${DELETE_QUESTION}
            confirmLabel="Confirm delete Review"
            cancelLabel="Cancel deletion"
            disabled=${busy}
            opener=${deleteButton}
            onConfirm=${deleteReview}
            onCancel=${() => results.setDeleteConfirmation(null)}
          />`}
        </div>
      </details>
    </li>
  `;
}
