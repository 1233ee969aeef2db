// A small job board on loopback over HTTPS, with a self-signed certificate made
// for each test run. Chromium reaches it through the helper's test resolve setting,
// for all three of the board's hosts: search pages on the search host, job pages on
// any of them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FIXTURES = new URL('../../fixtures/', import.meta.url);
const page = (file) => readFileSync(new URL(file, FIXTURES), 'utf8');

function makeCertificate() {
  const folder = mkdtempSync(join(tmpdir(), 'qob-fake-board-'));
  try {
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', join(folder, 'key.pem'), '-out', join(folder, 'cert.pem'), '-days', '1',
      '-subj', '/CN=www.seek.com.au', '-addext', 'subjectAltName=DNS:www.seek.com.au,DNS:seek.com.au,DNS:au.seek.com',
    ], { stdio: 'ignore' });
    return { key: readFileSync(join(folder, 'key.pem')), cert: readFileSync(join(folder, 'cert.pem')) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const html = (response, status, body, headers = {}) => {
  response.writeHead(status, { 'content-type': 'text/html; charset=utf-8', ...headers });
  response.end(body);
};

// Routes by path; `requests` records what each request carried.
const ROUTES = {
  '/data-analyst-jobs/in-All-Sydney-NSW': (request, response) => html(response, 200, page('search-cards.html')),
  '/job/81234567': (request, response) => html(response, 200, page('detail-complete.html')),
  // Sets a cookie on the way, so the request that follows carries one.
  '/job/81230001': (request, response) => {
    response.writeHead(302, { location: '/job/81234567', 'set-cookie': 'board_session=secret-value; Path=/; Secure' });
    response.end();
  },
  '/job/81230429': (request, response) => html(response, 429, '<html><title>Too many requests</title><body><p>Slow down.</p></body></html>',
    { 'retry-after': '7' }),
  '/job/81230403': (request, response) => html(response, 403, page('page-access-challenge.html')),
  '/job/81230401': (request, response) => {
    response.writeHead(302, { location: 'https://login.seek.com.au/oauth/authorize?client=board' });
    response.end();
  },
  // Never answers; the connection is dropped when the board closes.
  '/job/81230999': () => {},
};

// `pages` adds pages of a test's own, by path, served with status 200. `searches`
// answers a keyword search (`/jobs?keywords=…`, as the program builds it) with the
// page given for that keyword; other keywords find nothing. `delays` holds the
// answer of a path back for that many milliseconds.
export async function startFakeBoard({ pages = {}, searches = {}, delays = {} } = {}) {
  const requests = [];
  const answer = (request, response, url) => {
    const path = url.pathname;
    const keyword = path === '/jobs' ? url.searchParams.get('keywords') : null;
    const route = Object.hasOwn(ROUTES, path) ? ROUTES[path] : null;
    if (route) route(request, response);
    else if (keyword !== null) html(response, 200, Object.hasOwn(searches, keyword) ? searches[keyword] : page('search-empty.html'));
    else if (Object.hasOwn(pages, path)) html(response, 200, pages[path]);
    else html(response, 404, '<html><title>Not found</title><body><p>No such page.</p></body></html>');
  };
  const server = createServer(makeCertificate(), (request, response) => {
    const url = new URL(request.url, 'https://www.seek.com.au');
    requests.push({ path: url.pathname, query: url.search, host: request.headers.host, headers: request.headers });
    const delay = Object.hasOwn(delays, url.pathname) ? delays[url.pathname] : 0;
    if (delay > 0) setTimeout(() => answer(request, response, url), delay);
    else answer(request, response, url);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    requests,
    resolveSetting: `www.seek.com.au=127.0.0.1:${port},seek.com.au=127.0.0.1:${port},au.seek.com=127.0.0.1:${port}`,
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
