import { ExternalLink } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { openUrl } from '../bridge.js';
import { html } from '../html.js';
import { linkFailureLines } from '../rules.js';

// Opens a job-board page in the system's browser; the native side refuses any other
// address, and the refusal shows under the button until the next press.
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
    <span class="inline-flex flex-col items-start gap-1">
      <button type="button" class="btn btn-neutral btn-xs" aria-label="Open SEEK in browser" title=${url}
        disabled=${opening} onClick=${open}>
        <${ExternalLink} size=${14} />${opening ? 'Opening…' : 'SEEK'}
      </button>
      ${failure &&
      html`<span role="alert" class="flex flex-col text-xs text-error">
        <span>${failure[0]}</span>
        <span>${failure[1]}</span>
      </span>`}
    </span>
  `;
}
