import { html } from '../html.js';

// "Job search", the view current at start, with the "Job Scan results" panel under
// it. The search form, its collection run and the results panel are still to come;
// the frame already hands them what they read (the credential, the selected Profile,
// the saved jobs, the results revision) and what they raise (collecting, a saved
// job, a change of results, the way to "CV & Profile"). Until the panel reloads on a
// new revision, its place carries the revision it would load.
export function SearchView({ hidden, resultsRevision }) {
  return html`
    <section hidden=${hidden} class="flex flex-col gap-4">
      <div class="rounded-box border border-edge bg-base-200 p-6">
        <h1 class="text-lg font-semibold">Search SEEK</h1>
      </div>
      <div class="rounded-box border border-edge bg-base-200 p-6" data-results-revision=${resultsRevision}>
        <h2 class="text-lg font-semibold">Job Scan results</h2>
      </div>
    </section>
  `;
}
