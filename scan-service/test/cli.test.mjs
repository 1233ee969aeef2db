import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { send } from './helpers.mjs';

const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));

// Starts the program; resolves with its first stdout line (or null when it ends first).
function start(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], {
    env: { PATH: process.env.PATH, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const firstLine = new Promise((resolve) => {
    child.stdout.on('data', (c) => {
      stdout += c;
      if (stdout.includes('\n')) resolve(stdout.slice(0, stdout.indexOf('\n')));
    });
    child.on('exit', () => resolve(null));
  });
  const exit = once(child, 'exit');
  return { child, firstLine, exit, output: () => ({ stdout, stderr }) };
}

describe('command line', () => {
  test('--port 0 prints one QOB_API_URL line, serves, and ends cleanly on SIGTERM', async () => {
    const run = start(['--port', '0'], { QOB_SCAN_SERVICE_CREDENTIAL: 'from-the-environment' });
    const line = await run.firstLine;
    assert.match(line, /^QOB_API_URL=http:\/\/127\.0\.0\.1:\d+\/api\/$/);
    const url = line.slice('QOB_API_URL='.length);
    assert.equal((await send(new URL('healthz', url))).status, 200);
    assert.equal((await send(new URL('v1/quota', url), { headers: { Authorization: 'Bearer from-the-environment' } })).status, 200);
    assert.equal((await send(new URL('v1/quota', url), { headers: { Authorization: 'Bearer local-dev-credential' } })).status, 401);
    run.child.kill('SIGTERM');
    const [code, signal] = await run.exit;
    assert.deepEqual([code, signal], [0, null]);
    assert.equal(run.output().stdout, `${line}\n`);
  });

  test('options on the command line win over the environment', async () => {
    const run = start(['--base=/svc/v2', '--credential', 'cli-credential', '--balance', '7'], {
      QOB_SCAN_SERVICE_CREDENTIAL: 'env-credential',
      QOB_SCAN_SERVICE_BASE: '/ignored/',
    });
    const url = (await run.firstLine).slice('QOB_API_URL='.length);
    assert.match(url, /\/svc\/v2\/$/);
    const quota = await send(new URL('v1/quota', url), { headers: { Authorization: 'Bearer cli-credential' } });
    assert.equal(quota.body, '{"remaining":7,"reserved":0}');
    run.child.kill('SIGTERM');
    await run.exit;
  });

  test('--concurrency and --starts-per-minute set the capacity it reports', async () => {
    const run = start(['--concurrency', '2'], { QOB_SCAN_SERVICE_STARTS_PER_MINUTE: '7' });
    const url = (await run.firstLine).slice('QOB_API_URL='.length);
    const capacity = await send(new URL('v1/capacity', url), { headers: { Authorization: 'Bearer local-dev-credential' } });
    const { concurrency, availableSlots, startsPerMinute, startsRemaining } = JSON.parse(capacity.body);
    assert.deepEqual({ concurrency, availableSlots, startsPerMinute, startsRemaining },
      { concurrency: 2, availableSlots: 2, startsPerMinute: 7, startsRemaining: 7 });
    run.child.kill('SIGTERM');
    await run.exit;
  });

  test('refuses what it must not serve, before printing anything', async () => {
    const CASES = [
      ['a non-loopback address', ['--host', '0.0.0.0'], /loopback/],
      ['a public address', ['--host', '192.0.2.1'], /loopback/],
      ['a base with a dot segment', ['--base', '/a/../b/'], /base path/],
      ['a credential with a space', ['--credential', 'two words'], /credential/],
      ['a short control token', ['--control-token', 'short'], /control token/],
      ['a negative balance', ['--balance', '-1'], /balance/],
      ['no concurrency', ['--concurrency', '0'], /--concurrency must be an integer from 1 to 16/],
      ['too much concurrency', ['--concurrency', '17'], /--concurrency must be an integer from 1 to 16/],
      ['no starts', ['--starts-per-minute', '0'], /--starts-per-minute must be an integer from 1/],
      ['an unknown option', ['--verbose'], /unknown argument/],
    ];
    for (const [name, args, message] of CASES) {
      const run = start(args);
      const [code] = await run.exit;
      assert.equal(code, 2, name);
      assert.equal(run.output().stdout, '', name);
      assert.match(run.output().stderr, message, name);
    }
  });
});
