// A search with automatic review in Chromium: the real collect-and-scan run over the
// fake job board, with the local scan service writing the Reviews and keeping the
// ledger.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { startFakeBoard } from '../../browser-helper/test/support/fake-board.mjs';
import { sortReviews } from '../../web/src/rules/results.js';
import { jobPage, jobUrl, searchPage } from './support/board_pages.mjs';
import {
  DISPATCH,
  SERVICE_CREDENTIAL,
  copyDataFrom,
  focusComesTo,
  launchBrowser,
  seedDataFolder,
  startScanService,
  startTogether,
  until,
  withPage,
} from './support/harness.mjs';
import { accessibleDescription } from './support/accessibility.mjs';

const runtimeLaidOut = existsSync(join(dirname(DISPATCH), 'qob-node'))
  && existsSync(join(dirname(DISPATCH), 'runtime', 'browser-helper', 'index.mjs'));
const skip = !runtimeLaidOut && 'the helper runtime is not laid out beside qob_dispatch';

const NOT_READY =
  'Auto review is not ready. Select a Profile and complete auto review setup, or turn off automatic review to ' +
  'search without scanning.';
const CV = 'I build SQL reporting dashboards in Python.\nI mentor analysts and present findings to operations teams.';
const job = (id, title, paragraphs) =>
  jobPage({ id, title, company: 'Harbour Analytics', location: 'Sydney NSW', workType: 'Full time', paragraphs });
const BOARD = {
  searches: {
    'Data Analyst': searchPage([81300001, 81300002, 81300003]),
    'Slow Analyst': searchPage([81300011, 81300012, 81300013]),
  },
  pages: {
    '/job/81300001': job(81300001, 'Reporting Analyst', ['Experience building SQL reporting dashboards in Python.', 'Mentor analysts.']),
    '/job/81300002': job(81300002, 'Platform Engineer', ['Experience with Kubernetes clusters.', 'Knowledge of Terraform modules.']),
    '/job/81300003': job(81300003, 'Insights Lead', ['Present findings to operations teams.', 'Knowledge of Tableau.']),
    '/job/81300011': job(81300011, 'Analyst one', ['Experience with SQL reporting.']),
    '/job/81300012': job(81300012, 'Analyst two', ['Experience with SQL reporting.']),
    '/job/81300013': job(81300013, 'Analyst three', ['Experience with SQL reporting.']),
  },
  delays: { '/job/81300012': 3_000 },
};

let browser;
let service;
let board;
let seeded;
let profile;
before(async () => {
  if (skip) return;
  [browser, service, board] = await startTogether(launchBrowser, startScanService, () => startFakeBoard(BOARD));
  seeded = await seedDataFolder({
    commands: [
      ['save_job_scan_profile', { id: null, input: { name: 'Analyst', cv: CV, supplemental: '', language: 'en' } }],
      async ({ send, answers }) => {
        profile = answers[0].ok;
        await send('select_job_scan_profile', { id: profile.id });
      },
      ['give_ai_transfer_consent', {}],
    ],
  });
});
after(async () => {
  await browser?.close();
  await service?.stop();
  await board?.close();
  seeded?.remove();
});
beforeEach(() => service?.reset());

const onBoard = (extra = {}) => ({
  service,
  env: { QOB_HELPER_TEST_RESOLVE: board.resolveSetting },
  prepare: copyDataFrom(seeded),
  ...extra,
});
const submit = (page) => page.locator('form button[type="submit"]');
const progressOf = (page) => page.locator('[data-progress]');
const textOf = async (locator) => ((await locator.count()) === 0 ? '' : locator.textContent());
const finished = (page, text) => until(async () => (await textOf(progressOf(page))) === text, `"${text}"`, 90_000);
// Every progress text the page showed, in order.
const recordProgress = (page) =>
  page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const text = document.querySelector('[data-progress]')?.textContent ?? '';
      if (text !== '' && window.__progress.at(-1) !== text) window.__progress.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
// Each time the page drew the sentence saying automatic review is not ready, what
// the progress line said then.
const recordReasonShown = (page) =>
  page.evaluate(() => {
    window.__reasonShown = [];
    new MutationObserver(() => {
      if (!document.getElementById('search-not-ready')?.checkVisibility()) return;
      const progress = document.querySelector('[data-progress]')?.textContent ?? '';
      if (window.__reasonShown.at(-1) !== progress) window.__reasonShown.push(progress);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
const search = async (page, keyword, limit = '20') => {
  await page.getByLabel('Keyword').fill(keyword);
  await page.getByLabel('Location').fill('');
  await page.getByLabel('Listing limit').fill(limit);
};

describe('automatic review', { skip }, () => {
  it('collects and scans within the balance, shows its progress and the Reviews by score, with the ledger\'s credits', async () => {
    await service.balance(3);
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await page.locator('[data-balance]').getByText('Credits Remaining: 3', { exact: true }).waitFor();
      await until(() => submit(page).isEnabled(), 'automatic review ready');
      await recordProgress(page);
      await search(page, 'Data Analyst');
      await submit(page).dblclick();
      await until(async () => (await textOf(page.locator('[data-run-status]'))) === 'Searching, saving and scanning…', 'the status line');
      await finished(page, 'Processed 3 listings. 3 JDs available locally.');

      assert.equal(session.sent('live_seek_query').length, 1);
      assert.deepEqual(session.sent('collect_and_scan').map((c) => c.args), [{
        credential: SERVICE_CREDENTIAL,
        maxCredits: 3, // the smaller of the limit (20) and the balance (3)
        urls: [jobUrl(81300001), jobUrl(81300002), jobUrl(81300003)],
        evidenceId: profile.evidenceId,
        language: 'en',
      }]);
      const shown = await page.evaluate(() => window.__progress);
      assert.ok(shown.includes('Reading 3 job descriptions…'), JSON.stringify(shown));
      assert.ok(shown.some((text) => /^JDs available: \d · Queued: \d+ · Comparing: \d+ · Reserved locally: \d+ · Saved: \d+ · Reused: \d+ · Failed: \d+$/.test(text)),
        JSON.stringify(shown));
      assert.equal(session.listeners.size, 0);
      assert.deepEqual(session.bridgeLog.filter((kind) => kind === 'listen' || kind === 'unlisten').sort(), ['listen', 'listen', 'unlisten', 'unlisten']);

      // The Reviews, best first, and the balance as the ledger has it.
      const cards = page.locator('li[data-review-id]');
      await until(async () => (await cards.count()) === 3, 'three Reviews');
      const reviews = session.answersOf('saved_job_reviews').filter((a) => 'ok' in a).at(-1).ok;
      const ids = await cards.evaluateAll((items) => items.map((item) => Number(item.dataset.reviewId)));
      assert.deepEqual(ids, sortReviews(reviews).map((r) => r.id));
      const { balance, entries } = await service.ledger();
      assert.equal(entries.filter((e) => e.kind === 'consume').length, 3, 'one charge per job');
      await page.locator('[data-balance]').getByText(`Credits Remaining: ${balance.remaining}`, { exact: true }).waitFor();
      assert.equal(balance.remaining, 0);
      assert.ok(await submit(page).isDisabled(), 'no credits: automatic review not ready');
      // The pressed button stays disabled: its heading, of the same words, takes the focus.
      await focusComesTo(page.getByRole('heading', { name: 'Search SEEK' }), 'a run that spent every credit');
    });
  });

  it('says automatic review is not ready only when it is, for a reason the person can act on: not during the run or a panel action', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await until(() => submit(page).isEnabled(), 'automatic review ready');
      await recordReasonShown(page);
      await search(page, 'Data Analyst');
      await submit(page).click();
      await finished(page, 'Processed 3 listings. 3 JDs available locally.');
      // The balance read again after the run is the last request.
      await page.locator('[data-balance]').getByText('Credits Remaining: 97', { exact: true }).waitFor();
      await until(() => session.quiet(), 'every request answered');
      assert.deepEqual(await page.evaluate(() => window.__reasonShown), [], 'shown during or after the run');

      // Each panel action holds the search back; the tooltip and the description say
      // why, the page does not tell the person to turn off the switch it disabled.
      const first = page.locator('li[data-review-id]').first();
      await first.locator('summary').click();
      const actions = [
        ['protect_job_reviews', () => first.getByRole('button', { name: 'Add to Favorites' }).click()],
        ['recover_pending_job_scans', () => page.getByRole('button', { name: 'Recover pending results' }).click()],
        ['generate_cover_letter', async () => {
          await first.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).click();
          await first.getByRole('button', { name: 'Confirm 1-credit generation' }).click();
        }],
      ];
      for (const [command, start] of actions) {
        const release = session.hold(command);
        await start();
        await until(() => session.sent(command).length === 1, command);
        assert.ok(await submit(page).isDisabled(), command);
        assert.ok(await page.getByRole('switch', { name: 'Scan automatically after searching' }).isDisabled(), command);
        assert.equal(await submit(page).getAttribute('title'), NOT_READY, command);
        assert.equal(await accessibleDescription(page, 'form button[type="submit"]'), NOT_READY, command);
        assert.equal(await page.locator('#search-not-ready').isVisible(), false, `${command}: the sentence`);
        release();
        await until(async () => session.quiet() && (await submit(page).isEnabled()), `${command} ended`);
      }
      assert.deepEqual(await page.evaluate(() => window.__reasonShown), [], 'shown during or after a panel action');
      assert.equal(await page.locator('#search-not-ready').count(), 0);
    });
  });

  it('ends with the Scan text when the service refuses the Scans', async () => {
    await service.faults({ method: 'POST', path: 'v1/scans', times: 'always', status: 402, body: { code: 'insufficient_balance', retryable: false } });
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await until(() => submit(page).isEnabled(), 'automatic review ready');
      await search(page, 'Data Analyst', '1');
      await submit(page).click();
      await finished(page, 'Scanning stopped. Completed JDs and Reviews remain saved. Check the Scan error or balance before retrying.');
      const [result] = session.answersOf('collect_and_scan');
      assert.notEqual(result.ok.error, null);
      assert.equal(session.listeners.size, 0);
      assert.ok(await submit(page).isEnabled(), 'the next search may run');
    });
  });

  it('stops during collect-and-scan, keeps what was saved, and the next search runs', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await until(() => submit(page).isEnabled(), 'automatic review ready');
      await search(page, 'Slow Analyst');
      await submit(page).click();
      // The search runs the browser helper first, which starts slowly on a busy machine.
      await until(() => session.sent('collect_and_scan').length === 1, 'collect-and-scan', 30_000);
      await until(async () => (await board.requests.filter((r) => r.path === '/job/81300012').length) > 0, 'the slow page', 30_000);
      await page.getByRole('button', { name: 'Stop collection' }).press('Enter');
      await until(async () => /stopped/.test(await textOf(progressOf(page))), 'the final text', 60_000);
      // Once the balance is read again, "Search SEEK" is ready and takes the focus back.
      await focusComesTo(submit(page), 'collect-and-scan stopped', { keyboard: true });
      const final = await textOf(progressOf(page));
      const [result] = session.answersOf('collect_and_scan');
      assert.equal(final, result.ok?.error
        ? 'Scanning stopped. Completed JDs and Reviews remain saved. Check the Scan error or balance before retrying.'
        : 'Collection stopped. Completed JDs remain saved.');
      assert.equal(session.listeners.size, 0);
      assert.ok(!board.requests.some((r) => r.path === '/job/81300013'), 'nothing read after the stop');

      await search(page, 'Data Analyst', '1');
      await submit(page).click();
      await finished(page, 'Processed 1 listings. 1 JDs available locally.');
    });
  });
});
