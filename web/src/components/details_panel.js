import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { detailsBlocks } from '../rules/controls.js';

export const COPY_FAILED = 'Could not copy. Select the details and copy manually.';

// Copies through a hidden read-only text area and the document's copy command, for
// when the clipboard refuses. The text area takes the focus for the copy.
function copyThroughTextArea(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  document.body.append(area);
  area.focus();
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

// A failure's message and the browser's record of the page visit, behind a toggle.
export function DetailsPanel({ message, diagnostics }) {
  const [open, setOpen] = useState(false);
  const [copying, setCopying] = useState(false);
  const [copyStatus, setCopyStatus] = useState(null);
  const body = useRef(null);
  const copyButton = useRef(null);
  // The text area took the focus; it goes back to the copy button once the button
  // is enabled again.
  const refocus = useRef(false);
  useEffect(() => {
    if (copying || !refocus.current) return;
    refocus.current = false;
    copyButton.current?.focus();
  }, [copying]);

  const copy = async () => {
    setCopying(true);
    setCopyStatus(null);
    const text = [...body.current.querySelectorAll('p, pre')].map((block) => block.textContent).join('\n\n');
    let copied = false;
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch {
      refocus.current = true;
      copied = copyThroughTextArea(text);
    }
    setCopyStatus(copied ? 'Copied' : COPY_FAILED);
    setCopying(false);
  };

  return html`
    <div class="flex flex-col items-start gap-2">
      <button type="button" class="btn btn-ghost btn-xs" aria-expanded=${open} onClick=${() => setOpen(!open)}>
        ${open ? 'Hide details' : 'View details'}
      </button>
      ${open &&
      html`<div class="flex w-full flex-col gap-2 rounded-field border border-edge bg-base-100 p-3 text-sm">
        <div class="flex items-center gap-2">
          <button type="button" ref=${copyButton} class="btn btn-neutral btn-xs" title="Copy details"
            disabled=${copying} onClick=${copy}>
            Copy details
          </button>
          ${copyStatus &&
          html`<span role=${copyStatus === 'Copied' ? 'status' : 'alert'}
            class=${copyStatus === 'Copied' ? 'text-success' : 'text-error'}>${copyStatus}</span>`}
        </div>
        <div ref=${body} class="flex flex-col gap-2">
          ${detailsBlocks(message, diagnostics).map((block) =>
            block.kind === 'pre'
              ? html`<pre class="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded-field bg-base-300 p-2 text-xs">${block.text}</pre>`
              : html`<p class="break-words">${block.text}</p>`,
          )}
        </div>
      </div>`}
    </div>
  `;
}
