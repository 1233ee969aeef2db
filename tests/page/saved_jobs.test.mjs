// Saved jobs in Chromium against the real commands. The jobs are collected the way
// the program collects them: `collect_seek_jobs` runs the browser helper from the
// built runtime, which reads the pages of a fake job board on loopback.
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeBoard } from '../../browser-helper/test/support/fake-board.mjs';
import {
  DISPATCH,
  LINK_REFUSED,
  copyDataFrom,
  focusComesTo,
  launchBrowser,
  seedDataFolder,
  startScanService,
  startTogether,
  until,
  withPage,
} from './support/harness.mjs';
import { assertAccessible } from './support/accessibility.mjs';
import { hasSqlite, insertJobs } from './support/store.mjs';

const COMPLETE = 'https://www.seek.com.au/job/81234567';
const HOSTILE = 'https://www.seek.com.au/job/81239999';
// Markup in a job's texts, written on the board as text: it must stay text.
const HOSTILE_TITLE = 'Analyst <img src=x onerror="window.__owned=1"> <script>window.__owned=2</script>';
const HOSTILE_DESCRIPTION = 'Duties <img src=x onerror="fetch(\'https://evil.example/\')">\n<script>window.__owned=3</script>';
const escape = (text) => text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
const HOSTILE_PAGE = `<!DOCTYPE html><html><head><title>Hostile</title>
  <link rel="canonical" href="${HOSTILE}"></head><body>
  <h1 data-automation="job-detail-title">${escape(HOSTILE_TITLE)}</h1>
  <span data-automation="advertiser-name">&lt;b&gt;Bold&lt;/b&gt; Pty Ltd</span>
  <div data-automation="jobAdDetails"><p>${escape(HOSTILE_DESCRIPTION).replace('\n', '</p><p>')}</p></div>
</body></html>`;

const runtimeLaidOut = existsSync(join(dirname(DISPATCH), 'qob-node'))
  && existsSync(join(dirname(DISPATCH), 'runtime', 'browser-helper', 'index.mjs'));

let browser;
let service;
// A data folder holding the two jobs, collected once through the real command.
let collected;
before(async () => {
  [browser, service] = await startTogether(launchBrowser, startScanService);
  if (!runtimeLaidOut) return;
  const board = await startFakeBoard({ pages: { '/job/81239999': HOSTILE_PAGE } });
  try {
    collected = await seedDataFolder({
      env: { QOB_HELPER_TEST_RESOLVE: board.resolveSetting },
      commands: [['collect_seek_jobs', { urls: [COMPLETE, HOSTILE] }]],
    });
  } finally {
    await board.close();
  }
  const [answer] = collected.answers;
  assert.ok('ok' in answer, JSON.stringify(answer));
  assert.deepEqual(answer.ok.map((item) => item.outcome.kind), ['saved', 'saved'], JSON.stringify(answer));
});
after(async () => {
  await browser?.close();
  await service?.stop();
  collected?.remove();
});

const withJobs = () => ({ service, prepare: copyDataFrom(collected) });

const openSavedJobs = async (page) => {
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Saved jobs', exact: true }).click();
  await page.getByRole('heading', { name: 'Saved jobs', level: 1 }).waitFor();
};

describe('saved jobs', { skip: !runtimeLaidOut && 'the helper runtime is not laid out beside qob_dispatch' }, () => {
  it('lists the jobs newest first and reads one, giving the focus back to its button on Escape and "Close JD"', async () => {
    await withPage(browser, withJobs(), async ({ page }) => {
      await openSavedJobs(page);
      const cards = page.locator('main li');
      await until(async () => (await cards.count()) === 2, 'two cards');
      assert.deepEqual(await cards.nth(1).locator(':scope > span').allTextContents(), [
        'seek',
        'Senior Data Analyst',
        'Harbour Analytics',
        'Sydney NSW',
      ]);
      assert.equal(await cards.nth(0).locator(':scope > span').nth(3).textContent(), 'Location not provided');
      const reader = page.getByRole('article', { name: 'Job description' });
      await reader.getByText('Select a job to read its full description.').waitFor();

      const opener = cards.nth(1).getByRole('button', { name: 'Open saved job' });
      for (const close of ['Escape', 'Close JD']) {
        await opener.click();
        assert.equal(await opener.getAttribute('aria-pressed'), 'true');
        const title = reader.getByRole('heading', { level: 3 });
        await title.waitFor();
        assert.equal(await title.textContent(), 'Senior Data Analyst · Harbour Analytics · Sydney NSW');
        assert.ok(await title.evaluate((element) => element === document.activeElement), 'the title takes the focus');
        await reader.getByText('Saved locally · Job ID: 81234567').waitFor();
        await reader.getByText('$120,000 – $135,000 per year').waitFor();
        assert.match(await reader.locator('pre').textContent(), /Build and maintain SQL models/);
        if (close === 'Escape') await assertAccessible(page, 'saved jobs with the reader open');

        if (close === 'Escape') await page.keyboard.press('Escape');
        else await reader.getByRole('button', { name: 'Close JD' }).click();
        await reader.getByText('Select a job to read its full description.').waitFor();
        assert.equal(await opener.getAttribute('aria-pressed'), 'false');
        assert.ok(await opener.evaluate((element) => element === document.activeElement), `focus back after ${close}`);
      }
    });
  });

  it('shows markup in a job\'s texts as text: no element, no script, no request', async () => {
    await withPage(browser, withJobs(), async ({ page }) => {
      await openSavedJobs(page);
      const card = page.locator('main li').first();
      await card.getByText(HOSTILE_TITLE, { exact: true }).waitFor();
      await card.getByText('<b>Bold</b> Pty Ltd', { exact: true }).waitFor();
      await card.getByRole('button', { name: 'Open saved job' }).click();
      const reader = page.getByRole('article', { name: 'Job description' });
      await reader.getByRole('heading', { level: 3, name: `${HOSTILE_TITLE} · <b>Bold</b> Pty Ltd` }).waitFor();
      assert.equal(await reader.locator('pre').textContent(), HOSTILE_DESCRIPTION.replace('\n', '\n\n'));
      const made = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        scripts: document.querySelectorAll('script').length,
        bold: document.querySelectorAll('main b').length,
        owned: window.__owned ?? null,
      }));
      assert.deepEqual(made, { images: 0, scripts: 1, bold: 0, owned: null });
      // The session's own checks then find no request outside the bundle.
    });
  });

  it('opens a job\'s page through the link opener and shows a refusal under the button', async () => {
    await withPage(browser, withJobs(), async (session) => {
      const { page } = session;
      await openSavedJobs(page);
      const card = page.locator('main li').nth(1);
      const link = card.getByRole('button', { name: 'Open SEEK in browser' });
      assert.equal(await link.getAttribute('title'), COMPLETE);

      const release = session.hold('openUrl');
      await link.click();
      await until(async () => (await link.textContent()) === 'Opening…', '"Opening…"');
      assert.ok(await link.isDisabled());
      release();
      await until(async () => (await link.textContent()) === 'SEEK', 'the button back');
      assert.deepEqual(session.opened, [COMPLETE]);
      assert.equal(await card.getByRole('alert').count(), 0);

      session.openUrlAnswer = () => ({ err: LINK_REFUSED });
      const openJob = card.getByRole('button', { name: 'Open saved job' });
      const before = await openJob.boundingBox();
      await link.click();
      const alert = card.getByRole('alert');
      await alert.waitFor();
      // The refusal goes below the buttons and moves none of them.
      assert.deepEqual(await openJob.boundingBox(), before, '"Open saved job" stays where it was');
      assert.ok((await alert.boundingBox()).y >= before.y + before.height, 'the refusal is below the buttons');
      assert.deepEqual(await alert.locator('span').allTextContents(), [
        `Could not open SEEK in your browser. Try again. ${COMPLETE}`,
        `Browser opening error: ${LINK_REFUSED}`,
      ]);
      // The next press clears it.
      session.openUrlAnswer = () => ({ ok: null });
      await link.click();
      await until(async () => (await card.getByRole('alert').count()) === 0, 'the refusal cleared');
      assert.deepEqual(session.opened, [COMPLETE, COMPLETE, COMPLETE]);
    });
  });
});

describe('many saved jobs', { skip: (!runtimeLaidOut || !hasSqlite) && 'no collected jobs or no sqlite3' }, () => {
  it('keeps the pressed card in view when the reader opens beside a long list', async () => {
    const prepare = (home) => {
      copyDataFrom(collected)(home);
      insertJobs(join(home, 'data', 'com.qob.didaviz'), Array.from({ length: 30 }, (_, i) => ({
        externalId: String(81310000 + i),
        title: `Listed Job ${i + 1}`,
        description: `Duties of job ${i + 1}.\n`.repeat(40),
      })));
    };
    await withPage(browser, { service, prepare }, async ({ page }) => {
      await openSavedJobs(page);
      const cards = page.locator('main li');
      await until(async () => (await cards.count()) === 32, 'every card');
      const opener = cards.last().getByRole('button', { name: 'Open saved job' });
      await opener.scrollIntoViewIfNeeded();
      await opener.click();
      const title = page.getByRole('article', { name: 'Job description' }).getByRole('heading', { level: 3 });
      await title.waitFor();
      assert.ok(await title.evaluate((element) => element === document.activeElement), 'the title takes the focus');
      const box = await opener.boundingBox();
      const list = await page.locator('[data-saved-list]').boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 900, `the pressed button is in the window: ${JSON.stringify(box)}`);
      assert.ok(box.y >= list.y && box.y + box.height <= list.y + list.height, 'and inside the list');
      assert.equal(await opener.getAttribute('aria-pressed'), 'true');
    });
  });
});

describe('saved jobs without jobs', () => {
  it('shows the loading state, then that there are none', async () => {
    await withPage(browser, { service, load: false }, async (session) => {
      const { page } = session;
      const release = session.hold('saved_jobs');
      await session.load();
      await openSavedJobs(page);
      await page.getByRole('status').filter({ hasText: 'Opening local database…' }).waitFor();
      release();
      await page.getByText('No saved jobs yet.', { exact: true }).waitFor();
    });
  });

  it('gives the focus, from the keyboard, to where the view that "Saved jobs" and "Back to Settings" show is named', async () => {
    await withPage(browser, { service }, async ({ page }) => {
      await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).press('Enter');
      const cases = [
        // [the button pressed, which hides with its view; what names the view shown]
        ['Saved jobs', page.getByRole('heading', { name: 'Saved jobs', level: 1 })],
        ['Back to Settings', page.getByRole('region', { name: 'Settings', exact: true })],
      ];
      for (const [pressed, named] of cases) {
        await page.getByRole('button', { name: pressed, exact: true }).press('Enter');
        await focusComesTo(named, pressed, { keyboard: true });
      }
    });
  });

  it('gives the focus, from the keyboard, back to "Retry saved jobs" when it fails again, and to the heading once the list loads', async () => {
    // A file where the data folder belongs: the store cannot be opened.
    const prepare = (home) => writeFileSync(join(home, 'data', 'com.qob.didaviz'), 'not a folder');
    await withPage(browser, { service, prepare }, async (session) => {
      const { page } = session;
      await openSavedJobs(page);
      await page.getByRole('alert').waitFor();
      const cases = [
        // [what, the data folder mended first, where the focus goes]
        ['a failed retry', false, page.getByRole('button', { name: 'Retry saved jobs' })],
        ['the list loaded', true, page.getByRole('heading', { name: 'Saved jobs', level: 1 })],
      ];
      for (const [what, mended, target] of cases) {
        if (mended) rmSync(join(session.home, 'data', 'com.qob.didaviz'));
        const loads = session.answered('saved_jobs');
        await page.getByRole('button', { name: 'Retry saved jobs' }).press('Enter');
        await until(() => session.answered('saved_jobs') === loads + 1, `${what}: the list read`);
        await focusComesTo(target, what, { keyboard: true });
      }
      await page.getByText('No saved jobs yet.', { exact: true }).waitFor();
    });
  });

  it('shows the native failure with a retry that loads again', async () => {
    // A file where the data folder belongs: the store cannot be opened.
    const prepare = (home) => writeFileSync(join(home, 'data', 'com.qob.didaviz'), 'not a folder');
    await withPage(browser, { service, prepare }, async (session) => {
      const { page } = session;
      await openSavedJobs(page);
      const alert = page.getByRole('alert');
      await alert.waitFor();
      const failure = await alert.textContent();
      assert.ok(failure.startsWith('QOB '), failure);
      assert.equal(session.sent('saved_jobs').length, 1);

      rmSync(join(session.home, 'data', 'com.qob.didaviz'));
      const release = session.hold('saved_jobs');
      await page.getByRole('button', { name: 'Retry saved jobs' }).click();
      await page.getByRole('status').filter({ hasText: 'Opening local database…' }).waitFor();
      release();
      await page.getByText('No saved jobs yet.', { exact: true }).waitFor();
      assert.equal(session.sent('saved_jobs').length, 2);
    });
  });
});
