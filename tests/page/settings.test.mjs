// "Settings" in Chromium against the real storage commands.
import assert from 'node:assert/strict';
import { closeSync, openSync, ftruncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { focusAndPlace, focusComesTo, framesDrawn, launchBrowser, startScanService, startTogether, until, withPage } from './support/harness.mjs';
import { assertAccessible } from './support/accessibility.mjs';

let browser;
let service;
before(async () => {
  [browser, service] = await startTogether(launchBrowser, startScanService);
});
after(async () => {
  await browser?.close();
  await service?.stop();
});

const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name }).click();
const size = (page) => page.locator('[data-storage-size]');
// The results panel reads its Reviews and the balance once at start and again at
// each new results revision.
const panelLoads = (session) => [session.sent('saved_job_reviews').length, session.sent('job_scan_quota').length];
const focused = (locator) => locator.evaluate((element) => element === document.activeElement);
// A file of `bytes` in the data folder, without writing them (sparse).
const sparseFile = (session, name, bytes) => {
  const file = openSync(join(session.dataDir, name), 'w');
  ftruncateSync(file, bytes);
  closeSync(file);
};
const lastUsage = (session) => session.answersOf('local_storage_usage').at(-1).ok;

describe('local storage', () => {
  it('is measured each time the view becomes current and on refresh; a superseded answer is dropped', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await page.getByRole('img', { name: 'API server connected' }).waitFor();
      assert.equal(session.sent('local_storage_usage').length, 0, 'not measured at start');
      await nav(page, 'Settings');
      await size(page).waitFor();
      const { bytes } = lastUsage(session);
      assert.ok(bytes >= 1_000 && bytes < 1_000_000, String(bytes));
      assert.equal(await size(page).textContent(), `${(bytes / 1_000).toFixed(2)} KB`);
      await assertAccessible(page, 'Settings');

      await nav(page, 'Job search');
      await nav(page, 'Settings');
      await until(() => session.answered('local_storage_usage') === 2, 'the second measurement');

      // While it runs: the status, and both buttons disabled.
      const release = session.hold('local_storage_usage');
      await page.getByRole('button', { name: 'Refresh storage usage' }).click();
      await page.getByRole('status').filter({ hasText: 'Updating local storage…' }).waitFor();
      assert.ok(await page.getByRole('button', { name: 'Refresh storage usage' }).isDisabled());
      assert.ok(await page.getByRole('button', { name: 'Clear scan results' }).isDisabled());
      // Meanwhile the folder grows and the view is shown anew: the newer answer wins.
      sparseFile(session, 'grown.bin', 2_000_000);
      await nav(page, 'Job search');
      await nav(page, 'Settings');
      await until(async () => /^2\.\d\d MB$/.test(await size(page).textContent()), 'the newer size');
      release();
      await until(() => session.answered('local_storage_usage') === 4, 'the held answer');
      assert.ok(lastUsage(session).bytes < 1_000_000, 'the held answer was measured before the folder grew');
      assert.match(await size(page).textContent(), /^2\.\d\d MB$/);
      assert.equal(await page.getByRole('status').count(), 0);
    });
  });

  it('warns above 1 GB', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await page.getByRole('img', { name: 'API server connected' }).waitFor();
      sparseFile(session, 'large.bin', 1_000_000_000);
      await nav(page, 'Settings');
      await until(async () => (await size(page).textContent().catch(() => '')) === '1.00 GB', '1.00 GB');
      await page.getByText('QOB data exceeds 1 GB. Consider clearing unneeded results; scanning remains available.').waitFor();
    });
  });
});

describe('clearing scan results', () => {
  const QUESTION =
    'Remove unprotected Reviews and their settled local operations? JDs, current Profiles, Favorite/Shortlist results ' +
    'and unresolved operations stay saved. This does not refund Job Scans.';

  it('asks first; Escape and "Cancel cleanup" give the focus back; a confirmed clean-up reports and moves the results', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await nav(page, 'Settings');
      await size(page).waitFor();
      const clear = page.getByRole('button', { name: 'Clear scan results' });
      for (const close of ['Escape', 'Cancel cleanup']) {
        await clear.click();
        const question = page.getByRole('alertdialog');
        assert.equal(await question.locator('p').textContent(), QUESTION);
        assert.ok(await focused(question.getByRole('button', { name: 'Cancel cleanup' })));
        if (close === 'Escape') await page.keyboard.press('Escape');
        else await question.getByRole('button', { name: 'Cancel cleanup' }).click();
        await question.waitFor({ state: 'detached' });
        assert.ok(await focused(clear), `focus back after ${close}`);
      }
      assert.equal(session.sent('cleanup_local_reviews').length, 0);
      assert.deepEqual(panelLoads(session), [1, 1]);

      await clear.click();
      await page.getByRole('button', { name: 'Confirm cleanup' }).click();
      await page.getByRole('status').filter({ hasText: 'Removed 0 Reviews. Disk usage has been measured again.' }).waitFor();
      assert.deepEqual(session.sent('cleanup_local_reviews').map((command) => command.args), [{ reviewId: null }]);
      const { usage } = session.answersOf('cleanup_local_reviews')[0].ok;
      assert.equal(await size(page).textContent(), `${(usage.bytes / 1_000).toFixed(2)} KB`);
      await until(() => panelLoads(session).every((count) => count === 2), 'the results panel reloaded');
    });
  });

  it('gives the focus back to "Clear scan results" once a clean-up from the keyboard ends, unless the person clicked elsewhere meanwhile', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await nav(page, 'Settings');
      await size(page).waitFor();
      const clear = page.getByRole('button', { name: 'Clear scan results' });
      const read = page.getByRole('heading', { name: 'QOB local storage usage' });
      const cases = [
        // [what, a click while the clean-up runs, or null]
        ['nothing done meanwhile', null],
        // Plain text outside every control: the focus goes to the page's body.
        ['a click on the sidebar\'s heading', page.getByRole('heading', { name: 'Workspace' })],
      ];
      for (const [what, clicked] of cases) {
        const cleanups = session.answered('cleanup_local_reviews');
        const release = session.hold('cleanup_local_reviews');
        await clear.press('Enter');
        await page.getByRole('button', { name: 'Confirm cleanup' }).press('Enter');
        await page.getByRole('status').filter({ hasText: 'Updating local storage…' }).waitFor();
        if (clicked !== null) await clicked.click();
        const left = await focusAndPlace(read);
        release();
        await until(() => session.answered('cleanup_local_reviews') === cleanups + 1, `${what}: the clean-up`);
        await page.getByRole('status').filter({ hasText: 'Updating local storage…' }).waitFor({ state: 'detached' });
        if (clicked === null) {
          await focusComesTo(clear, what, { keyboard: true });
        } else {
          assert.equal(left.focus, 'body', `${what}: the click left the focus on the body`);
          await framesDrawn(page);
          assert.deepEqual(await focusAndPlace(read), left, `${what}: the focus and the page stay`);
        }
      }
    });
  });

  it('shows the native failure, and the results still reload', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await nav(page, 'Settings');
      await size(page).waitFor();
      await until(() => session.quiet(), 'the start requests answered');
      // A database file that is not one: the clean-up cannot open the store.
      writeFileSync(join(session.dataDir, 'qob.sqlite3'), 'not a database, only text that is long enough to read');
      await page.getByRole('button', { name: 'Clear scan results' }).click();
      await page.getByRole('button', { name: 'Confirm cleanup' }).click();
      const alert = page.getByRole('alert');
      await alert.waitFor();
      const [answer] = session.answersOf('cleanup_local_reviews');
      assert.ok('err' in answer, JSON.stringify(answer));
      assert.equal(await alert.textContent(), answer.err);
      await until(() => panelLoads(session).every((count) => count === 2), 'the results panel reloaded');
      // The next action clears the message.
      await page.getByRole('button', { name: 'Refresh storage usage' }).click();
      await until(async () => (await page.getByRole('alert').count()) === 0, 'the message cleared');
    });
  });
});
