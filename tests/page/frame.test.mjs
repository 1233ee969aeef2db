// The frame in Chromium against the real commands: the start of the page, the
// credential, the health light and the views.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { SERVICE_CREDENTIAL, installStoppedClock, launchBrowser, startScanService, startTogether, until, withPage } from './support/harness.mjs';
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

const light = (page) => page.locator('header [role="img"][data-health]');
// What the views ask for as they mount, beside saved_jobs: the health light, the
// Profiles, and the results panel.
const START = ['api_server_health', 'job_scan_profiles', 'pending_job_scans', 'ai_transfer_consent', 'saved_job_reviews',
  'job_scan_quota'];

describe('start of the page', () => {
  it('asks for the credential first, then sends the start requests together and listens to nothing', async () => {
    await withPage(browser, { service, load: false }, async (session) => {
      const { page } = session;
      // Held back, saved_jobs must not hold up the other start requests.
      const release = session.hold('saved_jobs');
      await session.load();
      await until(() => START.every((cmd) => session.sent(cmd).length === 1), 'the other start requests');
      assert.equal(session.answered('saved_jobs'), 0);
      release();

      await light(page).and(page.getByRole('img', { name: 'API server connected', exact: true })).waitFor();
      assert.equal(session.bridgeLog[0], 'credential');
      assert.deepEqual(session.bridgeLog.slice(1, 8).sort(), [...START, 'saved_jobs'].sort());
      assert.equal(session.listeners.size, 0);
      assert.ok(!session.bridgeLog.includes('listen'), 'no event listener outside a run');
      // The settings view measures storage only once it is shown.
      assert.equal(session.sent('local_storage_usage').length, 0);
      // The credential is held, never shown.
      const shown = await page.evaluate(() =>
        [document.body.innerText, ...[...document.querySelectorAll('[title],[aria-label]')].map((e) => e.title + e.ariaLabel)].join('\n'));
      assert.ok(!shown.includes(SERVICE_CREDENTIAL));
    });
  });

  it('shows the brand, the alpha badge and the "To check" card on a first start', async () => {
    await withPage(browser, { service }, async ({ page }) => {
      await page.getByText('QOB', { exact: true }).waitFor();
      await page.getByLabel('Alpha version').filter({ hasText: 'ALPHA' }).waitFor();
      // Names on elements without a role are not read: the badge and the consent
      // notice carry one.
      await page.getByRole('img', { name: 'Alpha version' }).waitFor();
      await page.getByRole('region', { name: 'AI data transfer' }).waitFor();
      const card = page.getByRole('button', { name: /To check \(1\)/ });
      await card.waitFor();
      assert.equal(await card.textContent(), 'To check (1)Add Profile');
      assert.equal(await page.title(), 'QOB Didaviz');
      const colours = await page.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        badge: getComputedStyle(document.querySelector('[aria-label="Alpha version"]')).backgroundColor,
        font: getComputedStyle(document.body).fontFamily,
      }));
      assert.deepEqual(colours, { body: 'rgb(29, 30, 44)', badge: 'rgb(250, 204, 21)', font: '"Geist Variable", sans-serif' });
      await page.evaluate(() => document.fonts.ready);
      assert.ok(await page.evaluate(() => document.fonts.check('16px "Geist Variable"')), 'the embedded font loads');
      // An overlay scroll bar takes up to 12 px at the content area's right edge;
      // no panel's border lies under it.
      const clear = await page.locator('main').evaluate((main) => {
        const edge = main.getBoundingClientRect().left + main.clientLeft + main.clientWidth;
        return [...main.querySelectorAll('.rounded-box')]
          .filter((panel) => panel.getClientRects().length > 0)
          .map((panel) => Math.round(edge - panel.getBoundingClientRect().right));
      });
      assert.ok(clear.length >= 2 && clear.every((room) => room >= 12), `room right of each panel: ${clear}`);
      await assertAccessible(page, 'the start without a Profile');
    });
  });
});

describe('health light', () => {
  const cases = [
    {
      name: 'a service that is gone',
      url: async () => {
        const gone = await startScanService();
        await gone.stop();
        return gone.url;
      },
      label: (url) => `API server unavailable — ${url}healthz. Could not connect to the API endpoint Retrying every 30 seconds.`,
    },
    {
      name: 'a base URL the program refuses',
      url: async () => 'http://qob-scan.example/',
      label: () =>
        'API connection status unavailable. QOB_API_URL requires HTTPS; HTTP is limited to loopback development. ' +
        'Retrying every 30 seconds.',
    },
  ];
  for (const { name, url, label } of cases) {
    it(`labels ${name}`, async () => {
      const apiUrl = await url();
      await withPage(browser, { apiUrl }, async ({ page }) => {
        const want = label(apiUrl);
        await page.getByRole('img', { name: want, exact: true }).waitFor();
        assert.equal(await light(page).getAttribute('title'), want);
        assert.equal(await light(page).locator('.animate-pulse').count(), 1, 'the error dot pulses');
      });
    });
  }

  it('asks again 30 seconds after each answer, never sooner', async () => {
    await withPage(browser, { service, load: false }, async (session) => {
      const { page } = session;
      await installStoppedClock(page);
      // Before the first answer: a spinner and its label.
      const release = session.hold('api_server_health');
      await session.load();
      await page.getByRole('img', { name: 'Checking API server connection via /healthz…', exact: true }).waitFor();
      release();
      await page.getByRole('img', { name: 'API server connected', exact: true }).waitFor();
      // The interval runs from each answer, so each step waits for the answer first.
      for (const count of [2, 3]) {
        await until(() => session.answered('api_server_health') === count - 1, `answer ${count - 1}`);
        await page.clock.runFor(29_000);
        assert.equal(session.sent('api_server_health').length, count - 1);
        await page.clock.runFor(1_500);
        await until(() => session.sent('api_server_health').length === count, `health request ${count}`);
      }
    });
  });
});

describe('views', () => {
  it('switch from the sidebar, keep their state while hidden, and mark the current entry', async () => {
    await withPage(browser, { service }, async ({ page }) => {
      const nav = page.getByRole('navigation');
      const current = () => nav.locator('[aria-current="page"]').textContent();
      assert.equal(await current(), 'Job search');
      await nav.getByRole('button', { name: 'Settings' }).click();
      assert.equal(await current(), 'Settings');
      await page.getByRole('button', { name: 'Saved jobs', exact: true }).click();
      await page.getByRole('heading', { name: 'Saved jobs', level: 1 }).waitFor();
      assert.equal(await current(), 'Settings', 'Settings stays current while its saved jobs show');
      await page.getByRole('button', { name: 'Back to Settings' }).click();
      await page.getByRole('heading', { name: 'QOB local storage usage' }).waitFor();
      // A question left open stays open while another view shows.
      await page.getByRole('button', { name: 'Clear scan results' }).click();
      await nav.getByRole('button', { name: 'Job search' }).click();
      await page.getByRole('heading', { name: 'Search SEEK' }).waitFor();
      await nav.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Cancel cleanup' }).waitFor();

      // Only the current view shows; the others are hidden, not gone.
      assert.equal(await page.locator('main > section:not([hidden])').count(), 1);
      assert.equal(await page.locator('main > section').count(), 4);
      // The keyboard's focus shows as a 2 px outline in the accent colour.
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return `${style.outlineWidth} ${style.outlineStyle} ${style.outlineColor}`;
      });
      assert.equal(ring, '2px solid rgb(184, 169, 226)');
      // While no Profile is selected, "CV & Profile" is drawn in the warning colour.
      const profiles = nav.getByRole('button', { name: 'CV & Profile' });
      assert.match(await profiles.getAttribute('class'), /text-warning/);
    });
  });
});
