// The header's health light: its label and the status a failed check shows.

export const OUTDATED_HEALTH = 'Native health check uses an outdated response format';

// The status shown when the health check failed with `text`.
export function healthFailure(text) {
  return {
    reachable: false,
    url: null,
    message: `Didaviz health check unavailable: ${text}. Restart QOB Didaviz to load native changes.`,
  };
}

// The light's tooltip and accessible name; `status` null before the first answer.
export function healthLabel(status) {
  if (status === null) return 'Checking API server connection via /healthz…';
  if (status.reachable) return 'API server connected';
  const where = status.url ? `API server unavailable — ${status.url}` : 'API connection status unavailable';
  return `${where}. ${status.message} Retrying every 30 seconds.`;
}
