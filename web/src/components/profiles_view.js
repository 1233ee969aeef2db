import { Archive, Check, CircleCheck, Pencil, Plus, X } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { html } from '../html.js';
import { newProfileLanguage, profileInputError, selectedProfileOf } from '../rules/profiles.js';
import { messageOf, readProfileList } from '../rules/replies.js';
import { useLatestRequest } from './use_latest_request.js';
import { movesSoFar, useSettledFocus } from './use_settled_focus.js';

export const PROFILES_NOT_LOADED = 'Could not load local Profiles. Try again.';
export const PROFILES_NOT_UPDATED = 'Could not update local Profiles. Try again.';
// The id of the view's heading, which takes the focus when "Current Profile" in the
// search view shows the view.
export const PROFILES_HEADING = 'profiles-heading';

// "CV & Profile": the list of Profiles and the editor. Every change (save, archive,
// restore, select) runs alone with the whole view disabled, and the list is asked
// for again after it. `onProfiles` hears every Profile read.
export function ProfilesView({ hidden, inert, onSelected, onProfiles, addRequest }) {
  const [list, setList] = useState(null);
  const [firstLoadFailed, setFirstLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  // null, or the fields of the Profile being written; `id` null for a new one.
  const [editor, setEditor] = useState(null);

  const running = useRef(false);
  const listRequests = useLatestRequest();
  const heading = useRef(null);
  const section = useRef(null);
  const retryButton = useRef(null);
  // "Use Profile" leaves with its card's selection, and the view was disabled while it
  // ran: the focus goes to the row of the Profile now selected, or to the heading.
  const settleFocus = useSettledFocus();
  const select = (id) => {
    const since = movesSoFar();
    change('select_job_scan_profile', { id }).then(() =>
      settleFocus(() => [section.current?.querySelector(`li[data-selected-profile="${id}"]`), heading.current], since),
    );
  };
  // "Archive" and "Restore" are disabled with the whole view while they run, and the
  // card then moves to its place among the active or the archived Profiles: its
  // button, now the other one (the same one when the change failed), takes the
  // focus, or the heading when the Profile is no longer listed.
  const toggleArchived = (profile) => {
    const since = movesSoFar();
    change('archive_job_scan_profile', { id: profile.id, archived: !profile.archived }).then(() =>
      settleFocus(() => [section.current?.querySelector(`[data-archive-profile="${profile.id}"]`), heading.current], since),
    );
  };
  // "Retry loading Profiles" is disabled while it runs and goes once the list has
  // come: the heading above the list takes the focus, or the button when it failed
  // again.
  const retry = () => {
    const since = movesSoFar();
    change(null).then(() => settleFocus(() => [retryButton.current, heading.current], since));
  };

  // Reads the list again; only the newest request may set it. Answers null when the
  // list was read, else the failure's text.
  const reload = async () => {
    const isLatest = listRequests.start();
    let fresh;
    try {
      fresh = readProfileList(await invoke('job_scan_profiles'));
    } catch (rejection) {
      return messageOf(rejection, PROFILES_NOT_UPDATED);
    }
    if (fresh === null) return PROFILES_NOT_UPDATED;
    if (isLatest()) setList(fresh);
    return null;
  };

  useLayoutEffect(() => {
    reload().then((failure) => failure !== null && setFirstLoadFailed(true));
  }, []);

  useEffect(() => onSelected(selectedProfileOf(list)), [list, onSelected]);
  useEffect(() => {
    if (list !== null) onProfiles(list.profiles);
  }, [list, onProfiles]);

  // The heading takes the focus whenever the editor opens or closes.
  const editorOpen = editor !== null;
  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    if (!hidden) heading.current?.focus();
  }, [editorOpen]);

  const openNew = () => {
    setError('');
    setEditor({ id: null, name: '', cv: '', supplemental: '', language: newProfileLanguage(navigator.language) });
  };

  // The sidebar's "Add Profile" opens a new Profile, unless one is being written. It
  // shows from the first paint, so a press may come before the list: it waits for the
  // list, and goes unanswered only when the list could not be read.
  const addRequestSeen = useRef(addRequest);
  useEffect(() => {
    if (addRequest === addRequestSeen.current || (list === null && !firstLoadFailed)) return;
    addRequestSeen.current = addRequest;
    if (list !== null && editor === null && !running.current) openNew();
  }, [addRequest, list, firstLoadFailed]);

  // One change at a time: `command` (or only a reload when it is null), then the
  // list again. A failure of either shows its text; `done` runs after a success.
  const change = async (command, args, done) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError('');
    let failure = null;
    if (command !== null) {
      try {
        await invoke(command, args);
        done?.();
      } catch (rejection) {
        failure = messageOf(rejection, PROFILES_NOT_UPDATED);
      }
    }
    const reloadFailure = await reload();
    failure ??= reloadFailure;
    if (failure !== null) setError(failure);
    running.current = false;
    setBusy(false);
    setSaving(false);
  };

  const submit = (event) => {
    event.preventDefault();
    if (running.current) return;
    const invalid = profileInputError(editor);
    if (invalid !== null) {
      setError(invalid);
      return;
    }
    const { id, name, cv, supplemental, language } = editor;
    setSaving(true);
    change('save_job_scan_profile', { id, input: { name, cv, supplemental, language } }, () => setEditor(null));
  };

  const field = (key) => ({
    value: editor[key],
    disabled: busy,
    onInput: (event) => {
      const value = event.currentTarget.value;
      setEditor((current) => ({ ...current, [key]: value }));
    },
  });

  const title = editor === null ? 'Job Scan Profiles' : editor.id === null ? 'New Profile' : 'Edit Profile';
  const selectedId = selectedProfileOf(list)?.id ?? null;
  const alert = error && html`<p role="alert" class="text-sm text-error">${error}</p>`;

  return html`
    <section ref=${section} hidden=${hidden} inert=${inert} class="flex flex-col gap-4 rounded-box border border-edge bg-base-200 p-6">
      <div class="flex items-center justify-between gap-4">
        <h1 id=${PROFILES_HEADING} ref=${heading} tabindex="-1" class="text-lg font-semibold">${title}</h1>
        ${editor === null &&
        html`<button type="button" class="btn btn-primary btn-sm" disabled=${list === null || busy} onClick=${openNew}>
          <${Plus} size=${16} />Add
        </button>`}
      </div>
      <p class="text-sm text-soft">
        Save different CVs and preferences for the jobs you want. These stay on this Mac until you request a Job Scan.
      </p>
      ${list === null && !firstLoadFailed && html`<p role="status" class="text-sm text-soft">Opening local Profiles…</p>`}
      ${list === null &&
      firstLoadFailed &&
      html`<div class="flex flex-col items-start gap-2">
        <p role="alert" class="text-sm text-error">${PROFILES_NOT_LOADED}</p>
        <button type="button" ref=${retryButton} class="btn btn-neutral btn-sm" disabled=${busy} onClick=${retry}>
          Retry loading Profiles
        </button>
      </div>`}
      ${editor === null
        ? html`
            ${alert}
            ${list !== null &&
            (list.profiles.length === 0
              ? html`<p class="text-sm text-soft">Save a CV and supplemental information to get started.</p>`
              : html`<ul class="flex flex-col gap-3">
                  ${list.profiles.map(
                    (profile) => html`<${ProfileCard}
                      key=${profile.id}
                      profile=${profile}
                      selected=${profile.id === selectedId}
                      disabled=${busy}
                      onEdit=${() => {
                        setError('');
                        const { id, name, cv, supplemental, language } = profile;
                        setEditor({ id, name, cv, supplemental, language });
                      }}
                      onArchive=${() => toggleArchived(profile)}
                      onSelect=${() => select(profile.id)}
                    />`,
                  )}
                </ul>`)}
          `
        : html`
            <form class="flex flex-col gap-4" onSubmit=${submit} noValidate>
              <label class="flex flex-col gap-1 text-sm">
                <span>Profile name</span>
                <input type="text" class="input w-full" ...${field('name')} />
              </label>
              <label class="flex flex-col gap-1 text-sm">
                <span>CV text</span>
                <textarea rows="8" class="textarea w-full" ...${field('cv')}></textarea>
              </label>
              <label class="flex flex-col gap-1 text-sm">
                <span>Supplemental information</span>
                <textarea rows="4" class="textarea w-full" ...${field('supplemental')}></textarea>
              </label>
              ${alert}
              <div class="flex gap-2">
                <button type="submit" class="btn btn-primary btn-sm" disabled=${busy}>
                  ${saving ? 'Saving…' : 'Save Profile'}
                </button>
                <button type="button" class="btn btn-neutral btn-sm" disabled=${busy}
                  onClick=${() => {
                    setError('');
                    setEditor(null);
                  }}>
                  <${X} size=${16} />${editor.id === null ? 'Cancel' : 'Cancel edit'}
                </button>
              </div>
            </form>
          `}
    </section>
  `;
}

// The selected Profile's row can take the focus, named by the Profile and its mark.
function ProfileCard({ profile, selected, disabled, onEdit, onArchive, onSelect }) {
  const marked = selected && !profile.archived;
  const ids = `profile-${profile.id}-name profile-${profile.id}-selected`;
  return html`
    <li class="flex items-center justify-between gap-3 rounded-field border border-edge bg-base-100 p-3"
      data-selected-profile=${marked ? profile.id : undefined} tabindex=${marked ? '-1' : undefined}
      aria-labelledby=${marked ? ids : undefined}>
      <div class="flex min-w-0 items-center gap-2">
        <span id=${`profile-${profile.id}-name`} class="truncate font-medium">${profile.name}</span>
        ${marked &&
        html`<${Check} id=${`profile-${profile.id}-selected`} size=${16} class="text-success" aria-label="Selected Profile" role="img" />`}
        ${profile.archived && html`<span class="badge badge-sm badge-neutral">Archived</span>`}
      </div>
      <div class="flex shrink-0 gap-2">
        <button type="button" class="btn btn-neutral btn-xs" disabled=${disabled} onClick=${onEdit}>
          <${Pencil} size=${14} />Edit
        </button>
        <button type="button" class="btn btn-neutral btn-xs" data-archive-profile=${profile.id} disabled=${disabled}
          onClick=${onArchive}>
          <${Archive} size=${14} />${profile.archived ? 'Restore' : 'Archive'}
        </button>
        ${!profile.archived &&
        !selected &&
        html`<button type="button" class="btn btn-primary btn-xs" disabled=${disabled} onClick=${onSelect}>
          <${CircleCheck} size=${14} />Use Profile
        </button>`}
      </div>
    </li>
  `;
}
