// "CV & Profile" in Chromium against the real Profile commands.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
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

// Raw SQL on a session's database, for states the commands never make.
const SQLITE = '/usr/bin/sqlite3';
const sql = (session, statement) => execFileSync(SQLITE, [join(session.dataDir, 'qob.sqlite3'), statement]);

const input = (name, cv, language = 'en', supplemental = '') => ({ name, cv, supplemental, language });
// Saves Profiles (and selects one) through the real commands before the page loads.
const seeded = (profiles, select = null) => async (session) => {
  for (const profile of profiles) {
    const answer = await session.dispatch('save_job_scan_profile', { id: null, input: profile });
    assert.ok('ok' in answer, JSON.stringify(answer));
  }
  if (select !== null) assert.equal((await session.dispatch('select_job_scan_profile', { id: select })).ok, null);
};

const openProfiles = (page) => page.getByRole('navigation').getByRole('button', { name: 'CV & Profile' }).click();
const view = (page) => page.locator('main > section:not([hidden])');
const heading = (page) => view(page).getByRole('heading', { level: 1 });
const focused = (locator) => locator.evaluate((element) => element === document.activeElement);
const card = (page, name) => view(page).getByRole('listitem').filter({ has: page.getByText(name, { exact: true }) });
const toCheck = (page) => page.getByRole('button', { name: /^To check \(1\)/ });
// Puts a long text into a field at once, as a paste does (typing it would take long).
const paste = (field, text) =>
  field.evaluate((element, value) => {
    element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);

describe('Profiles', () => {
  it('on a first start, "Add Profile" opens the editor; Enter saves; "Use Profile" selects and the card goes', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await toCheck(page).click();
      await heading(page).filter({ hasText: 'New Profile' }).waitFor();
      assert.ok(await focused(heading(page)), 'the heading takes the focus when the editor opens');
      assert.equal(await view(page).getByRole('button', { name: 'Cancel', exact: true }).count(), 1);
      await assertAccessible(page, 'the Profile editor');

      // Fields in the control colour.
      assert.equal(await page.getByLabel('CV text').evaluate((field) => getComputedStyle(field).backgroundColor), 'rgb(96, 101, 125)');
      await page.getByLabel('Profile name').fill('  Developer  ');
      await page.getByLabel('CV text').fill('Ten years of C++.\n');
      await page.getByLabel('Profile name').press('Enter');
      await heading(page).filter({ hasText: 'Job Scan Profiles' }).waitFor();
      assert.ok(await focused(heading(page)), 'the heading takes the focus when the editor closes');
      assert.deepEqual(session.sent('save_job_scan_profile').map((command) => command.args), [
        { id: null, input: input('  Developer  ', 'Ten years of C++.\n') },
      ]);
      // The list is asked for again after the change: once at start, once after.
      assert.equal(session.sent('job_scan_profiles').length, 2);

      const developer = card(page, 'Developer');
      await developer.waitFor();
      assert.deepEqual(await developer.getByRole('button').allTextContents(), ['Edit', 'Archive', 'Use Profile']);
      assert.equal(await toCheck(page).count(), 1, 'saved but not selected yet');

      // From the keyboard: the button goes with the selection, and the row, named by
      // the Profile and its mark, takes the focus.
      await developer.getByRole('button', { name: 'Use Profile' }).press('Enter');
      await developer.getByRole('img', { name: 'Selected Profile' }).waitFor();
      await focusComesTo(view(page).getByRole('listitem', { name: 'Developer Selected Profile' }), 'Use Profile', { keyboard: true });
      await until(async () => (await toCheck(page).count()) === 0, 'the "To check" card to go');
      assert.deepEqual(await developer.getByRole('button').allTextContents(), ['Edit', 'Archive']);
      const nav = page.getByRole('navigation').getByRole('button', { name: 'CV & Profile' });
      assert.doesNotMatch(await nav.getAttribute('class'), /text-warning/);
    });
  });

  it('opens the editor for "Add Profile" pressed before the list has come', async () => {
    await withPage(browser, { service, load: false }, async (session) => {
      const { page } = session;
      const release = session.hold('job_scan_profiles');
      await session.load();
      await toCheck(page).click();
      await view(page).getByRole('status').filter({ hasText: 'Opening local Profiles…' }).waitFor();
      release();
      await heading(page).filter({ hasText: 'New Profile' }).waitFor();
      assert.ok(await focused(heading(page)), 'the heading takes the focus when the editor opens');
    });
  });

  it('edits keeping the language, cancels without saving, archives the selection away and restores unselected', async () => {
    const beforeLoad = seeded([input('Developer', 'C++ CV'), input('Analyst', 'SQL CV', 'zh-TW')], 1);
    await withPage(browser, { service, beforeLoad }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      await card(page, 'Developer').getByRole('img', { name: 'Selected Profile' }).waitFor();
      assert.equal(await toCheck(page).count(), 0);

      // Edit: the fields as saved, "Cancel edit", the Profile's own language kept.
      await card(page, 'Analyst').getByRole('button', { name: 'Edit' }).click();
      await heading(page).filter({ hasText: 'Edit Profile' }).waitFor();
      assert.equal(await page.getByLabel('Profile name').inputValue(), 'Analyst');
      assert.equal(await page.getByLabel('CV text').inputValue(), 'SQL CV');
      await page.getByLabel('Supplemental information').fill('Melbourne only');
      await view(page).getByRole('button', { name: 'Save Profile' }).click();
      await heading(page).filter({ hasText: 'Job Scan Profiles' }).waitFor();
      const [save] = session.sent('save_job_scan_profile');
      assert.deepEqual(save.args, { id: 2, input: input('Analyst', 'SQL CV', 'zh-TW', 'Melbourne only') });

      // Cancel discards what was typed.
      await card(page, 'Developer').getByRole('button', { name: 'Edit' }).click();
      await page.getByLabel('Profile name').fill('Renamed');
      await view(page).getByRole('button', { name: 'Cancel edit' }).click();
      await card(page, 'Developer').waitFor();
      assert.equal(session.sent('save_job_scan_profile').length, 1);

      // While a change runs, every button and field of the view is disabled.
      const release = session.hold('archive_job_scan_profile');
      await card(page, 'Developer').getByRole('button', { name: 'Archive' }).click();
      await until(async () => (await view(page).locator('button:enabled').count()) === 0, 'the view disabled');
      release();
      const developer = card(page, 'Developer');
      await developer.getByText('Archived', { exact: true }).waitFor();
      assert.deepEqual(session.sent('archive_job_scan_profile').map((command) => command.args), [{ id: 1, archived: true }]);
      // Archiving the selected Profile clears the selection.
      assert.equal(await developer.getByRole('img', { name: 'Selected Profile' }).count(), 0);
      await toCheck(page).waitFor();
      // Active Profiles first.
      assert.deepEqual(await view(page).getByRole('listitem').locator('span.truncate').allTextContents(), ['Analyst', 'Developer']);

      await developer.getByRole('button', { name: 'Restore' }).click();
      await until(async () => (await developer.getByText('Archived', { exact: true }).count()) === 0, 'restored');
      assert.deepEqual(session.sent('archive_job_scan_profile').at(-1).args, { id: 1, archived: false });
      assert.deepEqual(await developer.getByRole('button').allTextContents(), ['Edit', 'Archive', 'Use Profile']);
      assert.equal(await toCheck(page).count(), 1);
    });
  });

  it('counts no Profile as selected when the stored selection names an archived one', { skip: !existsSync(SQLITE) && 'no sqlite3' }, async () => {
    const beforeLoad = async (session) => {
      await seeded([input('Developer', 'C++ CV'), input('Analyst', 'SQL CV')])(session);
      for (const id of [1, 2]) await session.dispatch('archive_job_scan_profile', { id, archived: true });
      sql(session, 'UPDATE selected_job_scan_profile SET profile_id = 2 WHERE singleton = 1');
      assert.equal((await session.dispatch('job_scan_profiles')).ok.selectedId, 2);
    };
    await withPage(browser, { service, beforeLoad }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      await card(page, 'Analyst').getByText('Archived', { exact: true }).waitFor();
      assert.equal(await view(page).getByRole('img', { name: 'Selected Profile' }).count(), 0);
      for (const name of ['Developer', 'Analyst']) {
        assert.deepEqual(await card(page, name).getByRole('button').allTextContents(), ['Edit', 'Restore']);
      }
      await toCheck(page).waitFor();
    });
  });

  // The editor has no language control: the web view's language decides it once.
  for (const [locale, language] of [['zh-HK', 'zh-TW'], ['en-AU', 'en']]) {
    it(`gives a new Profile "${language}" on a web view in ${locale}`, async () => {
      await withPage(browser, { service, locale }, async (session) => {
        const { page } = session;
        await openProfiles(page);
        await view(page).getByRole('button', { name: 'Add' }).click();
        await page.getByLabel('Profile name').fill('Developer');
        await page.getByLabel('CV text').fill('CV');
        await view(page).getByRole('button', { name: 'Save Profile' }).click();
        await card(page, 'Developer').waitFor();
        const { ok } = await session.dispatch('job_scan_profiles');
        assert.equal(ok.profiles[0].language, language);
      });
    });
  }

  it('checks the fields before saving and shows a native failure, the editor keeping what was typed', async () => {
    await withPage(browser, { service }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      await view(page).getByRole('button', { name: 'Add' }).click();
      const save = view(page).getByRole('button', { name: 'Save Profile' });
      const alert = view(page).getByRole('alert');
      const cases = [
        [{ name: '   ', cv: 'CV' }, 'Enter a Profile name of 1 to 128 characters.'],
        [{ name: 'n'.repeat(129), cv: 'CV' }, 'Enter a Profile name of 1 to 128 characters.'],
        [{ name: 'Developer', cv: ' \n\t ' }, 'Paste a CV of at most 256 KiB.'],
        [{ name: 'Developer', cv: 'c'.repeat(262_145) }, 'Paste a CV of at most 256 KiB.'],
        [{ name: 'Developer', cv: 'CV', supplemental: 's'.repeat(65_537) }, 'Supplemental text must be at most 64 KiB.'],
      ];
      for (const [fields, text] of cases) {
        await paste(page.getByLabel('Profile name'), fields.name);
        await paste(page.getByLabel('CV text'), fields.cv);
        await paste(page.getByLabel('Supplemental information'), fields.supplemental ?? '');
        await save.click();
        await until(async () => (await alert.textContent().catch(() => '')) === text, text);
      }
      assert.equal(session.sent('save_job_scan_profile').length, 0, 'nothing invalid reaches the native side');

      if (existsSync(SQLITE)) {
        // A store that refuses the write: the native text, and the editor stays open.
        sql(session, "CREATE TRIGGER refuse BEFORE INSERT ON job_scan_profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        await paste(page.getByLabel('Profile name'), 'n'.repeat(128));
        await paste(page.getByLabel('CV text'), 'c'.repeat(262_144));
        await paste(page.getByLabel('Supplemental information'), '');
        await save.click();
        await until(
          async () => (await alert.textContent().catch(() => '')) === 'QOB could not update or read local Profiles. Restart and try again.',
          'the native failure',
        );
        assert.equal(session.sent('save_job_scan_profile').length, 1, 'a name of 128 and a CV of 262,144 bytes are sent');
        await heading(page).filter({ hasText: 'New Profile' }).waitFor();
        assert.equal(await page.getByLabel('Profile name').inputValue(), 'n'.repeat(128));
        assert.ok(await save.isEnabled());
      }
    });
  });

  it('gives the focus, from the keyboard, to the view\'s heading when "Current Profile" in the search view shows it', async () => {
    await withPage(browser, { service }, async ({ page }) => {
      await page.getByRole('button', { name: /^Current Profile/ }).press('Enter');
      await focusComesTo(heading(page).filter({ hasText: 'Job Scan Profiles' }), 'Current Profile', { keyboard: true });
    });
  });

  it('gives the focus, from the keyboard, back to "Retry loading Profiles" when it fails again, and to the heading once the list loads', async () => {
    const prepare = (home) => writeFileSync(join(home, 'data', 'com.qob.didaviz'), 'not a folder');
    await withPage(browser, { service, prepare }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      const retry = view(page).getByRole('button', { name: 'Retry loading Profiles' });
      const cases = [
        // [what, the data folder mended first, where the focus goes]
        ['a failed retry', false, retry],
        ['the list loaded', true, heading(page).filter({ hasText: 'Job Scan Profiles' })],
      ];
      for (const [what, mended, target] of cases) {
        if (mended) rmSync(join(session.home, 'data', 'com.qob.didaviz'));
        const loads = session.answered('job_scan_profiles');
        // Held, so the button is disabled and has dropped the focus before the end.
        const release = session.hold('job_scan_profiles');
        await retry.press('Enter');
        await until(async () => await retry.isDisabled(), `${what}: the retry running`);
        release();
        await until(() => session.answered('job_scan_profiles') === loads + 1, `${what}: the list read`);
        await focusComesTo(target, what, { keyboard: true });
      }
      await view(page).getByText('Save a CV and supplemental information to get started.', { exact: true }).waitFor();
    });
  });

  it('keeps the focus, from the keyboard, on the Profile archived, restored or refused, or the heading when it is gone, and Tab goes on from there', async () => {
    const beforeLoad = async (session) => {
      await seeded([input('Developer', 'C++ CV'), input('Analyst', 'SQL CV'), input('Tester', 'QA CV')], 2)(session);
      assert.equal((await session.dispatch('archive_job_scan_profile', { id: 3, archived: true })).ok, null);
    };
    await withPage(browser, { service, beforeLoad }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      const button = (name, label) => card(page, name).getByRole('button', { name: label, exact: true });
      await button('Tester', 'Restore').waitFor();
      const cases = [
        // [what, the button pressed on Developer, the key, a statement run on the store first, where the focus goes, where Tab goes next]
        // Archived, Developer moves among the archived Profiles, before Tester.
        ['Archive', 'Archive', 'Enter', null, button('Developer', 'Restore'), button('Tester', 'Edit')],
        // Restored, it moves back to the top, with a "Use Profile" after its "Archive".
        ['Restore', 'Restore', 'Space', null, button('Developer', 'Archive'), button('Developer', 'Use Profile')],
      ];
      if (existsSync(SQLITE)) {
        cases.push(
          [
            'a refused Archive',
            'Archive',
            'Enter',
            "CREATE TRIGGER refuse BEFORE UPDATE ON job_scan_profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;",
            button('Developer', 'Archive'),
            button('Developer', 'Use Profile'),
          ],
          // Gone from the store while its card still shows: the list read again has no
          // card for it, and the heading, before "Add", takes the focus.
          [
            'an Archive of a Profile gone',
            'Archive',
            'Enter',
            'DELETE FROM job_scan_profiles WHERE id = 1;',
            heading(page),
            view(page).getByRole('button', { name: 'Add' }),
          ],
        );
      }
      for (const [what, pressed, key, statement, target, next] of cases) {
        if (statement !== null) sql(session, statement);
        const loads = session.answered('job_scan_profiles');
        // Held, so the view is disabled and the button has dropped the focus before the end.
        const release = session.hold('archive_job_scan_profile');
        await button('Developer', pressed).press(key);
        await until(async () => (await view(page).locator('button:enabled').count()) === 0, `${what}: the view disabled`);
        release();
        await until(() => session.answered('job_scan_profiles') === loads + 1, `${what}: the list read again`);
        await focusComesTo(target, what, { keyboard: true });
        await page.keyboard.press('Tab');
        await focusComesTo(next, `${what}, then Tab`, { keyboard: true });
        assert.equal(await view(page).getByRole('alert').count(), statement === null ? 0 : 1, `${what}: a failure shown`);
      }
      const sent = session.sent('archive_job_scan_profile').map((command) => command.args);
      assert.deepEqual(sent, cases.map(([, pressed]) => ({ id: 1, archived: pressed === 'Archive' })));
      assert.equal(await card(page, 'Developer').count(), existsSync(SQLITE) ? 0 : 1);
    });
  });

  it('leaves the focus and the page as the person left them when they clicked elsewhere while Archive ran', async () => {
    await withPage(browser, { service, beforeLoad: seeded([input('Developer', 'C++ CV')]) }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      const developer = card(page, 'Developer');
      const release = session.hold('archive_job_scan_profile');
      await developer.getByRole('button', { name: 'Archive' }).press('Enter');
      await until(async () => (await view(page).locator('button:enabled').count()) === 0, 'the view disabled');
      // Plain text outside every control: the focus goes to the page's body.
      await view(page).getByText(/^Save different CVs/).click();
      const left = await focusAndPlace(heading(page));
      assert.equal(left.focus, 'body', 'the click left the focus on the body');
      release();
      await until(async () => await developer.getByRole('button', { name: 'Restore' }).isEnabled(), 'archived');
      await framesDrawn(page);
      assert.deepEqual(await focusAndPlace(heading(page)), left, 'the focus and the page stay');
    });
  });

  it('offers a retry when the first load fails, which loads the list', async () => {
    const prepare = (home) => writeFileSync(join(home, 'data', 'com.qob.didaviz'), 'not a folder');
    await withPage(browser, { service, prepare }, async (session) => {
      const { page } = session;
      await openProfiles(page);
      await view(page).getByText('Could not load local Profiles. Try again.', { exact: true }).waitFor();
      assert.ok(await view(page).getByRole('button', { name: 'Add' }).isDisabled());

      rmSync(join(session.home, 'data', 'com.qob.didaviz'));
      await view(page).getByRole('button', { name: 'Retry loading Profiles' }).click();
      await view(page).getByText('Save a CV and supplemental information to get started.', { exact: true }).waitFor();
      assert.equal(await view(page).getByRole('button', { name: 'Retry loading Profiles' }).count(), 0);
      assert.ok(await view(page).getByRole('button', { name: 'Add' }).isEnabled());
    });
  });
});
