// The driver harness itself, with a stand-in driver: a driver that ends with a
// sanitizer's report fails the test that started it, and the sanitizers' options
// reach it through the clean environment it is started with.
import assert from 'node:assert/strict';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, scratchFolder } from './harness.mjs';

let scratch;
before(() => { scratch = scratchFolder('harness'); });
after(() => scratch?.remove());

// Reads its input to the end as the driver does, tells which options it was given,
// then ends as `ending` says.
function standIn(name, ending) {
  const program = join(scratch.dir, name);
  writeFileSync(program, `#!/bin/sh
cat >/dev/null
printf '{"event":"options","payload":{"asan":"%s","ubsan":"%s","tsan":"%s"}}\\n' "$ASAN_OPTIONS" "$UBSAN_OPTIONS" "$TSAN_OPTIONS"
${ending}
`);
  chmodSync(program, 0o755);
  return program;
}

describe('the driver harness', () => {
  const options = {
    ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1', UBSAN_OPTIONS: 'halt_on_error=1', TSAN_OPTIONS: 'halt_on_error=1',
  };
  const saved = {};
  before(() => {
    for (const [name, value] of Object.entries(options)) {
      saved[name] = process.env[name];
      process.env[name] = value;
    }
  });
  after(() => {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  });

  const CASES = [
    ['a clean end', 'exit 0', null],
    ['AddressSanitizer\'s exit status', 'echo "ERROR: AddressSanitizer: heap-use-after-free" >&2; exit 1',
      /status 1:\nERROR: AddressSanitizer: heap-use-after-free/],
    ['LeakSanitizer\'s exit status', 'echo "ERROR: LeakSanitizer: detected memory leaks" >&2; exit 23',
      /status 23:\nERROR: LeakSanitizer/],
    ['an abort on error', 'echo "runtime error: signed integer overflow" >&2; kill -ABRT $$',
      /SIGABRT:\nruntime error: signed integer overflow/],
  ];
  for (const [name, ending, failure] of CASES) {
    it(`${failure ? 'fails on' : 'passes'} ${name}`, async () => {
      const run = new Driver({ dataHome: scratch.dir, apiUrl: 'http://127.0.0.1:9/', cwd: scratch.dir,
        program: standIn(name.replace(/\W+/g, '-'), ending) });
      if (failure) await assert.rejects(run.close(), failure);
      else assert.deepEqual(await run.close(), { code: 0, signal: null });
      assert.deepEqual(run.events('options'),
        [{ asan: options.ASAN_OPTIONS, ubsan: options.UBSAN_OPTIONS, tsan: options.TSAN_OPTIONS }]);
    });
  }
});
