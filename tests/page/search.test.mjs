// The job search in Chromium against the real collection commands: the browser
// helper from the built runtime reads a fake job board on loopback (search pages on
// the search host, job pages), with the program's own pacing. Automatic review is
// off here; runs with Job Scans are in the results suites.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeBoard } from '../../browser-helper/test/support/fake-board.mjs';
import { CHALLENGE_PAGE, UNKNOWN_LAYOUT_PAGE, jobPage, jobUrl, searchPage } from './support/board_pages.mjs';
import { DISPATCH, focusComesTo, installStoppedClock, launchBrowser, startScanService, startTogether, until, withPage } from './support/harness.mjs';

const runtimeLaidOut = existsSync(join(dirname(DISPATCH), 'qob-node'))
  && existsSync(join(dirname(DISPATCH), 'runtime', 'browser-helper', 'index.mjs'));

const NOT_READY =
  'Auto review is not ready. Select a Profile and complete auto review setup, or turn off automatic review to ' +
  'search without scanning.';
// Markup in a page's title: the helper reads it as text and so must the page show it.
const HOSTILE_TITLE = 'Analyst <img src=x onerror="window.__owned=1"> <script>window.__owned=2</script>';

const complete = (id, title) =>
  jobPage({ id, title, company: 'Harbour Analytics', location: 'Sydney NSW', workType: 'Full time', paragraphs: ['Build SQL models.'] });

const BOARD = {
  searches: {
    // Five cards of four jobs; a limit of 3 collects 1, 2 and 3.
    'Data Analyst': searchPage([81260001, 81260001, 81260002, 81260003, 81260004]),
    'Slow Analyst': searchPage([81260011, 81260012, 81260013]),
    Layout: UNKNOWN_LAYOUT_PAGE,
    Challenge: CHALLENGE_PAGE,
  },
  pages: {
    '/job/81260001': complete(81260001, 'Senior Data Analyst'),
    // No description: not saved, and its title reaches the details panel.
    '/job/81260002': jobPage({ id: 81260002, title: HOSTILE_TITLE }),
    // 81260003 is not on the board: the page answers 404.
    '/job/81260004': complete(81260004, 'Never collected'),
    '/job/81260011': complete(81260011, 'Analyst one'),
    '/job/81260012': complete(81260012, 'Analyst two'),
    '/job/81260013': complete(81260013, 'Analyst three'),
    '/job/81260099': complete(81260099, 'Slow to answer'),
  },
  delays: { '/job/81260099': 4_000 },
};

let browser;
let service;
let board;
before(async () => {
  [browser, service, board] = await startTogether(launchBrowser, startScanService, () => startFakeBoard(BOARD));
});
after(async () => {
  await browser?.close();
  await service?.stop();
  await board?.close();
});

const onBoard = (extra = {}) => ({ service, env: { QOB_HELPER_TEST_RESOLVE: board.resolveSetting }, ...extra });

const submit = (page) => page.locator('form button[type="submit"]');
const progress = (page) => page.locator('[data-progress]');
const failure = (page) => page.locator('[data-search-error]');
const runStatus = (page) => page.locator('[data-run-status]');
const stopButton = (page) => page.getByRole('button', { name: /^(Stop collection|Stopping…)$/ });
const autoReviewOff = (page) => page.getByRole('switch', { name: 'Scan automatically after searching' }).uncheck();
const textOf = async (locator) => (await locator.count()) === 0 ? '' : locator.textContent();
const finished = (page, text) => until(async () => (await textOf(progress(page))) === text, `"${text}"`, 60_000);
const fieldError = (page, field) => page.locator(`#search-${field}-error`);

async function query(page, { keyword, limit = '20', location = '' }) {
  await page.getByLabel('Keyword').fill(keyword);
  await page.getByLabel('Location').fill(location);
  await page.getByLabel('Listing limit').fill(limit);
}

describe('job search', { skip: !runtimeLaidOut && 'the helper runtime is not laid out beside qob_dispatch' }, () => {
  it('collects the distinct listings of a keyword search up to the limit and shows each failed one', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      await query(page, { keyword: 'Data Analyst', limit: '3' });
      const release = session.hold('live_seek_query');
      // Twice in a moment: one search.
      await submit(page).dblclick();
      await until(() => session.sent('live_seek_query').length === 1, 'the search');

      // While the search runs: its label, the status line, the form disabled, the
      // other views inert.
      await until(async () => (await submit(page).textContent()) === 'Searching…', '"Searching…"');
      assert.equal(await runStatus(page).textContent(), 'Searching, saving…');
      assert.ok(await submit(page).isDisabled());
      assert.ok(await page.getByLabel('Keyword').isDisabled());
      assert.ok(await page.getByRole('switch').isDisabled());
      assert.equal(await page.locator('main > section[inert]').count(), 2);
      await stopButton(page).waitFor();
      release();

      await finished(page, 'Processed 3 listings. 1 JDs available locally.');
      assert.equal(session.sent('live_seek_query').length, 1);
      assert.deepEqual(session.sent('live_seek_query')[0].args, { keyword: 'Data Analyst', workType: 'fullTime', location: '', limit: 3 });
      assert.deepEqual(session.sent('collect_seek_jobs').map((command) => command.args), [
        { urls: [jobUrl(81260001), jobUrl(81260002), jobUrl(81260003)] },
      ]);
      assert.ok(!board.requests.some((request) => request.path === '/job/81260004'), 'the fourth job is past the limit');

      // The failed listings in order, each with its message and details.
      const [outcomes] = session.answersOf('collect_seek_jobs').map((answer) => answer.ok);
      const notFound = JSON.parse(outcomes[2].error).message;
      const listings = page.locator('[data-listing]');
      assert.deepEqual(await listings.evaluateAll((nodes) => nodes.map((node) => node.dataset.listing)), [
        jobUrl(81260002),
        jobUrl(81260003),
      ]);
      assert.deepEqual(await listings.locator('p[role="alert"]').allTextContents(), [
        'The job page has no readable JD text. No job was saved.',
        notFound,
      ]);
      await listings.nth(0).getByRole('button', { name: 'View details' }).click();
      await listings.nth(0).getByText(`Page title: ${HOSTILE_TITLE} - SEEK`, { exact: true }).waitFor();
      await listings.nth(1).getByRole('button', { name: 'View details' }).click();
      await listings.nth(1).getByText('HTTP status: 404', { exact: true }).waitFor();
      assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('img').length, window.__owned ?? null]), [0, null]);

      // The saved job is in the saved jobs; the run left no listener and the form is back.
      assert.equal(session.sent('saved_jobs').length, 2);
      assert.equal(session.listeners.size, 0);
      assert.deepEqual(session.bridgeLog.filter((kind) => kind === 'listen' || kind === 'unlisten'), ['listen', 'unlisten']);
      assert.equal(await submit(page).textContent(), 'Search SEEK');
      assert.equal(await runStatus(page).count(), 0);
      assert.equal(await page.locator('main > section[inert]').count(), 0);
    });
  });

  it('shows what a search found instead of cards, and collects nothing', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      const cases = [
        ['Nothing', 'emptyResults', 'No jobs matched this search.', false],
        ['Layout', 'selectorMismatch', 'QOB could not recognize the search result layout. It may need an update.', true],
        ['Challenge', 'accessChallenge', 'SEEK presented an access challenge. QOB stopped without attempting to bypass it.', true],
      ];
      for (const [keyword, kind, text, alert] of cases) {
        await query(page, { keyword });
        await submit(page).click();
        const shown = page.getByText(text, { exact: true });
        await shown.waitFor({ timeout: 30_000 });
        assert.equal(await shown.getAttribute('role'), alert ? 'alert' : null, kind);
        await page.getByRole('button', { name: 'View details' }).click();
        await page.getByText(`Search outcome: ${kind}`, { exact: true }).waitFor();
        await until(async () => (await submit(page).textContent()) === 'Search SEEK', 'the run ended');
        assert.equal(await textOf(progress(page)), '', kind);
      }
      assert.equal(session.sent('collect_seek_jobs').length, 0);
      assert.ok(!session.bridgeLog.includes('listen'), 'nothing to listen to without cards');
    });
  });

  it('checks the form before sending and shows a native field message under its field, without a category', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      // Automatic review is on at first and cannot run without a Profile.
      await page.getByText('Credits Remaining: 100').waitFor();
      assert.ok(await submit(page).isDisabled());
      assert.equal(await submit(page).getAttribute('title'), NOT_READY);
      assert.equal(await submit(page).evaluate((button) => document.getElementById(button.getAttribute('aria-describedby')).textContent),
        NOT_READY);
      // The reason is shown on the page, not only to a screen reader (the disabled
      // button cannot be reached by Tab to show its tooltip).
      const reason = await page.locator(`#${await submit(page).getAttribute('aria-describedby')}`).boundingBox();
      assert.ok(reason.width > 100 && reason.height > 10, `the reason is drawn: ${JSON.stringify(reason)}`);
      await page.getByText('Search summary').click();
      await page.getByText('Auto review Profile: not selected', { exact: true }).waitFor();
      await page.getByText('Saved comparisons are reused.', { exact: true }).waitFor();

      await autoReviewOff(page);
      assert.ok(!(await submit(page).getAttribute('title')), 'no tooltip once automatic review is off');
      await page.getByText('Auto review is off. Jobs will be saved without scanning.', { exact: true }).waitFor();
      await query(page, { keyword: ' \t', limit: '0' });
      await page.getByText('Inspect up to 20 listings and save complete job descriptions locally.', { exact: true }).waitFor();
      await submit(page).click();
      assert.equal(await fieldError(page, 'keyword').textContent(), 'Enter a keyword.');
      assert.equal(await fieldError(page, 'limit').textContent(), 'Enter a whole number from 1 to 50.');
      assert.equal(await page.getByLabel('Keyword').getAttribute('aria-invalid'), 'true');
      assert.equal(await page.getByLabel('Listing limit').getAttribute('aria-describedby'), 'search-limit-error');

      await page.getByLabel('Listing limit').fill('7');
      await page.getByText('Inspect up to 7 listings and save complete job descriptions locally.', { exact: true }).waitFor();
      await page.getByRole('radio', { name: 'URL mode' }).check();
      await page.getByLabel('SEEK search URL').fill('  ');
      await submit(page).click();
      assert.equal(await fieldError(page, 'url').textContent(), 'Enter a SEEK search URL.');
      assert.equal(await fieldError(page, 'limit').count(), 0, 'the errors are replaced at each press');
      assert.equal(session.sent('live_seek_search').length + session.sent('live_seek_query').length, 0);

      // The native side refuses a URL off the job board; Enter in the field sends it.
      await page.getByLabel('SEEK search URL').fill('https://example.com/jobs/in-All-Melbourne-VIC');
      await page.getByLabel('SEEK search URL').press('Enter');
      await failure(page).waitFor();
      const [answer] = session.answersOf('live_seek_search');
      assert.ok(answer.err.startsWith('url: '), answer.err);
      assert.deepEqual(session.sent('live_seek_search')[0].args, { url: 'https://example.com/jobs/in-All-Melbourne-VIC', limit: 7 });
      assert.equal(await failure(page).textContent(), answer.err.slice('url: '.length));
      assert.equal(await fieldError(page, 'url').textContent(), answer.err.slice('url: '.length));
      assert.equal(await page.getByText('Collection diagnostics').count(), 0);
      await until(() => session.sent('browser_readiness').length === 1, 'the readiness check after the failure');
      // A failed search ends without a final progress text; the next press clears the errors.
      assert.equal(await textOf(progress(page)), '');
      await page.getByRole('radio', { name: 'Query mode' }).check();
      await query(page, { keyword: 'Nothing', limit: '7' });
      await submit(page).click();
      await page.getByText('No jobs matched this search.', { exact: true }).waitFor({ timeout: 30_000 });
      assert.equal(await failure(page).count(), 0);
      assert.equal(await fieldError(page, 'url').count(), 0);
    });
  });

  it('stops during the search: the cards it returns are not collected', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      await query(page, { keyword: 'Data Analyst' });
      const release = session.hold('live_seek_query');
      await submit(page).click();
      await stopButton(page).click();
      await until(async () => (await stopButton(page).textContent()) === 'Stopping…', '"Stopping…"');
      assert.ok(await stopButton(page).isDisabled());
      assert.equal(await runStatus(page).textContent(),
        'Stopping… Waiting for the current request to finish. Completed JDs and Reviews remain saved.');
      await until(() => session.sent('cancel_collection').length === 1, 'the cancel');
      release();
      await finished(page, 'Collection stopped. Completed JDs remain saved.');
      assert.equal(session.answersOf('live_seek_query')[0].ok.outcome.kind, 'searchCards');
      assert.equal(session.sent('collect_seek_jobs').length, 0);
      assert.equal(session.listeners.size, 0);
      assert.equal(await stopButton(page).count(), 0);
    });
  });

  it('gives the focus back to "Search SEEK" when a run sent from the keyboard ends by itself or is stopped', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      const cases = [
        // [what, keyword, stopped during the search]
        ['a search that ends by itself', 'Nothing', false],
        ['a stopped search', 'Data Analyst', true],
      ];
      for (const [what, keyword, stopped] of cases) {
        await query(page, { keyword });
        const runs = session.sent('live_seek_query').length;
        const release = stopped ? session.hold('live_seek_query') : () => {};
        // Enter in a field sends the form, which the run disables.
        await page.getByLabel('Keyword').press('Enter');
        if (stopped) {
          await stopButton(page).press('Enter');
          await until(async () => (await stopButton(page).textContent()) === 'Stopping…', '"Stopping…"');
          release();
        }
        // The search runs the browser helper, which starts slowly on a busy machine.
        await until(() => session.quiet() && session.sent('live_seek_query').length === runs + 1, `${what}: the run`, 60_000);
        await focusComesTo(submit(page), what, { keyboard: true });
        assert.equal(await submit(page).textContent(), 'Search SEEK', what);
      }
    });
  });

  it('stops during the collection, keeps what was saved, and the next search runs', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      await query(page, { keyword: 'Slow Analyst' });
      await submit(page).click();
      await until(async () => /^Processed 1 of 3 listings\. 1 JDs available locally\.$/.test(await textOf(progress(page))),
        'the first listing', 60_000);
      await stopButton(page).click();
      await finished(page, 'Collection stopped. Completed JDs remain saved.');
      const [outcomes] = session.answersOf('collect_seek_jobs').map((answer) => answer.ok);
      assert.ok(outcomes.length < 3, `${outcomes.length} listings read after the stop`);
      assert.equal(session.listeners.size, 0);

      await query(page, { keyword: 'Nothing' });
      await submit(page).click();
      await page.getByText('No jobs matched this search.', { exact: true }).waitFor({ timeout: 30_000 });
      assert.equal(await textOf(progress(page)), '', 'a new search clears the progress');
    });
  });

  it('a run that holds the collection slot: the native text, no category, and the page stays usable', async () => {
    await withPage(browser, onBoard(), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      // Another run holds the slot while the board is slow to answer.
      const other = session.dispatch('collect_seek_jobs', { urls: [jobUrl(81260099)] });
      await until(() => board.requests.some((request) => request.path === '/job/81260099'), 'the other run', 30_000);
      await query(page, { keyword: 'Data Analyst' });
      await submit(page).click();
      await failure(page).waitFor();
      assert.equal(await failure(page).textContent(), 'QOB is already collecting jobs. Wait for the current run to finish.');
      assert.equal(await page.getByText('Collection diagnostics').count(), 0);
      await page.getByRole('button', { name: 'View details' }).click();
      await page.getByText('No browser page details were captured for this error.').waitFor();
      assert.equal(await submit(page).textContent(), 'Search SEEK');
      assert.ok(await submit(page).isEnabled());
      assert.equal(session.listeners.size, 0);
      assert.ok('ok' in (await other));
    });
  });

  it('a data folder that cannot be used: the collection\'s text with its category and the tool versions', async () => {
    // A file where the data folder belongs: the search needs none, the collection fails.
    const prepare = (home) => writeFileSync(join(home, 'data', 'com.qob.didaviz'), 'not a folder');
    await withPage(browser, onBoard({ prepare }), async (session) => {
      const { page } = session;
      await autoReviewOff(page);
      await query(page, { keyword: 'Data Analyst', limit: '1' });
      const release = session.hold('browser_readiness');
      await submit(page).click();
      await failure(page).waitFor({ timeout: 30_000 });
      const [answer] = session.answersOf('collect_seek_jobs');
      assert.equal(await failure(page).textContent(), answer.err);
      assert.equal(await textOf(progress(page)), 'Collection stopped. Completed JDs remain saved.');
      await page.getByText('Collection diagnostics').click();
      const block = page.locator('details', { hasText: 'Collection diagnostics' });
      assert.deepEqual(await block.locator('p').allTextContents(), [
        'QOB could not save this candidate locally. Check local storage and retry.',
        'Helper protocol: 1. Navigation timeout: 15 seconds. Helper timeout: 30 seconds.',
        'Node.js: Unavailable. Chromium: Unavailable. Browser dependency: Unavailable.',
      ]);
      release();
      await until(() => session.answered('browser_readiness') === 1, 'the readiness answer');
      const { node, helper, chromium } = session.answersOf('browser_readiness')[0].ok;
      const versions = `Node.js: ${node.version}. Chromium: ${chromium.version ?? chromium.status}. Browser dependency: ${helper.version}.`;
      await block.getByText(versions, { exact: true }).waitFor();
      // The page stays usable.
      await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Refresh storage usage' }).waitFor();
    });
  });

  it('chooses the work type from the keyboard, finds it by typing, and sends it with the search', async () => {
    await withPage(browser, onBoard({ load: false }), async (session) => {
      const { page } = session;
      await installStoppedClock(page);
      await session.load();
      await autoReviewOff(page);
      await query(page, { keyword: 'Nothing', limit: '5' });
      const menu = page.getByRole('button', { name: /^Work type: / });
      const list = page.getByRole('listbox');
      const active = () => list.evaluate((box) => document.getElementById(box.getAttribute('aria-activedescendant')).textContent);

      await menu.focus();
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), 'Full time');
      await page.keyboard.press('Escape');
      await list.waitFor({ state: 'detached' });
      assert.ok(await menu.evaluate((button) => button === document.activeElement), 'Escape gives the focus back');

      await page.keyboard.press('Enter');
      await page.keyboard.type('pa');
      assert.equal(await active(), 'Part time / Casual');
      await page.keyboard.type('f'); // "paf" starts no option
      assert.equal(await active(), 'Part time / Casual');
      await page.clock.runFor(701);
      await page.keyboard.type('f'); // a new search
      assert.equal(await active(), 'Full time');
      await page.keyboard.press('End');
      await page.keyboard.press(' ');
      await list.waitFor({ state: 'detached' });
      assert.equal(await menu.textContent(), 'Part time / Casual');

      await submit(page).click();
      await page.getByText('No jobs matched this search.', { exact: true }).waitFor({ timeout: 30_000 });
      assert.deepEqual(session.sent('live_seek_query')[0].args, { keyword: 'Nothing', workType: 'partTimeCasual', location: '', limit: 5 });
      assert.ok(board.requests.some((request) => request.host === 'au.seek.com' && request.query === '?keywords=Nothing&worktype=245%2C243'));
    });
  });
});
