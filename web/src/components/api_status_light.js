import { useLayoutEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { html } from '../html.js';
import { healthFailure, healthLabel, OUTDATED_HEALTH } from '../rules/health.js';
import { readApiHealth } from '../rules/replies.js';

export const HEALTH_INTERVAL_MS = 30_000;

// Asks the service's health at once and again 30 s after each answer, so two checks
// never overlap; stops when the page goes away.
export function ApiStatusLight() {
  const [status, setStatus] = useState(null);

  useLayoutEffect(() => {
    let active = true;
    let timer = null;
    const check = () => {
      invoke('api_server_health').then(
        (reply) => answered(readApiHealth(reply) ?? healthFailure(OUTDATED_HEALTH)),
        (error) => answered(healthFailure(typeof error === 'string' ? error : String(error?.message ?? error))),
      );
    };
    const answered = (next) => {
      if (!active) return;
      setStatus(next);
      timer = setTimeout(check, HEALTH_INTERVAL_MS);
    };
    check();
    return () => {
      active = false;
      clearTimeout(timer);
    };
  }, []);

  const label = healthLabel(status);
  const light =
    status === null
      ? html`<span class="size-3 animate-spin rounded-full border-2 border-soft border-t-transparent"></span>`
      : status.reachable
        ? html`<span class="size-2.5 rounded-full bg-success"></span>`
        : html`<span class="size-2.5 animate-pulse rounded-full bg-error"></span>`;
  return html`
    <span role="img" aria-label=${label} title=${label} data-health=${status === null ? 'checking' : status.reachable ? 'connected' : 'unavailable'}
      class="inline-flex size-6 items-center justify-center">${light}</span>
  `;
}
