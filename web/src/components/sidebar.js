import { CircleAlert, Search, Settings, User } from 'lucide-preact';
import { html } from '../html.js';
import { needsProfile } from '../rules/profiles.js';

const ENTRIES = [
  { view: 'search', label: 'Job search', Icon: Search },
  { view: 'profiles', label: 'CV & Profile', Icon: User },
  { view: 'settings', label: 'Settings', Icon: Settings },
];

// "Settings" stays the current entry while its "Saved jobs" view shows.
const entryOf = (view) => (view === 'saved' ? 'settings' : view);

export function Sidebar({ view, onView, selectedProfile, onAddProfile }) {
  const toCheck = needsProfile(selectedProfile);
  const current = entryOf(view);
  return html`
    <aside class="flex flex-col gap-4 rounded-box border border-edge bg-base-200 p-4">
      <h2 class="text-sm font-semibold text-soft">Workspace</h2>
      ${toCheck &&
      html`<button type="button" class="flex flex-col items-start gap-1 rounded-field border border-warning/60 p-3 text-left hover:bg-base-300"
          onClick=${onAddProfile}>
          <span class="text-sm font-semibold">To check (1)</span>
          <span class="flex items-center gap-2 text-sm text-warning"><${CircleAlert} size=${16} />Add Profile</span>
        </button>`}
      <nav aria-label="Views" class="flex flex-col gap-1">
        ${ENTRIES.map(
          ({ view: entry, label, Icon }) => html`
            <button type="button" key=${entry} aria-current=${current === entry ? 'page' : undefined}
              class=${`flex items-center gap-2 rounded-field px-3 py-2 text-left text-sm hover:bg-base-300 ${
                current === entry ? 'bg-base-300 font-semibold' : ''
              } ${entry === 'profiles' && toCheck ? 'text-warning' : ''}`}
              onClick=${() => onView(entry)}>
              <${Icon} size=${16} />${label}
            </button>
          `,
        )}
      </nav>
    </aside>
  `;
}
