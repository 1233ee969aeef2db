import { Lamp } from 'lucide-preact';
import { memo } from 'preact/compat';
import { html } from '../html.js';

export const CONSENT_NOTICE =
  'When you request a Job Scan, your selected CV, supplemental information and the complete job description are ' +
  'sent to QOB API Server and OpenAI for analysis. Saved Profiles and Reviews remain on this Mac.';

// Shown in the search view while automatic review is on and AI data transfer has
// not been allowed.
export const ConsentNotice = memo(function ConsentNotice({ consent, busy, onGiveConsent, autoReview }) {
  if (!autoReview || consent) return null;
  return html`
    <div class="flex flex-col items-start gap-2 rounded-field border border-info/60 bg-base-100 p-3" role="region" aria-label="AI data transfer">
      <p id="consent-notice-text" class="flex gap-2 text-sm"><${Lamp} size=${16} class="mt-0.5 shrink-0 text-info" />${CONSENT_NOTICE}</p>
      <button type="button" class="btn btn-primary btn-sm" disabled=${busy} onClick=${onGiveConsent}>
        Allow AI data transfer
      </button>
    </div>
  `;
});
