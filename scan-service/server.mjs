#!/usr/bin/env node
// Local scan service for development and tests. Serves plain HTTP on a
// loopback address only and prints one line, QOB_API_URL=<base URL>, on
// standard output once it is listening; it then serves until SIGTERM or SIGINT.

import { ConfigError, DEFAULT_BASE, DEFAULT_CREDENTIAL, createScanService } from './lib/service.mjs';

const USAGE = `usage: node server.mjs [--host 127.0.0.1] [--port 0] [--base ${DEFAULT_BASE}]
                      [--credential TEXT] [--control-token TEXT]
                      [--balance N] [--pending-answers N] [--processing-ms N]
                      [--concurrency N] [--starts-per-minute N]

Each option may also come from the environment: QOB_SCAN_SERVICE_HOST, _PORT,
_BASE, _CREDENTIAL, _CONTROL_TOKEN, _BALANCE, _PENDING_ANSWERS, _PROCESSING_MS,
_CONCURRENCY, _STARTS_PER_MINUTE (each after QOB_SCAN_SERVICE). Prefer the environment for the credential and
the control token: a command line is visible to every local user.`;

const OPTIONS = {
  host: 'QOB_SCAN_SERVICE_HOST',
  port: 'QOB_SCAN_SERVICE_PORT',
  base: 'QOB_SCAN_SERVICE_BASE',
  credential: 'QOB_SCAN_SERVICE_CREDENTIAL',
  'control-token': 'QOB_SCAN_SERVICE_CONTROL_TOKEN',
  balance: 'QOB_SCAN_SERVICE_BALANCE',
  'pending-answers': 'QOB_SCAN_SERVICE_PENDING_ANSWERS',
  'processing-ms': 'QOB_SCAN_SERVICE_PROCESSING_MS',
  concurrency: 'QOB_SCAN_SERVICE_CONCURRENCY',
  'starts-per-minute': 'QOB_SCAN_SERVICE_STARTS_PER_MINUTE',
};

function stop(message, status = 2) {
  process.stderr.write(`scan-service: ${message}\n`);
  process.exit(status);
}

function parseArguments(argv) {
  const given = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stderr.write(`${USAGE}\n`);
      process.exit(0);
    }
    const m = /^--([a-z-]+)(?:=(.*))?$/s.exec(arg);
    if (!m || !(m[1] in OPTIONS)) stop(`unknown argument ${JSON.stringify(arg)}\n${USAGE}`);
    let value = m[2];
    if (value === undefined) {
      if (i + 1 >= argv.length) stop(`--${m[1]} needs a value`);
      value = argv[++i];
    }
    given[m[1]] = value;
  }
  for (const [name, variable] of Object.entries(OPTIONS)) {
    if (given[name] === undefined && process.env[variable] !== undefined) given[name] = process.env[variable];
  }
  return given;
}

function integer(name, text, max, min = 0) {
  if (!/^[0-9]+$/.test(text) || Number(text) > max || Number(text) < min) {
    stop(`--${name} must be an integer from ${min} to ${max}`);
  }
  return Number(text);
}

const given = parseArguments(process.argv.slice(2));
const credential = given.credential ?? DEFAULT_CREDENTIAL;
// Bearer credentials are one token of visible ASCII; anything else could not
// travel in a header unchanged.
if (!/^[\x21-\x7e]+$/.test(credential)) stop('the credential must be non-empty visible ASCII without spaces');
const controlToken = given['control-token'] ?? null;
if (controlToken !== null && !/^[\x21-\x7e]{16,}$/.test(controlToken)) {
  stop('the control token must be at least 16 characters of visible ASCII');
}
const config = {};
if (given['pending-answers'] !== undefined) config.pendingAnswers = integer('pending-answers', given['pending-answers'], 1000);
if (given['processing-ms'] !== undefined) config.processingMs = integer('processing-ms', given['processing-ms'], 600_000);
if (given.concurrency !== undefined) config.concurrency = integer('concurrency', given.concurrency, 16, 1);
if (given['starts-per-minute'] !== undefined) {
  config.startsPerMinute = integer('starts-per-minute', given['starts-per-minute'], 1_000_000, 1);
}

let service;
try {
  service = createScanService({
    credential,
    controlToken,
    base: given.base ?? DEFAULT_BASE,
    balance: given.balance === undefined ? undefined : integer('balance', given.balance, 4_294_967_295),
    config,
  });
} catch (e) {
  if (e instanceof ConfigError) stop(e.message);
  throw e;
}

// Registered before listening, so a stop request during start-up also ends
// the process normally.
let stopping = false;
const shutDown = () => {
  if (stopping) return;
  stopping = true;
  service.close().then(() => process.exit(0));
};
process.on('SIGTERM', shutDown);
process.on('SIGINT', shutDown);

let url;
try {
  url = await service.listen(given.host ?? '127.0.0.1', given.port === undefined ? 0 : integer('port', given.port, 65_535));
} catch (e) {
  if (e instanceof ConfigError) stop(e.message);
  stop(`could not listen: ${e.message}`, 1);
}
process.stdout.write(`QOB_API_URL=${url}\n`);
