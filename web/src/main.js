import { h, render } from 'preact';
import { App } from './components/app.js';
import { credential } from './bridge.js';

// The credential is asked for before any view mounts, so the first requests of the
// views that reach the scan service already carry it. Empty or unreadable counts as
// none.
credential().then(
  (value) => mount(typeof value === 'string' && value !== '' ? value : null),
  () => mount(null),
);

function mount(serviceCredential) {
  render(h(App, { credential: serviceCredential }), document.getElementById('root'));
}
