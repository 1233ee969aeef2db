// Which pages the helper opens, which Chromium it starts, and the test setting
// that points Chromium at a fake job board.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { isBoardUrl } from '../lib/board.mjs';
import { findChromium, testResolveArgs } from '../lib/chromium.mjs';

describe('job-board addresses', () => {
  it('accepts only https pages on the three hosts, on the default port, without credentials', () => {
    const cases = [
      ['https://www.seek.com.au/job/81234567', true],
      ['https://seek.com.au/jobs?keywords=nurse', true],
      ['https://au.seek.com/job/1', true],
      ['HTTPS://WWW.SEEK.COM.AU:443/job/1', true],
      ['http://www.seek.com.au/job/1', false],
      ['https://www.seek.com.au:8443/job/1', false],
      ['https://user@www.seek.com.au/job/1', false],
      ['https://user:pw@www.seek.com.au/job/1', false],
      ['https://www.seek.com.au.example.com/job/1', false],
      ['https://login.seek.com.au/oauth', false],
      ['https://www.seek.co.nz/job/1', false],
      ['file:///etc/passwd', false],
      ['javascript:alert(1)', false],
      ['www.seek.com.au/job/1', false],
      ['', false],
    ];
    for (const [url, allowed] of cases) assert.equal(isBoardUrl(url), allowed, url);
  });
});

describe('Chromium location', () => {
  const root = mkdtempSync(join(tmpdir(), 'qob-chromium-'));
  after(() => rmSync(root, { recursive: true, force: true }));
  const place = (...parts) => {
    const path = join(root, ...parts);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, '#!/bin/sh\n');
    chmodSync(path, 0o755);
    return path;
  };
  const system = place('system', 'chromium');
  const notExecutable = join(root, 'system', 'plain');
  writeFileSync(notExecutable, '');

  it('prefers the browsers folder, its newest full Chromium first, and falls back to the system one', () => {
    const browsers = join(root, 'browsers');
    assert.equal(findChromium(browsers, [system]), system, 'no browsers folder yet');
    const shell = place('browsers', 'chromium_headless_shell-1300', 'chrome-headless-shell-linux64', 'chrome-headless-shell');
    assert.equal(findChromium(browsers, [system]), shell);
    const older = place('browsers', 'chromium-1200', 'chrome-linux', 'chrome');
    assert.equal(findChromium(browsers, [system]), older);
    const newer = place('browsers', 'chromium-1259', 'chrome-linux64', 'chrome');
    assert.equal(findChromium(browsers, [system]), newer);
    mkdirSync(join(browsers, 'chromium-9999', 'chrome-linux64', 'chrome'), { recursive: true });
    assert.equal(findChromium(browsers, [system]), newer, 'a folder named like the executable is no executable');
  });

  it('reports none when nothing executable exists', () => {
    assert.equal(findChromium(join(root, 'nowhere'), [notExecutable, join(root, 'missing')]), null);
    assert.equal(findChromium('', []), null);
    assert.equal(findChromium(undefined, [system]), system);
  });
});

describe('test resolve setting', () => {
  it('is off when unset', () => {
    for (const value of [undefined, null, '']) assert.equal(testResolveArgs(value), null);
  });

  it('maps named hosts to loopback addresses and accepts their certificates', () => {
    assert.deepEqual(testResolveArgs('www.seek.com.au=127.0.0.1:8443, Seek.com.au=[::1]:9000,au.seek.com=127.5.6.7'), [
      '--host-resolver-rules=MAP www.seek.com.au 127.0.0.1:8443, MAP seek.com.au [::1]:9000, MAP au.seek.com 127.5.6.7',
      '--ignore-certificate-errors',
    ]);
  });

  it('is refused unless every target is a loopback address and every name a plain host', () => {
    const refused = [
      'www.seek.com.au=10.0.0.1:443',
      'www.seek.com.au=127.0.0.1:8443,seek.com.au=192.168.1.5:443',
      'www.seek.com.au=localhost:8443',
      'www.seek.com.au=127.0.0.256:443',
      'www.seek.com.au=127.0.0.1:0',
      'www.seek.com.au=127.0.0.1:65536',
      'www.seek.com.au=[::2]:443',
      'www.seek.com.au=127.0.0.1.evil.com',
      'www.seek.com.au 127.0.0.1:8443',
      '*=127.0.0.1:8443',
      'www.seek.com.au=127.0.0.1:8443 MAP * 10.0.0.1',
      'www.seek.com.au MAP *=127.0.0.1',
      ',',
    ];
    for (const value of refused) assert.throws(() => testResolveArgs(value), Error, value);
  });
});
