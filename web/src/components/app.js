import { useCallback, useLayoutEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { html } from '../html.js';
import { messageOf, readSavedJobs } from '../rules/replies.js';
import { Header } from './header.js';
import { PROFILES_HEADING, ProfilesView } from './profiles_view.js';
import { SAVED_JOBS_HEADING, SavedJobsView } from './saved_jobs_view.js';
import { SearchView } from './search_view.js';
import { SETTINGS_VIEW, SettingsView } from './settings_view.js';
import { Sidebar } from './sidebar.js';
import { useLatestRequest } from './use_latest_request.js';
import { movesSoFar, useSettledFocus } from './use_settled_focus.js';

export const SAVED_JOBS_FAILED = 'QOB could not open saved jobs. Try again.';

// The frame: which view is current, the selected Profile, the saved jobs and the job
// open in the reader, the results revision, the credential and whether a search is
// collecting. Every view is built at once and only hidden, so each starts its own
// requests when the page loads and keeps its state while another view shows.
export function App({ credential }) {
  const [view, setView] = useState('search');
  const [selectedProfile, setSelectedProfile] = useState(null);
  // Every Profile, archived ones too (null until read), so a Review can name the
  // Profile it was made for.
  const [profiles, setProfiles] = useState(null);
  // status "loading" | "ready" | "error"; a reload keeps the previous jobs on screen.
  const [savedJobs, setSavedJobs] = useState({ status: 'loading', jobs: null, message: '' });
  const [openedJob, setOpenedJob] = useState(null);
  const [resultsRevision, setResultsRevision] = useState(0);
  // How many Cover Letters each job has had written or recovered here, by job id, so
  // the job reader reads its job's letters again.
  const [letterChanges, setLetterChanges] = useState({});
  const [collecting, setCollecting] = useState(false);
  // Raised when the "To check" card asks the Profiles view for a new Profile.
  const [addProfileRequest, setAddProfileRequest] = useState(0);

  const savedJobsRequests = useLatestRequest();
  const loadSavedJobs = useCallback(() => {
    const isLatest = savedJobsRequests.start();
    setSavedJobs((previous) => ({ status: 'loading', jobs: previous.jobs, message: '' }));
    invoke('saved_jobs').then(
      (reply) => {
        if (!isLatest()) return;
        const jobs = readSavedJobs(reply);
        setSavedJobs(
          jobs === null
            ? { status: 'error', jobs: null, message: SAVED_JOBS_FAILED }
            : { status: 'ready', jobs, message: '' },
        );
      },
      (error) => {
        if (!isLatest()) return;
        setSavedJobs({ status: 'error', jobs: null, message: messageOf(error, SAVED_JOBS_FAILED) });
      },
    );
  }, [savedJobsRequests]);
  // The start requests go out as the views mount, before the first paint: the
  // page's first answers wait for no frame.
  useLayoutEffect(loadSavedJobs, [loadSavedJobs]);

  const raiseResultsRevision = useCallback(() => setResultsRevision((revision) => revision + 1), []);
  const countLetterChange = useCallback(
    (jobId) => setLetterChanges((changes) => ({ ...changes, [jobId]: (changes[jobId] ?? 0) + 1 })),
    [],
  );
  // "Current Profile", "Saved jobs" in Settings and "Back to Settings" hide themselves
  // with their view: the focus goes to where the view they show is named (by its id).
  const settleFocus = useSettledFocus();
  const showFromView = (next, headingId) => () => {
    setView(next);
    settleFocus(() => [document.getElementById(headingId)], movesSoFar());
  };
  const addProfile = useCallback(() => {
    setView('profiles');
    setAddProfileRequest((count) => count + 1);
  }, []);

  // The content area keeps 12 px clear on its right, where an overlay scroll bar is
  // drawn, so the bar never covers a panel's border. It reaches 4 px past its cell on
  // every side, with as much padding inside, so the keyboard's ring (2 px drawn 2 px
  // out) round a heading or view at its edge is not cut off by its scrolling, and
  // everything else stays where the cell puts it.
  return html`
    <div class="box-border flex h-screen flex-col gap-4 p-4">
      <${Header} />
      <div class="grid min-h-0 flex-1 grid-cols-[224px_minmax(0,1fr)] gap-4">
        <${Sidebar} view=${view} onView=${setView} selectedProfile=${selectedProfile} onAddProfile=${addProfile} />
        <main class="-m-1 min-h-0 overflow-auto p-1 pr-4">
          <${SearchView}
            hidden=${view !== 'search'}
            credential=${credential}
            selectedProfile=${selectedProfile}
            savedJobs=${savedJobs}
            collecting=${collecting}
            onCollecting=${setCollecting}
            onJobSaved=${loadSavedJobs}
            resultsRevision=${resultsRevision}
            onResultsChanged=${raiseResultsRevision}
            onLettersChanged=${countLetterChange}
            onOpenProfiles=${showFromView('profiles', PROFILES_HEADING)}
            profiles=${profiles}
          />
          <${ProfilesView}
            hidden=${view !== 'profiles'}
            inert=${collecting}
            onSelected=${setSelectedProfile}
            onProfiles=${setProfiles}
            addRequest=${addProfileRequest}
          />
          <${SettingsView}
            hidden=${view !== 'settings'}
            inert=${collecting}
            onOpenSavedJobs=${showFromView('saved', SAVED_JOBS_HEADING)}
            onResultsChanged=${raiseResultsRevision}
          />
          <${SavedJobsView}
            hidden=${view !== 'saved'}
            savedJobs=${savedJobs}
            onRetry=${loadSavedJobs}
            openedJob=${openedJob}
            letterChanges=${letterChanges}
            onOpen=${setOpenedJob}
            onBack=${showFromView('settings', SETTINGS_VIEW)}
          />
        </main>
      </div>
    </div>
  `;
}
