// The Cover Letter commands as the page reaches them, through qob_dispatch, against
// our local scan service started as a process with its control interface on: the
// letter policy, a letter whose answer is lost after it was charged and then
// recovered by its key, later versions, a terminal failure, a refused service URL, and
// a letter refused for credit after its answer was lost.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { sanitizerEnv } from '../support/driver_env.mjs';

const dispatch = process.env.QOB_E2E_DISPATCH;
const seed = process.env.QOB_E2E_SEED;
const servicePath = process.env.QOB_E2E_SERVICE;
if (!dispatch || !seed || !servicePath) {
  throw new Error('QOB_E2E_DISPATCH, QOB_E2E_SEED and QOB_E2E_SERVICE must be set');
}

const CREDENTIAL = 'local-dev-credential';
const CONTROL_TOKEN = 'letters-e2e-control-token-0123456789';
const REMOTE_HTTP = 'http://qob-scan.example/';
const NEEDS_HTTPS = 'QOB_API_URL requires HTTPS; HTTP is limited to loopback development.';
const POLICY_FAILED = 'Could not load Cover Letter model and credit cost. Try again.';
const failedText = (code) => `Cover Letter failed: ${code}. Recover pending results before retrying uncertain work.`;
const RECOVER_FIRST = 'Recover the pending Cover Letter before requesting another version.';
const recoveryText = (code) => `Cover Letter recovery: ${code}. Accounting remains server-owned.`;

const CV =
  'Senior software engineer with 6 years of experience building TypeScript and React applications.\n' +
  'Led a team of four developers through two product launches.\n' +
  'Experienced with AWS Lambda and PostgreSQL databases.';
const SUPPLEMENTAL = 'Holds the AWS Certified Developer certification.\nVolunteer mentor at a coding club.';
const JD =
  'We are hiring a frontend engineer to join our payments team.\n' +
  '- 5+ years experience with React and TypeScript\n' +
  '- Experience with AWS services and certification preferred\n' +
  '- Mentoring experience with junior developers\n';

let scratch;
let service;
let apiUrl;
let controlRoot;
let jobId;
let profile;

function run(program, args, { env = {}, input = '' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, {
      cwd: scratch, // no .env of the source tree is picked up
      env: {
        PATH: process.env.PATH, HOME: scratch, XDG_DATA_HOME: join(scratch, 'data'), QOB_API_URL: apiUrl,
        ...sanitizerEnv(), ...env,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { out += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, out, err }));
    child.stdin.end(input);
  });
}

// Runs the driver over `commands`, each answered before the next is read, and gives
// back the answers by id.
async function drive(commands, env = {}) {
  const input = commands.map(([id, cmd, args]) => JSON.stringify({ id, cmd, args })).join('\n') + '\n';
  const { status, out, err } = await run(dispatch, [], { env, input });
  assert.equal(status, 0, err);
  const answers = {};
  for (const line of out.split('\n').filter((l) => l !== '')) {
    const record = JSON.parse(line);
    if ('id' in record) answers[record.id] = record;
  }
  return answers;
}

async function control(method, path, body) {
  const response = await fetch(new URL(path, controlRoot), {
    method,
    headers: { 'X-QOB-Control-Token': CONTROL_TOKEN, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.equal(response.status, 200, `${method} ${path}: ${text}`);
  return JSON.parse(text);
}

const letterRequests = async () =>
  (await control('GET', 'requests')).requests.filter(
    (r) => r.path.includes('/v1/cover-letters') && !r.path.endsWith('/policy'),
  );
const header = (request, name) => request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
const chargesOf = async (key) =>
  (await control('GET', 'ledger')).entries.filter((e) => e.operationKey === key).map((e) => `${e.kind} ${e.amount}`);

const generate = { credential: CREDENTIAL, jobId: 0, evidenceId: 0, language: 'en' };

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qob-letters-e2e-'));
  service = spawn(process.execPath, [servicePath, '--host', '127.0.0.1', '--port', '0'], {
    env: {
      PATH: process.env.PATH,
      QOB_SCAN_SERVICE_CONTROL_TOKEN: CONTROL_TOKEN,
      QOB_SCAN_SERVICE_CREDENTIAL: CREDENTIAL,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  apiUrl = await new Promise((resolve, reject) => {
    let seen = '';
    service.stdout.setEncoding('utf8').on('data', (chunk) => {
      seen += chunk;
      const line = /^QOB_API_URL=(\S+)\n/.exec(seen);
      if (line) resolve(line[1]);
    });
    service.on('exit', (status) => reject(new Error(`the scan service ended with ${status}: ${seen}`)));
  });
  controlRoot = new URL('/__control/', apiUrl);

  const setup = await drive([
    [1, 'save_job_scan_profile', { input: { name: 'Engineer', cv: CV, supplemental: SUPPLEMENTAL, language: 'en' } }],
    [2, 'select_job_scan_profile', { id: 1 }],
    [3, 'give_ai_transfer_consent', {}],
  ]);
  profile = setup[1].ok;
  assert.ok(profile, JSON.stringify(setup));
  writeFileSync(join(scratch, 'jd.txt'), JD);
  const seeded = await run(seed, [CREDENTIAL, join(scratch, 'jd.txt')]);
  assert.equal(seeded.status, 0, seeded.err);
  jobId = JSON.parse(seeded.out).jobId;
  Object.assign(generate, { jobId, evidenceId: profile.evidenceId });
});

after(async () => {
  if (service && service.exitCode === null) {
    const ended = new Promise((resolve) => service.on('exit', resolve));
    service.kill('SIGTERM');
    await ended;
  }
  rmSync(scratch, { recursive: true, force: true });
});

describe('Cover Letters through the dispatcher', () => {
  it('shows the letter policy only when the service states a usable one', async () => {
    const answers = [];
    for (const change of [{}, { letterCost: 9 }, { letterCost: 2 }, { policyAvailable: false }]) {
      await control('POST', 'config', { letterCost: 1, policyAvailable: true, ...change });
      answers.push((await drive([[1, 'cover_letter_policy', { credential: CREDENTIAL }]]))[1]);
    }
    await control('POST', 'config', { letterCost: 1, policyAvailable: true });
    answers.push((await drive([[1, 'cover_letter_policy', { credential: 'not-the-credential' }]]))[1]);
    const remote = await drive([[1, 'cover_letter_policy', { credential: CREDENTIAL }]], { QOB_API_URL: REMOTE_HTTP });
    answers.push(remote[1]);
    assert.deepEqual(answers, [
      { id: 1, ok: { model: 'qob-local-letter-1', creditCost: 1 } },
      { id: 1, ok: { model: 'qob-local-letter-1', creditCost: 9 } },
      { id: 1, err: POLICY_FAILED },
      { id: 1, ok: null },
      { id: 1, err: POLICY_FAILED },
      { id: 1, err: NEEDS_HTTPS },
    ]);
  });

  let firstLetter;
  it('keeps a letter whose answer was lost after charging pending, then recovers it by its key', async () => {
    await control('DELETE', 'requests');
    // The service takes the letter and charges for it; the answer then breaks off.
    const lostAnswer = { method: 'POST', path: 'v1/cover-letters', phase: 'after', action: 'closeMidBody' };
    await control('POST', 'faults', lostAnswer);
    const lost = await drive([
      [1, 'generate_cover_letter', generate],
      [2, 'saved_cover_letters', { jobId }],
      [3, 'generate_cover_letter', generate],
    ]);
    assert.deepEqual(lost, {
      1: { id: 1, err: failedText('api_unavailable') },
      2: { id: 2, ok: [] },
      3: { id: 3, err: RECOVER_FIRST },
    });
    const [post, ...others] = await letterRequests();
    assert.equal(others.length, 0, 'the refused generation sent nothing');
    assert.equal(post.method, 'POST');
    const key = header(post, 'Idempotency-Key');
    assert.match(key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(JSON.parse(post.body).candidate, { cv: CV, supplemental: SUPPLEMENTAL, jd: JD, language: 'en' });
    assert.deepEqual(await chargesOf(key), ['reserve 1', 'consume 1']);

    const recovered = await drive([
      [1, 'recover_cover_letter', { credential: CREDENTIAL, jobId }],
      [2, 'recover_cover_letter', { credential: CREDENTIAL, jobId }],
      [3, 'saved_cover_letters', { jobId }],
    ]);
    const letters = recovered[1].ok;
    assert.ok(Array.isArray(letters) && letters.length === 1, JSON.stringify(recovered));
    firstLetter = letters[0];
    assert.deepEqual(Object.keys(firstLetter), ['id', 'jobId', 'candidateHash', 'result']);
    assert.equal(firstLetter.jobId, jobId);
    assert.equal(firstLetter.candidateHash, profile.contentHash);
    assert.deepEqual(Object.keys(firstLetter.result), ['text', 'model', 'configuredModel', 'promptVersion']);
    assert.equal(firstLetter.result.promptVersion, 'cover-letter-v1');
    assert.equal(firstLetter.result.model, 'qob-local-letter-1');
    assert.match(firstLetter.result.text, /^Dear Hiring Manager,/);
    assert.deepEqual(recovered[2], { id: 2, ok: letters });
    assert.deepEqual(recovered[3], { id: 3, ok: letters });

    const [, get, ...more] = await letterRequests();
    assert.equal(more.length, 0, 'the second recovery sent nothing');
    assert.equal(get.method, 'GET');
    assert.equal(get.path, `${new URL(apiUrl).pathname}v1/cover-letters/${key}`);
    assert.equal(header(get, 'Idempotency-Key'), undefined);
    assert.equal(get.bodyBytes, 0);
    assert.deepEqual(await chargesOf(key), ['reserve 1', 'consume 1']);
  });

  it('keeps every version, newest first, the earlier ones unchanged', async () => {
    const answers = await drive([
      [1, 'generate_cover_letter', generate],
      [2, 'saved_cover_letters', { jobId }],
    ]);
    const letters = answers[1].ok;
    assert.ok(Array.isArray(letters) && letters.length === 2, JSON.stringify(answers));
    assert.ok(letters[0].id > letters[1].id);
    assert.deepEqual(letters[1], firstLetter);
    assert.deepEqual(answers[2].ok, letters);
    const posts = (await letterRequests()).filter((r) => r.method === 'POST');
    assert.equal(posts.length, 2);
    assert.notEqual(header(posts[1], 'Idempotency-Key'), header(posts[0], 'Idempotency-Key'));
    assert.deepEqual(await chargesOf(header(posts[1], 'Idempotency-Key')), ['reserve 1', 'consume 1']);
  });

  it('fails a refused letter for good and lets the next one go ahead under a new key', async () => {
    await control('POST', 'balance', { remaining: 0 });
    const refused = await drive([[1, 'generate_cover_letter', generate]]);
    await control('POST', 'balance', { remaining: 100 });
    const next = await drive([
      [1, 'generate_cover_letter', generate],
      [2, 'recover_cover_letter', { credential: CREDENTIAL, jobId }],
    ]);
    assert.deepEqual(refused[1], { id: 1, err: failedText('insufficient_balance') });
    assert.equal(next[1].ok?.length, 3, JSON.stringify(next));
    assert.deepEqual(next[2], { id: 2, ok: next[1].ok });
  });

  it('refuses a remote http service before anything is sent, and still lists the letters', async () => {
    await control('DELETE', 'requests');
    const answers = await drive(
      [
        [1, 'generate_cover_letter', generate],
        [2, 'recover_cover_letter', { credential: CREDENTIAL, jobId }],
        [3, 'saved_cover_letters', { jobId }],
      ],
      { QOB_API_URL: REMOTE_HTTP },
    );
    assert.deepEqual(answers[1], { id: 1, err: NEEDS_HTTPS });
    assert.deepEqual(answers[2], { id: 2, err: NEEDS_HTTPS });
    assert.equal(answers[3].ok?.length, 3);
    assert.deepEqual(await letterRequests(), []);
  });

  // A letter refused for credit after its answer was lost: the service either refused
  // the key itself (and answers it so for good) or, checking the balance first, refused
  // a key it had charged while the balance was 0. Nothing is decided without credit;
  // with credit the first is ended and the second recovered, each charged at most once.
  for (const [name, charged] of [
    ['ends a key the service refused for credit once there is credit, and the next letter goes ahead', false],
    ['keeps a charged letter refused at a balance of 0 pending, and recovers it once there is credit', true],
  ]) {
    it(name, async () => {
      const recover = ['recover', 'recover_cover_letter', { credential: CREDENTIAL, jobId }];
      const again = ['again', 'generate_cover_letter', generate];
      const known = (await drive([[1, 'saved_cover_letters', { jobId }]]))[1].ok.length;
      await control('DELETE', 'requests');
      await control('POST', 'balance', { remaining: charged ? 10 : 0 });
      await control('POST', 'faults', { method: 'POST', path: 'v1/cover-letters', phase: 'after', action: 'close' });
      assert.deepEqual((await drive([[1, 'generate_cover_letter', generate]]))[1], { id: 1, err: failedText('api_unavailable') });
      const key = header((await letterRequests())[0], 'Idempotency-Key');
      if (charged) {
        await control('POST', 'balance', { remaining: 0 });
        await control('POST', 'faults', { method: 'GET', path: `v1/cover-letters/${key}`, times: 'always', status: 402,
          body: { code: 'insufficient_balance', retryable: false } });
      }
      const broke = await drive([recover, again]);
      assert.deepEqual([broke.recover.err, broke.again.err], [recoveryText('insufficient_balance'), RECOVER_FIRST]);

      await control('DELETE', 'faults');
      await control('POST', 'balance', { remaining: 10 });
      const topped = await drive([recover, again]);
      if (charged) {
        assert.equal(topped.recover.ok?.length, known + 1, JSON.stringify(topped));
        assert.deepEqual(await chargesOf(key), ['reserve 1', 'consume 1']);
      } else {
        assert.equal(topped.recover.err, recoveryText('insufficient_balance'));
        assert.deepEqual(await chargesOf(key), [], 'the refused key is never charged');
      }
      assert.equal(topped.again.ok?.length, known + (charged ? 2 : 1), JSON.stringify(topped));
    });
  }
});
