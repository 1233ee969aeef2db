// Chromium makes a Unix socket two levels inside its TMPDIR
// ("org.chromium.Chromium.XXXXXX/SingletonSocket"), and a socket's path holds at most
// 107 bytes: under a longer temporary folder Chromium cannot start at all. The tests'
// browsers get their temporary folders where that socket fits, as the desktop program
// places its helpers': in the system's temporary folder, or under a longer one in /tmp.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';

const SOCKET_PATH_MAX = 107;
const SOCKET_TAIL = '/org.chromium.Chromium.XXXXXX/SingletonSocket'.length;

// Where to make new folders in which a browser's TMPDIR lies `depth` bytes deeper.
export function browserTempParent(depth = 0) {
  return tmpdir().length + depth + SOCKET_TAIL <= SOCKET_PATH_MAX ? tmpdir() : '/tmp';
}

// A TMPDIR for the browsers this process starts: the system's temporary folder, or,
// under a longer one, a folder of the process's own in /tmp, removed as it exits.
let own;
export function browserTempDir() {
  if (browserTempParent() === tmpdir()) return tmpdir();
  if (!own) {
    own = mkdtempSync('/tmp/qob-browser-');
    process.on('exit', () => rmSync(own, { recursive: true, force: true }));
  }
  return own;
}
