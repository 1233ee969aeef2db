import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import htm from 'htm';
import { invoke, listen, serviceCredential } from './bridge.js';

const html = htm.bind(h);

export const WINDOW_EVENTS = [
  'seek-collection-progress',
  'collection-progress',
  'scan-pipeline-progress',
  'job-scan-progress',
];

const messageOf = (error, fallback) => (typeof error === 'string' ? error : fallback);

// The frame of the page: the product, its version and the latest window event.
export function App() {
  const [info, setInfo] = useState({ state: 'loading' });
  const [listening, setListening] = useState(0);
  const [lastEvent, setLastEvent] = useState(null);

  useEffect(() => {
    let active = true;
    let unsubscribes = [];
    invoke('app_info').then(
      (value) => active && setInfo({ state: 'ready', value }),
      (error) => active && setInfo({ state: 'error', message: messageOf(error, 'QOB could not read its version.') }),
    );
    serviceCredential().catch(() => {});
    Promise.all(
      WINDOW_EVENTS.map((name) => listen(name, ({ event, payload }) => setLastEvent({ event, payload }))),
    ).then(
      (ends) => {
        if (!active) {
          ends.forEach((end) => end());
          return;
        }
        unsubscribes = ends;
        setListening(ends.length);
      },
      () => {},
    );
    return () => {
      active = false;
      unsubscribes.forEach((end) => end());
    };
  }, []);

  const infoText =
    info.state === 'ready' ? `${info.value.name} ${info.value.version}` : info.state === 'error' ? info.message : '';
  return html`
    <div class="frame">
      <header class="header">
        <h1>QOB Didaviz</h1>
        <span class="badge">ALPHA</span>
      </header>
      <main class="panel">
        <p id="app-info">${infoText}</p>
        <p id="event-status" class="secondary">
          ${listening ? `Listening to ${listening} window events.` : ''}
        </p>
        <pre id="last-event">${lastEvent ? `${lastEvent.event} ${JSON.stringify(lastEvent.payload)}` : ''}</pre>
      </main>
    </div>
  `;
}
