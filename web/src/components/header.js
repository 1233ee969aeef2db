import { html } from '../html.js';
import { ApiStatusLight } from './api_status_light.js';

// The brand and the alpha badge on the left, the service's status light on the right.
// The badge is an image to assistive technology, so that its name is read at all.
export function Header() {
  return html`
    <header class="flex items-center justify-between">
      <div class="flex items-center gap-3">
        <span class="text-xl font-semibold tracking-wide">QOB</span>
        <span role="img" class="rounded-field bg-alpha px-2 text-xs font-bold text-base-100" aria-label="Alpha version">ALPHA</span>
      </div>
      <${ApiStatusLight} />
    </header>
  `;
}
