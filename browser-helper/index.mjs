// QOB Didaviz browser helper.
//
//   node index.mjs fixture-search <scenario>
//   node index.mjs fixture-detail <page name>
//   node index.mjs live-search <job-board search URL>
//   node index.mjs live-detail <job-board job URL>
//   node index.mjs browser-readiness
//
// Each page operation prints exactly one JSON envelope on standard output and
// exits with status 0, whatever it found; browser-readiness prints "available" or
// "missing". Standard output carries nothing else: anything else that would be
// written there (library logging included) goes to standard error.
import { fileURLToPath } from 'node:url';
import { findChromium } from './lib/chromium.mjs';
import { runFixture } from './lib/fixture-runs.mjs';
import { OPERATIONS, renderEnvelope } from './lib/protocol.mjs';

const helperPath = fileURLToPath(import.meta.url);
const stdout = process.stdout;
const writeStdout = stdout.write.bind(stdout);
stdout.write = (...args) => process.stderr.write(...args);

let answered = false;

// A signal ends the helper through process.exit, whose exit handlers (those of
// playwright-core included) end a browser that is still running; a bare signal
// death would leave it behind.
for (const [signal, number] of [['SIGTERM', 15], ['SIGINT', 2], ['SIGHUP', 1]]) {
  process.on(signal, () => process.exit(128 + number));
}

// Writes the answer and exits once it has been handed to the pipe in full.
function answer(text) {
  if (answered) return;
  answered = true;
  writeStdout(text, () => process.exit(0));
}

function usage(message) {
  process.stderr.write(`${message}\nusage: index.mjs <fixture-search|fixture-detail|live-search|live-detail> <argument>\n`
    + '       index.mjs browser-readiness\n');
  process.exit(2);
}

async function main(argv) {
  const [operation, argument, ...rest] = argv;
  if (operation === 'browser-readiness') {
    answer(findChromium(process.env.PLAYWRIGHT_BROWSERS_PATH) === null ? 'missing\n' : 'available\n');
    return;
  }
  if (!Object.hasOwn(OPERATIONS, operation ?? '')) usage(`unknown operation: ${operation ?? '(none)'}`);
  if (argument === undefined || rest.length > 0) usage(`${operation} takes exactly one argument`);

  // Anything that escapes from here on still gets an envelope for this operation.
  const crash = (error) => {
    const message = error instanceof Error ? error.message : String(error);
    answer(`${renderEnvelope(operation, { kind: 'error', code: 'helper_failed' }, {
      engine: operation.startsWith('live-') ? 'chromium' : 'fixture',
      helperPath,
      requestedUrl: argument,
      stage: 'unexpected',
      errorMessage: message,
    })}\n`);
  };
  process.on('uncaughtException', crash);
  process.on('unhandledRejection', crash);

  const { form } = OPERATIONS[operation];
  try {
    let outcome;
    if (operation.startsWith('fixture-')) {
      outcome = runFixture(form, argument, helperPath);
    } else {
      const { runLive } = await import('./lib/live.mjs');
      outcome = await runLive(form, argument, { env: process.env, helperPath });
    }
    answer(`${renderEnvelope(operation, outcome.result, outcome.diagnostics)}\n`);
  } catch (error) {
    crash(error);
  }
}

main(process.argv.slice(2));
