import { html } from '../html.js';

// A small turning ring in the current text colour. Drawn with borders only: the
// content policy refuses the data: images that icon masks would need.
export function Spinner() {
  return html`<span aria-hidden="true"
    class="inline-block size-3.5 shrink-0 animate-spin rounded-full border-2 border-current border-t-transparent"></span>`;
}
