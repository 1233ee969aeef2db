// Shared fixtures: an in-process service on a free loopback port, a raw HTTP
// client that sends exactly the headers it is given, and the control client.

import http from 'node:http';
import { randomUUID } from 'node:crypto';

import { createScanService } from '../lib/service.mjs';

export const CREDENTIAL = 'test-credential-0123';
export const CONTROL_TOKEN = 'control-token-abcdef0123456789';
export const AUTH = { Authorization: `Bearer ${CREDENTIAL}` };

export async function startService(options = {}) {
  const service = createScanService({ credential: CREDENTIAL, controlToken: CONTROL_TOKEN, base: '/api/', ...options });
  const url = await service.listen('127.0.0.1', 0);
  return { service, url, close: () => service.close() };
}

// Resolves with { status, headers, rawHeaders, body (string), bytes }; rejects when the
// connection fails or ends before the promised body arrived.
export function send(url, { method = 'GET', headers = {}, body = null, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === null ? null : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request(url, { method, headers: payload ? { ...headers, 'Content-Length': payload.length } : headers, agent: false });
    req.setTimeout(timeoutMs, () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('aborted', () => reject(new Error('response aborted')));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, rawHeaders: res.rawHeaders, body: bytes.toString('utf8'), bytes });
      });
    });
    req.end(payload ?? undefined);
  });
}

export const sendJson = async (url, options) => {
  const r = await send(url, options);
  return { ...r, json: r.body.length > 0 ? JSON.parse(r.body) : undefined };
};

export function control(baseUrl) {
  const root = new URL('/__control/', baseUrl);
  const call = async (method, path, body = null) => {
    const r = await sendJson(new URL(path, root), { method, headers: { 'X-QOB-Control-Token': CONTROL_TOKEN, 'Content-Type': 'application/json' }, body });
    if (r.status !== 200) throw new Error(`control ${method} ${path}: ${r.status} ${r.body}`);
    return r.json;
  };
  return {
    state: () => call('GET', 'state'),
    ledger: () => call('GET', 'ledger'),
    requests: async () => (await call('GET', 'requests')).requests,
    faults: (body) => call('POST', 'faults', body),
    release: () => call('POST', 'release', {}),
    outcomes: (body) => call('POST', 'outcomes', body),
    balance: (remaining) => call('POST', 'balance', { remaining }),
    config: (changes) => call('POST', 'config', changes),
    reset: () => call('POST', 'reset', {}),
    raw: (method, path, body) =>
      sendJson(new URL(path, root), { method, headers: { 'X-QOB-Control-Token': CONTROL_TOKEN, 'Content-Type': 'application/json' }, body }),
  };
}

export const newKey = () => randomUUID();

export function postScan(url, input, key = newKey(), extraHeaders = {}) {
  return sendJson(new URL('v1/scans', url), {
    method: 'POST',
    headers: { ...AUTH, 'Idempotency-Key': key, 'Content-Type': 'application/json', ...extraHeaders },
    body: typeof input === 'string' || Buffer.isBuffer(input) ? input : JSON.stringify(input),
  });
}

export function pollScan(url, key) {
  return sendJson(new URL(`v1/scans/${key}`, url), { headers: AUTH });
}

export function postLetter(url, pair, key = newKey()) {
  return sendJson(new URL('v1/cover-letters', url), {
    method: 'POST',
    headers: { ...AUTH, 'Idempotency-Key': key, 'Content-Type': 'application/json' },
    body: JSON.stringify(pair),
  });
}

export const SAMPLE_EN = Object.freeze({
  cv:
    'Senior software engineer with 6 years of experience building TypeScript and React applications.\n' +
    'Led a team of four developers through two product launches.\n' +
    'Experienced with AWS Lambda and PostgreSQL databases.\n' +
    'Looking for remote work only.',
  supplemental: 'Holds the AWS Certified Developer certification.\nVolunteer mentor at a coding club.',
  jd:
    'We are hiring a frontend engineer to join our payments team.\n' +
    '- 5+ years experience with React and TypeScript\n' +
    '- Experience with AWS services and certification preferred\n' +
    '- Knowledge of Kubernetes and Go is desirable\n' +
    '- Mentoring experience with junior developers\n' +
    '- This role is fully on-site in our Sydney office.',
  language: 'en',
});

export const SAMPLE_ZH = Object.freeze({
  cv: '資深軟體工程師，具備六年 React 與 TypeScript 開發經驗。\n熟悉 AWS 雲端服務與 PostgreSQL 資料庫。\n希望遠端工作。',
  supplemental: '曾帶領四人開發團隊。',
  jd: '職缺：前端工程師。\n需具備三年以上 React 開發經驗。\n熟悉 AWS 雲端服務者佳。\n具備 Kubernetes 經驗。\n有帶領開發團隊經驗。\n本職位須於台北辦公室現場辦公。',
  language: 'zh-TW',
});
