// The results panel's consent notice and credits area in Chromium, against the real
// commands and the local scan service: AI-transfer consent, the balance and its
// failures, whether automatic review is ready, and the credit history with paging.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { SERVICE_CREDENTIAL, focusComesTo, launchBrowser, startScanService, startTogether, until, withPage } from './support/harness.mjs';
import { accessibleDescription, assertAccessible } from './support/accessibility.mjs';

const CONSENT_NOTICE =
  'When you request a Job Scan, your selected CV, supplemental information and the complete job description are ' +
  'sent to QOB API Server and OpenAI for analysis. Saved Profiles and Reviews remain on this Mac.';

const NOT_READY =
  'Auto review is not ready. Select a Profile and complete auto review setup, or turn off automatic review to ' +
  'search without scanning.';

let browser;
let service;
before(async () => {
  [browser, service] = await startTogether(launchBrowser, startScanService);
});
after(async () => {
  await browser?.close();
  await service?.stop();
});
beforeEach(() => service.reset());

const submit = (page) => page.locator('form button[type="submit"]');
const balanceText = (page) => page.locator('[data-balance]');
const credits = (page) => page.getByRole('region', { name: 'Credits' });
const notice = (page) => page.getByText(CONSENT_NOTICE, { exact: true });

// A selected Profile, saved through the real commands before the page loads.
const withProfile = async (session) => {
  const saved = await session.dispatch('save_job_scan_profile', {
    id: null,
    input: { name: 'Analyst', cv: 'Ten years of SQL and reporting.', supplemental: '', language: 'en' },
  });
  await session.dispatch('select_job_scan_profile', { id: saved.ok.id });
};

// One operation at the service, as the program would send it, so that the credit
// history has something to list.
async function scanAtService(jd) {
  const response = await fetch(new URL('v1/scans', service.url), {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${SERVICE_CREDENTIAL}`,
      'Idempotency-Key': randomUUID(),
      'Content-Type': 'application/json',
    },
    body: JSON.stringify({ cv: 'SQL reporting for ten years.', supplemental: '', jd, language: 'en' }),
  });
  assert.equal(response.status, 200, await response.text());
}

describe('automatic review readiness and consent', () => {
  it('asks for consent while automatic review is on, and is ready with a Profile, consent and credits', async () => {
    await withPage(browser, { service, beforeLoad: withProfile }, async (session) => {
      const { page } = session;
      await page.getByRole('button', { name: /Current Profile Analyst/ }).waitFor();
      await notice(page).waitFor();
      await balanceText(page).getByText('Credits Remaining: 100').waitFor();
      assert.ok(await submit(page).isDisabled(), 'no consent yet');

      // Off, the notice goes and the search is allowed; on again, it is back.
      const toggle = page.getByRole('switch', { name: 'Scan automatically after searching' });
      await toggle.uncheck();
      assert.equal(await notice(page).count(), 0);
      assert.ok(await submit(page).isEnabled());
      await toggle.check();
      await notice(page).waitFor();

      await page.getByRole('button', { name: 'Allow AI data transfer' }).click();
      await notice(page).waitFor({ state: 'detached' });
      assert.equal(session.answersOf('give_ai_transfer_consent')[0].ok, null);
      await until(() => submit(page).isEnabled(), 'automatic review ready');
      assert.equal(await submit(page).getAttribute('aria-describedby'), null);

      // No credits left: not ready until the balance says otherwise.
      await service.balance(0);
      await page.getByRole('button', { name: 'Refresh balance' }).click();
      await balanceText(page).getByText('Credits Remaining: 0', { exact: true }).waitFor();
      assert.ok(await submit(page).isDisabled());
      await service.balance(3);
      await page.getByRole('button', { name: 'Refresh balance' }).click();
      await balanceText(page).getByText('Credits Remaining: 3', { exact: true }).waitFor();
      await until(() => submit(page).isEnabled(), 'ready again');
    });
  });

  it('says in words why automatic review is not ready only for a reason the person can act on, never while the balance is read', async () => {
    const consented = async (session) => {
      await withProfile(session);
      await session.dispatch('give_ai_transfer_consent', {});
    };
    const reason = (page) => page.locator('#search-not-ready');
    const cases = [
      // [what, set-up, balance, the balance cannot be read, the reason shown]
      ['no consent', withProfile, 100, false, true],
      ['no credits', consented, 0, false, true],
      ['a balance that cannot be read', consented, 100, true, true],
      ['ready', consented, 100, false, false],
    ];
    for (const [what, beforeLoad, balance, unreadable, shown] of cases) {
      await service.reset();
      await service.balance(balance);
      if (unreadable) {
        await service.faults({ method: 'GET', path: 'v1/quota', times: 'always', status: 503, body: { code: 'busy', retryable: true } });
      }
      await withPage(browser, { service, beforeLoad, load: false }, async (session) => {
        const { page } = session;
        // While the first balance request runs, automatic review is not ready, but
        // only the tooltip and the description say so.
        const first = session.hold('job_scan_quota');
        await session.load();
        await page.getByRole('button', { name: /Current Profile Analyst/ }).waitFor();
        await until(() => session.answered('ai_transfer_consent') === 1, 'the consent');
        assert.ok(await submit(page).isDisabled(), what);
        assert.equal(await submit(page).getAttribute('title'), NOT_READY, what);
        assert.equal(await accessibleDescription(page, 'form button[type="submit"]'), NOT_READY, what);
        assert.equal(await reason(page).isVisible(), false, `${what}: while the balance is read`);
        first();
        await until(() => session.quiet(), 'the start requests answered');
        assert.equal(await reason(page).isVisible(), shown, what);
        assert.equal(await submit(page).isDisabled(), shown, what);

        // "Refresh balance" reads it again: the same while it runs.
        const again = session.hold('job_scan_quota');
        await page.getByRole('button', { name: 'Refresh balance' }).click();
        await until(() => session.sent('job_scan_quota').length === 2, 'the balance asked again');
        assert.equal(await reason(page).isVisible(), false, `${what}: while the balance is read again`);
        again();
        await until(() => session.quiet(), 'the refresh answered');
        assert.equal(await reason(page).isVisible(), shown, `${what}: after the refresh`);
        assert.equal(await accessibleDescription(page, 'form button[type="submit"]'), shown ? NOT_READY : '', what);
      });
    }
  });

  it('gives the focus, from the keyboard, to the next control of the form once the notice goes, and leaves it on the button when refused', async () => {
    // A database file that is not one: the consent cannot be saved.
    const breakStore = (session) =>
      writeFileSync(join(session.dataDir, 'qob.sqlite3'), 'not a database, only text that is long enough to read');
    const cases = [
      // [what, done to the store first, where the focus is once the answer came]
      ['consent saved', () => {}, (page) => credits(page).getByRole('button', { name: 'View usage' })],
      ['consent refused', breakStore, (page) => page.getByRole('button', { name: 'Allow AI data transfer' })],
    ];
    for (const [what, prepareStore, target] of cases) {
      await withPage(browser, { service }, async (session) => {
        const { page } = session;
        await notice(page).waitFor();
        await until(() => session.quiet(), `${what}: the start requests answered`);
        prepareStore(session);
        await page.getByRole('button', { name: 'Allow AI data transfer' }).press('Enter');
        await until(() => session.answered('give_ai_transfer_consent') === 1, `${what}: the answer`);
        await focusComesTo(target(page), what, { keyboard: true });
      });
    }
  });

  it('says so when consent cannot be saved', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await notice(page).waitFor();
      // Only once the start requests are answered: one still reading the store would
      // fail on the broken file and show its own failure instead.
      await until(() => session.quiet(), 'the start requests answered');
      // A database file that is not one.
      writeFileSync(join(session.dataDir, 'qob.sqlite3'), 'not a database, only text that is long enough to read');
      await page.getByRole('button', { name: 'Allow AI data transfer' }).click();
      await page.getByRole('alert').filter({ hasText: 'Could not save AI transfer consent.' }).waitFor();
      assert.ok('err' in session.answersOf('give_ai_transfer_consent')[0]);
      await notice(page).waitFor();
    });
  });
});

describe('credit balance', () => {
  it('shows a balance that could not be read, and reads it again on "Refresh balance"', async () => {
    await service.faults({ method: 'GET', path: 'v1/quota', times: 1, status: 503, body: { code: 'busy', retryable: true } });
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      const error = credits(page).getByRole('alert');
      await error.waitFor();
      assert.equal(await error.textContent(), 'Could not load your Credit balance. Retry Refresh balance.');
      assert.equal(await balanceText(page).textContent(), 'Credit balance unavailable');
      assert.equal(session.answersOf('job_scan_quota')[0].err, 'Job Scan quota unavailable: busy');
      // The rest of the page goes on.
      await page.getByRole('img', { name: 'API server connected' }).waitFor();

      const release = session.hold('job_scan_quota');
      await page.getByRole('button', { name: 'Refresh balance' }).click();
      await error.waitFor({ state: 'detached' });
      release();
      await balanceText(page).getByText('Credits Remaining: 100', { exact: true }).waitFor();
    });
  });
});

describe('credit usage', () => {
  const rows = (page) => page.getByRole('region', { name: 'Credit usage' }).locator('tbody tr');
  const operations = async (page) => rows(page).evaluateAll((trs) => trs.map((tr) => tr.children[1].textContent));

  it('loads the newest page, appends older pages below it, and closes', async () => {
    await service.config({ usagePageSize: 2 });
    for (const jd of ['Report on SQL.', 'Own the dashboards.', 'Mentor analysts.', 'Model data.', 'Write SQL.']) {
      await scanAtService(jd);
    }
    // 95 left; five more come as a bonus.
    await service.balance(100);
    const items = (await service.ledger()).usage;
    assert.equal(items.length, 5);
    const newestFirst = items.map((item) => item.operationKey).reverse();
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await balanceText(page).getByText('Credits Remaining: 100').waitFor();
      const release = session.hold('job_scan_usage');
      await page.getByRole('button', { name: 'View usage' }).click();
      const section = page.getByRole('region', { name: 'Credit usage' });
      await section.getByRole('heading', { name: 'Credit usage' }).waitFor();
      await section.getByRole('status').filter({ hasText: 'Loading usage…' }).waitFor();
      assert.ok(await page.getByRole('button', { name: 'View usage' }).isDisabled());
      release();

      await until(async () => (await rows(page).count()) === 2, 'the first page');
      assert.deepEqual(await operations(page), newestFirst.slice(0, 2));
      await assertAccessible(page, 'the usage table');
      assert.equal(await section.locator('caption').textContent(), 'Usage in the past 30 days');
      assert.deepEqual(await section.locator('thead th').allTextContents(), ['Time', 'Operation', 'Status', 'Consumed', 'Grant', 'Reason']);
      const [first] = items.slice(-1);
      const time = await page.evaluate((text) => new Date(text).toLocaleString(), first.createdAt);
      assert.deepEqual(await rows(page).first().locator('td').allTextContents(), [time, first.operationKey, 'complete', '1 credits', 'purchased', '—']);
      assert.equal(await section.locator('[data-usage-balance]').textContent(), 'Available: 100 · Reserved: 0 · Purchased: 100 · Bonus: 5');
      assert.deepEqual(session.sent('job_scan_usage').map((command) => command.args), [{ credential: SERVICE_CREDENTIAL, cursor: null }]);

      // Older pages go below, until there is none.
      await section.getByRole('button', { name: 'Load older usage' }).click();
      await until(async () => (await rows(page).count()) === 4, 'the second page');
      await section.getByRole('button', { name: 'Load older usage' }).click();
      await until(async () => (await rows(page).count()) === 5, 'the last page');
      assert.deepEqual(await operations(page), newestFirst);
      assert.equal(await section.getByRole('button', { name: 'Load older usage' }).count(), 0);
      const cursors = session.sent('job_scan_usage').map((command) => command.args.cursor);
      assert.ok(cursors.slice(1).every((cursor) => typeof cursor === 'string'), JSON.stringify(cursors));

      // Closed and opened again: the newest page alone.
      await section.getByRole('button', { name: 'Close usage' }).click();
      await section.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'View usage' }).click();
      await until(async () => (await rows(page).count()) === 2, 'the newest page again');
    });
  });

  it('shows a page that could not be loaded, and "Retry usage" asks for that page again', async () => {
    await service.config({ usagePageSize: 1 });
    await scanAtService('Report on SQL.');
    await scanAtService('Own the dashboards.');
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      const section = page.getByRole('region', { name: 'Credit usage' });
      await page.getByRole('button', { name: 'View usage' }).click();
      await until(async () => (await rows(page).count()) === 1, 'the first page');
      await service.faults({ method: 'GET', path: 'v1/usage', times: 1, status: 503, body: { code: 'busy', retryable: true } });
      await section.getByRole('button', { name: 'Load older usage' }).click();
      const error = section.getByRole('alert');
      await error.waitFor();
      assert.equal(await error.textContent(), 'Could not load usage. Retry usage.');
      assert.equal(await rows(page).count(), 1, 'the shown page stays');
      await section.getByRole('button', { name: 'Retry usage' }).click();
      await until(async () => (await rows(page).count()) === 2, 'the older page');
      assert.equal(await error.count(), 0);
      const [, failed, retried] = session.sent('job_scan_usage').map((command) => command.args.cursor);
      assert.equal(retried, failed);
    });
  });

  it('gives the focus back, from the keyboard, to "View usage" once the usage closes and to "Recover pending results" once it has run', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      const area = credits(page);
      await area.getByRole('button', { name: 'View usage' }).press('Enter');
      await area.getByText('No Credit usage in the past 30 days.', { exact: true }).waitFor();
      await area.getByRole('button', { name: 'Close usage' }).press('Enter');
      await focusComesTo(area.getByRole('button', { name: 'View usage' }), 'the usage closed', { keyboard: true });

      // Held, so the button is disabled and has dropped the focus before the end.
      const recover = area.getByRole('button', { name: 'Recover pending results' });
      const release = session.hold('recover_pending_job_scans');
      await recover.press('Enter');
      await area.getByRole('status').filter({ hasText: 'Recovering pending results…' }).waitFor();
      release();
      await focusComesTo(recover, 'the recovery', { keyboard: true });
    });
  });

  it('gives the focus, from the keyboard, to the first row a page adds, to the heading for a first page, and to "Retry usage" after a failure', async () => {
    await service.config({ usagePageSize: 1 });
    for (const jd of ['Report on SQL.', 'Own the dashboards.', 'Mentor analysts.']) await scanAtService(jd);
    const failOnce = () => service.faults({ method: 'GET', path: 'v1/usage', times: 1, status: 503, body: { code: 'busy', retryable: true } });
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      const section = page.getByRole('region', { name: 'Credit usage' });
      const retry = section.getByRole('button', { name: 'Retry usage' });
      const heading = section.getByRole('heading', { name: 'Credit usage' });
      const cases = [
        // [what, the button pressed, the page fails, where the focus goes]
        ['a first page that failed', credits(page).getByRole('button', { name: 'View usage' }), true, retry],
        ['a first page retried', retry, false, heading],
        ['an older page that failed', section.getByRole('button', { name: 'Load older usage' }), true, retry],
        ['an older page retried', retry, false, rows(page).nth(1)],
        ['the last older page', section.getByRole('button', { name: 'Load older usage' }), false, rows(page).nth(2)],
        ['the first page again', credits(page).getByRole('button', { name: 'View usage' }), false, heading],
      ];
      for (const [what, pressed, fails, target] of cases) {
        if (fails) await failOnce();
        const loads = session.answered('job_scan_usage');
        // Held, so the button is disabled or gone and has dropped the focus before the end.
        const release = session.hold('job_scan_usage');
        await pressed.press('Enter');
        await section.getByRole('status').filter({ hasText: 'Loading usage…' }).waitFor();
        release();
        await until(() => session.answered('job_scan_usage') === loads + 1, `${what}: the answer`);
        await focusComesTo(target, what, { keyboard: true });
      }
      assert.equal(await rows(page).count(), 1, 'the newest page alone');
      assert.equal(await section.getByRole('button', { name: 'Load older usage' }).count(), 1);
    });
  });

  it('says when there is no usage', async () => {
    await withPage(browser, { service }, async ({ page }) => {
      await page.getByRole('button', { name: 'View usage' }).click();
      await page.getByText('No Credit usage in the past 30 days.', { exact: true }).waitFor();
      await page.getByText('Available: 100 · Reserved: 0 · Purchased: 100 · Bonus: 0', { exact: true }).waitFor();
    });
  });
});
