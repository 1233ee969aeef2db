// The fixture operations and the command line, run as the desktop program runs
// them and read with the program's strict reading of the envelope.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { readEnvelope } from './support/strict-reader.mjs';
import { runHelper } from './support/run-helper.mjs';

const SEARCH_LIMIT = 65_536;
const DETAIL_LIMIT = 327_680;
const DESCRIPTION_LIMIT = 262_144;
const WHITE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
const trimmedBytes = (text) => Buffer.byteLength(text.replace(WHITE_SPACE, ''), 'utf8');

// One run: exit status 0, nothing on standard output but one envelope of the
// operation, which the strict reader accepts.
async function envelopeOf(operation, argument) {
  const form = operation.endsWith('search') ? 'search' : 'detail';
  const run = await runHelper([operation, argument]);
  assert.equal(run.code, 0, run.stderr);
  const envelope = readEnvelope(run.stdout, form, form === 'search' ? SEARCH_LIMIT : DETAIL_LIMIT);
  assert.equal(envelope.protocolVersion, 1);
  assert.equal(envelope.operation, form === 'search' ? 'fixtureSearch' : 'fixtureDetail');
  assert.notEqual(envelope.diagnostics, null, 'fixture runs report diagnostics');
  return { envelope, bytes: run.stdout.length };
}

describe('fixture-detail', { concurrency: 4 }, () => {
  const pages = [
    ['complete', ({ result, diagnostics }) => {
      assert.deepEqual(result, {
        kind: 'jobDetail',
        job: {
          description: 'Harbour Analytics helps public transport operators understand how people travel.\n\n'
            + 'About the role\nYou will own the weekly reporting pack and mentor two analysts.\n\n'
            + 'Build and maintain SQL models\nPresent findings to operations leads\nImprove data quality checks\n\n'
            + 'Hybrid work: three days in our Parramatta office.',
          title: 'Senior Data Analyst',
          canonicalUrl: 'https://www.seek.com.au/job/81234567',
          externalId: '81234567',
          company: 'Harbour Analytics',
          location: 'Sydney NSW',
          employmentType: 'Full time',
          salary: '$120,000 \u2013 $135,000 per year',
          postedDate: '2025-11-03T09:15:00Z',
          shortDescription: 'Shape the reporting of a growing analytics team in Sydney & work with modern tooling.',
        },
      });
      assert.equal(diagnostics.status, 200);
      assert.equal(diagnostics.requestedUrl, 'https://www.seek.com.au/job/81234567');
    }],
    ['optional', ({ result }) => {
      assert.equal(result.kind, 'jobDetail');
      assert.equal(result.job.title, 'Warehouse Team Member');
      // The canonical link's query and fragment are tracking, not identity.
      assert.equal(result.job.canonicalUrl, 'https://www.seek.com.au/job/81234568');
      for (const key of ['company', 'location', 'employmentType', 'salary', 'postedDate', 'shortDescription']) {
        assert.equal(result.job[key], null, key);
      }
    }],
    ['missingDescription', ({ result }) => {
      assert.equal(result.kind, 'jobDetail');
      assert.equal(result.job.title, 'Barista');
      assert.equal(trimmedBytes(result.job.description), 0);
    }],
    ['missingTitle', ({ result }) => {
      assert.equal(result.kind, 'jobDetail');
      assert.equal(result.job.title, null);
      assert.notEqual(result.job.description, '');
    }],
    ['unsupported', ({ result, diagnostics }) => {
      assert.deepEqual(result, { kind: 'error', code: 'selector_mismatch' });
      assert.match(diagnostics.errorMessage, /no job content/);
    }],
    ['accessChallenge', ({ result, diagnostics }) => {
      assert.deepEqual(result, { kind: 'accessChallenge' });
      assert.equal(diagnostics.status, 403);
      assert.equal(diagnostics.matchedSignal, 'element:#challenge-form');
    }],
    ['authenticationRequired', ({ result, diagnostics }) => {
      assert.deepEqual(result, { kind: 'authenticationRequired' });
      assert.match(diagnostics.finalUrl, /\/oauth\/login/);
    }],
    ['descriptionAtLimit', ({ result }) => {
      assert.equal(result.kind, 'jobDetail');
      assert.equal(trimmedBytes(result.job.description), DESCRIPTION_LIMIT);
    }],
    ['descriptionTooLarge', ({ result }) => {
      // Cut, but still over the limit once the program trims it.
      const bytes = trimmedBytes(result.job.description);
      assert.ok(bytes > DESCRIPTION_LIMIT && bytes <= DESCRIPTION_LIMIT + 4, `${bytes} bytes`);
      assert.ok(result.job.description.startsWith('Maintain the data platform'));
    }],
    ['navigationTimeout', ({ result, diagnostics }) => {
      assert.deepEqual(result, { kind: 'error', code: 'navigation_timeout' });
      assert.equal(diagnostics.stage, 'navigate');
    }],
  ];
  for (const [name, check] of pages) {
    it(`answers "${name}"`, async () => check((await envelopeOf('fixture-detail', name)).envelope));
  }

  it('takes a name only as a key of its table, never as a path', async () => {
    for (const name of ['Complete', '__proto__', 'constructor', 'detail-complete.html', '../fixtures/detail-complete.html',
      '/etc/passwd', '']) {
      const { envelope } = await envelopeOf('fixture-detail', name);
      assert.deepEqual(envelope.result, { kind: 'error', code: 'unknown_fixture' }, JSON.stringify(name));
      assert.match(envelope.diagnostics.errorMessage, /Known names: complete, optional/);
    }
  });
});

describe('fixture-search', { concurrency: 4 }, () => {
  const scenarios = [
    ['cards', ({ result }) => assert.deepEqual(result, {
      kind: 'searchCards',
      cards: [
        {
          title: 'Senior Data Analyst', url: 'https://www.seek.com.au/job/81234567', externalId: '81234567',
          company: 'Harbour Analytics', location: 'Parramatta, Sydney NSW',
          shortDescription: 'Own the weekly reporting pack and mentor two analysts.',
        },
        {
          title: 'Data Analyst \u2013 Customer Insights', url: 'https://www.seek.com.au/job/81234573', externalId: '81234573',
          company: 'Coastal Energy', location: 'Sydney NSW', shortDescription: null,
        },
        {
          title: 'Junior BI Analyst', url: 'https://www.seek.com.au/job/81234574', externalId: '81234574',
          company: null, location: null, shortDescription: 'Graduate role with training in dashboards.',
        },
      ],
    })],
    ['emptyResults', ({ result }) => assert.deepEqual(result, { kind: 'emptyResults' })],
    ['layoutMismatch', ({ result }) => assert.deepEqual(result, { kind: 'selectorMismatch' })],
    ['accessChallenge', ({ result }) => assert.deepEqual(result, { kind: 'accessChallenge' })],
    ['authenticationRequired', ({ result }) => assert.deepEqual(result, { kind: 'authenticationRequired' })],
    // Cards the program must refuse are passed on for it to judge: a blank title
    // and a link that is no job page.
    ['badCard', ({ result }) => {
      assert.equal(result.kind, 'searchCards');
      assert.deepEqual(result.cards.map(({ title, url }) => [title, url]), [
        ['Registered Nurse', 'https://www.seek.com.au/job/81234575'],
        ['', 'https://www.seek.com.au/job/81234576'],
        ['Nursing careers', 'https://www.seek.com.au/career-advice/article/nursing'],
      ]);
    }],
    ['error', ({ result }) => assert.deepEqual(result, { kind: 'error', code: 'navigation_timeout' })],
  ];
  for (const [name, check] of scenarios) {
    it(`answers "${name}"`, async () => check((await envelopeOf('fixture-search', name)).envelope));
  }

  it('answers an unknown scenario with an error result', async () => {
    const { envelope } = await envelopeOf('fixture-search', 'complete');
    assert.deepEqual(envelope.result, { kind: 'error', code: 'unknown_fixture' });
  });
});

describe('command line', () => {
  it('refuses a malformed command line with status 2 and nothing on standard output', async () => {
    for (const args of [[], ['fixture-list', 'cards'], ['fixture-search'], ['fixture-search', 'cards', 'extra'],
      ['Fixture-Search', 'cards'], ['__proto__', 'x']]) {
      const run = await runHelper(args);
      assert.equal(run.code, 2, JSON.stringify(args));
      assert.equal(run.stdout.length, 0);
      assert.match(run.stderr, /usage:/);
    }
  });

  it('reports a Chromium in the browsers folder as available', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'qob-browsers-'));
    try {
      mkdirSync(join(folder, 'chromium-1259', 'chrome-linux64'), { recursive: true });
      const executable = join(folder, 'chromium-1259', 'chrome-linux64', 'chrome');
      writeFileSync(executable, '#!/bin/sh\n');
      chmodSync(executable, 0o755);
      const run = await runHelper(['browser-readiness'], { PLAYWRIGHT_BROWSERS_PATH: folder });
      assert.equal(run.code, 0);
      assert.equal(run.stdout.toString('utf8'), 'available\n');
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
