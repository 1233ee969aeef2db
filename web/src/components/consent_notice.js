import { Lamp } from 'lucide-preact';
import { memo } from 'preact/compat';
import { useRef } from 'preact/hooks';
import { html } from '../html.js';
import { controlsFrom, movesSoFar, useSettledFocus } from './use_settled_focus.js';

export const CONSENT_NOTICE =
  'When you request a Job Scan, your selected CV, supplemental information and the complete job description are ' +
  'sent to QOB API Server and OpenAI for analysis. Saved Profiles and Reviews remain on this Mac.';

// Shown in the search view while automatic review is on and AI data transfer has
// not been allowed.
export const ConsentNotice = memo(function ConsentNotice({ consent, busy, onGiveConsent, autoReview }) {
  const notice = useRef(null);
  // Consent given, the notice goes with the focus on its button: the focus goes on to
  // the next control of the form, where the next Tab would have led. The element
  // after the notice stays, so it marks the place.
  const settleFocus = useSettledFocus();
  const giveConsent = () => {
    const since = movesSoFar();
    const next = notice.current.nextElementSibling;
    const form = notice.current.closest('form');
    onGiveConsent().then(() => settleFocus(() => controlsFrom(next, form), since));
  };
  if (!autoReview || consent) return null;
  return html`
    <div ref=${notice} class="flex flex-col items-start gap-2 rounded-field border border-info/60 bg-base-100 p-3" role="region" aria-label="AI data transfer">
      <p id="consent-notice-text" class="flex gap-2 text-sm"><${Lamp} size=${16} class="mt-0.5 shrink-0 text-info" />${CONSENT_NOTICE}</p>
      <button type="button" class="btn btn-primary btn-sm" disabled=${busy} onClick=${giveConsent}>
        Allow AI data transfer
      </button>
    </div>
  `;
});
