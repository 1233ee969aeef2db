// The packaged runtime that the build lays out beside the desktop program: its
// own Node.js, the helper script and playwright-core where the program looks for
// them, and a live run through that layout. Runs when the build names the layout.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeBoard } from './support/fake-board.mjs';
import { HELPER, NODE, runHelper } from './support/run-helper.mjs';
import { readEnvelope } from './support/strict-reader.mjs';

const ROOT = process.env.QOB_HELPER_PACKAGED_ROOT;
const skip = ROOT ? false : 'QOB_HELPER_PACKAGED_ROOT names no packaged layout';

describe('packaged runtime', { skip }, () => {
  const runtime = join(ROOT ?? '', 'runtime');
  const packagedEnv = { PLAYWRIGHT_BROWSERS_PATH: join(runtime, 'browsers') };
  let board;
  before(async () => {
    board = await startFakeBoard();
  });
  after(async () => {
    await board.close();
  });

  it('lays out Node.js 24, the helper script and playwright-core where the program looks for them', () => {
    assert.equal(NODE, join(ROOT, 'qob-node'));
    assert.equal(HELPER, join(runtime, 'browser-helper', 'index.mjs'));
    assert.match(execFileSync(NODE, ['--version'], { encoding: 'utf8' }), /^v24\.\d+\.\d+\n$/);
    const packaged = JSON.parse(readFileSync(join(runtime, 'node_modules', 'playwright-core', 'package.json'), 'utf8'));
    const pinned = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8')).dependencies['playwright-core'];
    assert.equal(packaged.version, pinned);
    assert.ok(existsSync(join(runtime, 'browsers')), 'the browsers folder exists');
  });

  it('answers browser-readiness and a live job page through that layout', async () => {
    const readiness = await runHelper(['browser-readiness'], packagedEnv);
    assert.equal(readiness.stdout.toString('utf8'), 'available\n');
    const run = await runHelper(['live-detail', 'https://www.seek.com.au/job/81234567'],
      { ...packagedEnv, QOB_HELPER_TEST_RESOLVE: board.resolveSetting });
    assert.equal(run.code, 0, run.stderr);
    const envelope = readEnvelope(run.stdout, 'detail', 327_680);
    assert.equal(envelope.result.kind, 'jobDetail');
    assert.equal(envelope.result.job.title, 'Senior Data Analyst');
    assert.equal(envelope.diagnostics.helperPath, HELPER);
  });
});
