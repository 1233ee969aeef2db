import { ExternalLink } from 'lucide-preact';
import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { openUrl } from '../bridge.js';
import { html } from '../html.js';
import { linkFailureLines } from '../rules/controls.js';

// Opens a job-board page in the system's browser; the native side refuses any other
// address, and the refusal shows until the next press. The button and the refusal
// are siblings in the caller's wrapping row: the refusal takes a whole line of its
// own after the row's buttons, so it never pushes them aside.
export function LinkButton({ url }) {
  const [opening, setOpening] = useState(false);
  const [failure, setFailure] = useState(null);

  const open = () => {
    setOpening(true);
    setFailure(null);
    openUrl(url).then(
      () => setOpening(false),
      (error) => {
        setOpening(false);
        setFailure(linkFailureLines(url, error));
      },
    );
  };

  return html`
    <${Fragment}>
      <button type="button" class="btn btn-neutral btn-xs" aria-label="Open SEEK in browser" title=${url}
        disabled=${opening} onClick=${open}>
        <${ExternalLink} size=${14} />${opening ? 'Opening…' : 'SEEK'}
      </button>
      ${failure &&
      html`<span role="alert" class="order-last flex basis-full flex-col text-xs text-error" data-link-failure>
        <span>${failure[0]}</span>
        <span>${failure[1]}</span>
      </span>`}
    <//>
  `;
}
