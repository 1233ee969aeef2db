// What the end-to-end tests hand our own programs (the command driver and the store
// tools) from their environment, and how they judge a driver's end.
//
// Each test starts a program with a clean environment of its own, so that nothing of
// the developer's reaches it; the sanitizers' options must still pass, or a sanitizer
// build would report to nobody: UBSan would only print and go on, LeakSanitizer's
// exit code would end a driver that its test never asks about, and ThreadSanitizer
// would run without the suppressions and the halt on a first race it was given.
const SANITIZER_OPTIONS = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];

export function sanitizerEnv() {
  const passed = {};
  for (const name of SANITIZER_OPTIONS) {
    if (process.env[name] !== undefined) passed[name] = process.env[name];
  }
  return passed;
}

// Throws unless the driver ended by itself with status 0; a sanitizer's report is in
// its standard error.
export function assertCleanExit({ code, signal }, stderr) {
  if (code === 0) return;
  throw new Error(`qob_dispatch ended with ${signal === null ? `status ${code}` : signal}:\n${stderr}`);
}
