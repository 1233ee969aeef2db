// A page of the shared components the views of the job search use, for the
// component tests: "#details" and "#details-none" show a details panel with and
// without diagnostics, "#settled-focus" a button and the focus helpers on
// `window.settledFocus` to call, any other address two work-type menus, one at the
// top of the window and one at its bottom.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { html } from '../../../web/src/html.js';
import { DetailsPanel } from '../../../web/src/components/details_panel.js';
import { WorkTypeMenu } from '../../../web/src/components/work_type_menu.js';
import { movesSoFar, placeFocus, useSettledFocus } from '../../../web/src/components/use_settled_focus.js';

const DIAGNOSTICS = {
  engine: 'chromium',
  requestedUrl: 'https://www.seek.com.au/job/1',
  finalUrl: null,
  status: 403,
  title: 'Just a moment...',
  stage: 'extract',
  errorMessage: 'Timeout 15000ms exceeded.',
  matchedSignal: 'status:403',
  requestHeaders: { accept: 'text/html' },
  bodyExcerpt: '<p>One moment.</p>',
};

const WORK_TYPES = [
  { value: 'fullTime', label: 'Full time' },
  { value: 'partTimeCasual', label: 'Part time / Casual' },
];
const FILTERS = [
  { value: 'all', label: 'All work types' },
  { value: 'fullTime', label: 'Full time' },
  { value: 'partTimeCasual', label: 'Part time / Casual' },
  { value: 'other', label: 'Other work types' },
  { value: 'unknown', label: 'Not provided' },
];

function Menus() {
  const [workType, setWorkType] = useState('fullTime');
  const [filter, setFilter] = useState('all');
  const [disabled, setDisabled] = useState(false);
  return html`
    <div id="top" style=${{ position: 'fixed', top: '20px', left: '20px' }}>
      <${WorkTypeMenu} label="Work type" value=${workType} options=${WORK_TYPES} onChange=${setWorkType} disabled=${disabled} />
      <output id="work-type">${workType}</output>
      <button type="button" id="toggle" onClick=${() => setDisabled(!disabled)}>Toggle</button>
    </div>
    <div id="scroller" style=${{ position: 'fixed', top: '200px', left: '20px', height: '60px', overflow: 'auto' }}>
      <div style=${{ height: '600px' }}>Scroll me</div>
    </div>
    <div id="bottom" style=${{ position: 'fixed', bottom: '20px', left: '300px' }}>
      <${WorkTypeMenu} label="Filter results by work type" value=${filter} options=${FILTERS} onChange=${setFilter} />
      <output id="filter">${filter}</output>
    </div>
  `;
}

function SettledFocus() {
  window.settledFocus = { movesSoFar, placeFocus, settle: useSettledFocus() };
  return html`<button type="button" id="target">Target</button>`;
}

const root = document.getElementById('root');
if (location.hash === '#settled-focus') render(html`<${SettledFocus} />`, root);
else if (location.hash === '#details') render(html`<${DetailsPanel} message="Collection failed." diagnostics=${DIAGNOSTICS} />`, root);
else if (location.hash === '#details-none') render(html`<${DetailsPanel} message="Collection failed." />`, root);
else render(html`<${Menus} />`, root);
