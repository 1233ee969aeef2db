import { useEffect, useRef } from 'preact/hooks';
import { html } from '../html.js';

let nextId = 0;

// An inline question with a confirm and a cancel button. It takes the focus (on the
// cancel button, the harmless choice); Escape or cancel closes it and gives the
// focus back to the button that opened it. The question itself names it.
export function Confirm({ message, confirmLabel, cancelLabel, disabled, cancelDisabled = false, opener, onConfirm, onCancel }) {
  const cancelButton = useRef(null);
  const id = useRef(`confirm-${++nextId}`);
  useEffect(() => cancelButton.current?.focus(), []);

  const cancel = () => {
    onCancel();
    opener?.current?.focus();
  };
  const onKeyDown = (event) => {
    if (event.key !== 'Escape' || cancelDisabled) return;
    event.preventDefault();
    event.stopPropagation();
    cancel();
  };

  return html`
    <div role="alertdialog" aria-modal="false" aria-labelledby=${id.current} onKeyDown=${onKeyDown}
      class="flex flex-col gap-3 rounded-field border border-warning/60 bg-base-100 p-4">
      <p id=${id.current} class="text-sm">${message}</p>
      <div class="flex gap-2">
        <button type="button" class="btn btn-primary btn-sm" disabled=${disabled} onClick=${onConfirm}>
          ${confirmLabel}
        </button>
        <button type="button" ref=${cancelButton} class="btn btn-neutral btn-sm" disabled=${cancelDisabled}
          onClick=${cancel}>${cancelLabel}</button>
      </div>
    </div>
  `;
}
