// Which Chromium the helper starts, and how.
import { accessSync, constants, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

export const SYSTEM_CHROMIUM = Object.freeze(['/usr/bin/chromium']);

export const LAUNCH_ARGS = Object.freeze([
  // The helper runs as root in the desktop program's session, where Chromium's
  // sandbox cannot start.
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]);

// Folder layouts of the browsers that playwright-core installs, newest first.
const INSTALLED_LAYOUTS = Object.freeze([
  { prefix: 'chromium-', paths: [['chrome-linux64', 'chrome'], ['chrome-linux', 'chrome']] },
  {
    prefix: 'chromium_headless_shell-',
    paths: [['chrome-headless-shell-linux64', 'chrome-headless-shell'], ['chrome-linux', 'headless_shell']],
  },
]);

function isExecutableFile(path) {
  try {
    if (!statSync(path).isFile()) return false;
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// A Chromium installed in the browsers folder (the packaged runtime's), the one
// of the highest revision, full browser before headless shell; else the first
// system Chromium that exists; else null.
export function findChromium(browsersPath, systemCandidates = SYSTEM_CHROMIUM) {
  if (typeof browsersPath === 'string' && browsersPath !== '') {
    let names = [];
    try {
      names = readdirSync(browsersPath);
    } catch {
      names = [];
    }
    for (const layout of INSTALLED_LAYOUTS) {
      const revisions = names
        .filter((name) => name.startsWith(layout.prefix) && /^\d+$/.test(name.slice(layout.prefix.length)))
        .sort((a, b) => Number(b.slice(layout.prefix.length)) - Number(a.slice(layout.prefix.length)));
      for (const folder of revisions) {
        for (const parts of layout.paths) {
          const candidate = join(browsersPath, folder, ...parts);
          if (isExecutableFile(candidate)) return candidate;
        }
      }
    }
  }
  return systemCandidates.find(isExecutableFile) ?? null;
}

const HOST_NAME = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$/;

function loopbackTarget(text) {
  const match = /^(?:(127)\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})|\[(::1)\])(?::(\d{1,5}))?$/.exec(text);
  if (!match) return null;
  if (match[1] && [match[2], match[3], match[4]].some((octet) => Number(octet) > 255)) return null;
  if (match[6] !== undefined && (Number(match[6]) < 1 || Number(match[6]) > 65_535)) return null;
  return text;
}

// The test setting QOB_HELPER_TEST_RESOLVE: "host=127.0.0.1:port" entries split
// by commas. It sends the named hosts to a fake job board on this machine and
// makes Chromium accept that board's self-signed certificate, so it is refused
// unless every target is a loopback address. Returns null when unset, the
// Chromium arguments when valid; throws with the reason when refused.
export function testResolveArgs(text) {
  if (text === undefined || text === null || text === '') return null;
  const rules = [];
  for (const entry of String(text).split(',')) {
    const trimmed = entry.trim();
    if (trimmed === '') continue;
    const separator = trimmed.indexOf('=');
    const host = separator < 0 ? '' : trimmed.slice(0, separator).trim().toLowerCase();
    const target = separator < 0 ? '' : trimmed.slice(separator + 1).trim();
    if (!HOST_NAME.test(host)) throw new Error(`QOB_HELPER_TEST_RESOLVE names an invalid host in "${trimmed}".`);
    if (loopbackTarget(target) === null) {
      throw new Error(`QOB_HELPER_TEST_RESOLVE maps ${host} to ${target || 'nothing'}, which is not a loopback address.`);
    }
    rules.push(`MAP ${host} ${target}`);
  }
  if (rules.length === 0) throw new Error('QOB_HELPER_TEST_RESOLVE holds no mapping.');
  return [`--host-resolver-rules=${rules.join(', ')}`, '--ignore-certificate-errors'];
}
