// Runs the helper as the desktop program does: one operation, one argument,
// standard output collected as bytes, standard error kept apart, and a TMPDIR where the
// browser's socket fits unless the test gives one.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { browserTempDir } from './browser-temp.mjs';

// The build sets both to run the suites against the packaged runtime as well.
export const HELPER = process.env.QOB_HELPER_TEST_SCRIPT || fileURLToPath(new URL('../../index.mjs', import.meta.url));
export const NODE = process.env.QOB_HELPER_TEST_NODE || process.execPath;

export function runHelper(args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [HELPER, ...args], {
      env: { ...process.env, TMPDIR: browserTempDir(), QOB_HELPER_TEST_RESOLVE: '', QOB_HELPER_TEST_DEADLINE_MS: '', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({
      code,
      signal,
      stdout: Buffer.concat(stdout),
      stderr: Buffer.concat(stderr).toString('utf8'),
    }));
  });
}
