import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { html } from '../html.js';
import { messageOf, readCoverLetters, readLetterPolicy } from '../rules/replies.js';
import { letterButtonLabel, letterConfirmText } from '../rules/results.js';
import { Confirm } from './confirm.js';
import { Spinner } from './spinner.js';
import { useLatestRequest } from './use_latest_request.js';
import { movesSoFar, useSettledFocus } from './use_settled_focus.js';

export const LETTERS_NOT_READ = 'Could not open saved Cover Letters.';
export const POLICY_MISSING = 'Cover Letter generation is unavailable.';
export const POLICY_NOT_LOADED = 'Could not load Cover Letter cost. Reopen this job to try again.';
export const LETTER_FAILED = 'Cover Letter unavailable. Recover pending results before generating again.';
export const LETTER_REFRESH_FAILED = 'Could not refresh balance. Refresh before generating again.';
export const LETTER_NOT_COPIED = 'Could not copy. Select the letter text to copy manually.';
export const LETTER_WORKING = 'Generating or recovering Cover Letter…';
export const NO_LETTERS = 'No saved Cover Letters for this job. Generate one from a valid Review.';

// The saved Cover Letters of one job, newest first, with a choice of version; in a
// Review card (`panel`: the results panel's `letters`) also the policy, generation
// and recovery, which spend only after the confirmation and hold the panel busy while
// they run. `readOnly` shows the letters alone (the job reader). `validityId` names
// the card's shown validity badges: they are why generation is refused, and a
// disabled button, out of the Tab order, tells a screen reader so only through its
// description. A new `reload` reads the same job's letters again, keeping those shown
// and the chosen version until the answer comes. `name` is the section's accessible
// name.
export function CoverLetters({ jobId, name, readOnly = false, panel = null, validity = [], collecting = false, validityId, reload }) {
  const [letters, setLetters] = useState(null);
  // The chosen letter's id; null shows the newest.
  const [selectedId, setSelectedId] = useState(null);
  const [copyStatus, setCopyStatus] = useState('');
  const [error, setError] = useState('');
  // undefined while unknown, null when the service offers none.
  const [policy, setPolicy] = useState(undefined);
  const [policyMessage, setPolicyMessage] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [working, setWorking] = useState(false);

  const workingRef = useRef(false);
  const lettersRequests = useLatestRequest();
  const policyRequests = useLatestRequest();
  const generateButton = useRef(null);
  const section = useRef(null);
  const versionSelect = useRef(null);
  const settleFocus = useSettledFocus();
  const credential = panel?.credential ?? null;

  const loadedJob = useRef(null);
  useLayoutEffect(() => {
    if (loadedJob.current !== jobId) {
      setLetters(null);
      setSelectedId(null);
      setCopyStatus('');
    }
    loadedJob.current = jobId;
    setError('');
    const isLatest = lettersRequests.start();
    invoke('saved_cover_letters', { jobId }).then(
      (reply) => {
        if (!isLatest()) return;
        const list = readCoverLetters(reply);
        if (list === null) setError(LETTERS_NOT_READ);
        else setLetters(list);
      },
      () => isLatest() && setError(LETTERS_NOT_READ),
    );
  }, [jobId, reload]);

  useLayoutEffect(() => {
    if (readOnly || credential === null) return;
    setPolicy(undefined);
    setConfirming(false);
    setPolicyMessage('');
    const isLatest = policyRequests.start();
    invoke('cover_letter_policy', { credential }).then(
      (reply) => {
        if (!isLatest()) return;
        const read = readLetterPolicy(reply);
        if (read === undefined) setPolicyMessage(POLICY_NOT_LOADED);
        else if (read === null) setPolicyMessage(POLICY_MISSING);
        setPolicy(read ?? undefined);
      },
      () => isLatest() && setPolicyMessage(POLICY_NOT_LOADED),
    );
  }, [jobId, credential, readOnly]);

  const copy = async (text) => {
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      setCopyStatus('Copied');
    } catch {
      setCopyStatus(LETTER_NOT_COPIED);
    }
  };

  const shown = letters === null || letters.length === 0 ? null : (letters.find((letter) => letter.id === selectedId) ?? letters[0]);
  const letterView =
    shown !== null &&
    html`
      <div class="flex flex-col gap-2">
        <label class="flex items-center gap-2 text-sm">
          <span>Saved version</span>
          <select ref=${versionSelect} class="select select-sm w-auto" value=${String(shown.id)}
            onChange=${(event) => {
              setSelectedId(Number(event.currentTarget.value));
              setCopyStatus('');
            }}>
            ${letters.map((letter, index) => html`<option key=${letter.id} value=${String(letter.id)}>Version ${letters.length - index}</option>`)}
          </select>
        </label>
        <p class="text-xs text-muted">Model: ${shown.result.model}</p>
        <p class="whitespace-pre-wrap break-words rounded-field border border-edge bg-base-100 p-3 text-sm" data-letter-text>${shown.result.text}</p>
        <div class="flex items-center gap-2">
          <button type="button" class="btn btn-neutral btn-xs" onClick=${() => copy(shown.result.text)}>Copy Cover Letter</button>
          ${copyStatus &&
          html`<span role=${copyStatus === 'Copied' ? 'status' : 'alert'}
            class=${`text-xs ${copyStatus === 'Copied' ? 'text-success' : 'text-error'}`}>${copyStatus}</span>`}
        </div>
      </div>
    `;

  if (readOnly) {
    return html`
      <section aria-label=${name} class="flex flex-col gap-2">
        <h4 class="text-sm font-semibold">Cover Letters</h4>
        ${error && html`<p role="alert" class="text-sm text-error">${error}</p>`}
        ${letters !== null && letters.length === 0 && html`<p class="text-sm text-soft">${NO_LETTERS}</p>`}
        ${letterView}
      </section>
    `;
  }

  const busy = panel.busy;
  const profile = panel.selectedProfile;
  const allowed = panel.ready && validity.length === 0;
  const knownPolicy = policy ?? null;
  const confirmDisabled = busy || collecting || working || !allowed;
  const generateDisabled =
    confirmDisabled || profile === null || knownPolicy === null || panel.balance === null || panel.balance < knownPolicy.creditCost;
  const recoverDisabled = busy || collecting || working || credential === null;

  const run = async (command) => {
    if (workingRef.current || credential === null) return;
    if (command === 'generate_cover_letter' && (confirmDisabled || knownPolicy === null || profile === null)) return;
    if (command === 'recover_cover_letter' && recoverDisabled) return;
    if (!panel.begin('letter', LETTER_WORKING)) return;
    const since = movesSoFar();
    workingRef.current = true;
    setWorking(true);
    setError('');
    setConfirming(false);
    setCopyStatus('');
    let failure = '';
    try {
      const list = readCoverLetters(
        await invoke(command, { jobId, credential, evidenceId: profile?.evidenceId ?? 0, language: profile?.language ?? 'en' }),
      );
      if (list === null) {
        failure = LETTER_FAILED;
      } else {
        setLetters(list);
        setSelectedId(null);
        panel.onLettersChanged(jobId);
      }
    } catch (rejection) {
      failure = messageOf(rejection, LETTER_FAILED);
    }
    if (failure !== '') setError(failure);
    if ((await panel.refresh()) !== null && failure === '') setError(LETTER_REFRESH_FAILED);
    workingRef.current = false;
    setWorking(false);
    panel.end();
    // The confirmation or the disabled button took the focus with it: it goes to the
    // newest version, or to the section when no letter came, unless the person has
    // gone on elsewhere meanwhile.
    settleFocus(() => [failure === '' ? versionSelect.current : null, section.current], since);
  };

  return html`
    <section ref=${section} tabindex="-1" aria-label=${name} class="flex flex-col gap-2 rounded-field border border-edge p-3">
      <h3 class="text-sm font-semibold">Cover Letters</h3>
      <div class="flex flex-wrap gap-2">
        <button type="button" ref=${generateButton} class="btn btn-primary btn-xs" disabled=${generateDisabled}
          aria-expanded=${confirming} aria-describedby=${validityId} onClick=${() => setConfirming(true)}>
          ${letterButtonLabel(letters !== null && letters.length > 0, knownPolicy)}
        </button>
        <button type="button" class="btn btn-neutral btn-xs" disabled=${recoverDisabled}
          onClick=${() => run('recover_cover_letter')}>Recover pending Cover Letter</button>
      </div>
      ${confirming &&
      knownPolicy !== null &&
      html`<${Confirm}
        message=${letterConfirmText(knownPolicy, panel.balance)}
        confirmLabel=${`Confirm ${knownPolicy.creditCost}-credit generation`}
        cancelLabel="Cancel"
        disabled=${confirmDisabled}
        opener=${generateButton}
        onConfirm=${() => run('generate_cover_letter')}
        onCancel=${() => setConfirming(false)}
      />`}
      ${policyMessage && html`<p role="alert" class="text-sm text-error">${policyMessage}</p>`}
      ${working && html`<p role="status" class="flex items-center gap-2 text-sm text-soft"><${Spinner} />${LETTER_WORKING}</p>`}
      ${error && html`<p role="alert" class="text-sm text-error">${error}</p>`}
      ${letterView}
    </section>
  `;
}
