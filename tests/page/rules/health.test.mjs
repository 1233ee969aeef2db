// The health light's labels.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { healthFailure, healthLabel, OUTDATED_HEALTH } from '../../../web/src/rules/health.js';
import { readApiHealth } from '../../../web/src/rules/replies.js';

describe('health light', () => {
  it('labels each state as the header shows it', () => {
    const cases = [
      [null, 'Checking API server connection via /healthz…'],
      [{ reachable: true, url: 'http://127.0.0.1:1/healthz', message: 'HTTP 200' }, 'API server connected'],
      [
        { reachable: false, url: 'https://api.qob.app/healthz', message: 'HTTP 503' },
        'API server unavailable — https://api.qob.app/healthz. HTTP 503 Retrying every 30 seconds.',
      ],
      [
        { reachable: false, url: null, message: 'QOB_API_URL requires HTTPS; HTTP is limited to loopback development.' },
        'API connection status unavailable. QOB_API_URL requires HTTPS; HTTP is limited to loopback development. Retrying every 30 seconds.',
      ],
      [
        healthFailure(OUTDATED_HEALTH),
        'API connection status unavailable. Didaviz health check unavailable: Native health check uses an outdated ' +
          'response format. Restart QOB Didaviz to load native changes. Retrying every 30 seconds.',
      ],
      [
        healthFailure('command api_server_health not found'),
        'API connection status unavailable. Didaviz health check unavailable: command api_server_health not found. ' +
          'Restart QOB Didaviz to load native changes. Retrying every 30 seconds.',
      ],
    ];
    for (const [status, label] of cases) assert.equal(healthLabel(status), label);
  });

  it('reads only a reply with a boolean reachable, a URL or null, and a message', () => {
    const cases = [
      [{ reachable: true, url: 'u', message: 'HTTP 200' }, true],
      [{ reachable: false, url: null, message: 'm' }, true],
      [{ reachable: 'true', url: 'u', message: 'm' }, false],
      [{ url: 'u', message: 'm' }, false],
      [{ reachable: false, url: 3, message: 'm' }, false],
      [{ reachable: false, url: null }, false],
      [[true], false],
      ['ok', false],
      [null, false],
    ];
    for (const [reply, readable] of cases) assert.equal(readApiHealth(reply) !== null, readable, JSON.stringify(reply));
  });
});
