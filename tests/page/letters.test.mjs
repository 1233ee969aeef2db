// Cover Letters in Chromium against the real commands and the local scan service:
// in a Review card (policy, confirmation, generation, versions, recovery) and,
// read-only, in the saved job's reader.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  ORIGIN,
  SERVICE_CREDENTIAL,
  copyDataFrom,
  focusAndPlace,
  focusComesTo,
  framesDrawn,
  launchBrowser,
  seedDataFolder,
  startScanService,
  startTogether,
  until,
  withPage,
} from './support/harness.mjs';
import { assertAccessible } from './support/accessibility.mjs';
import { hasSqlite, insertJobs } from './support/store.mjs';

const skip = !hasSqlite && 'no sqlite3';

// Markup the letter quotes from the CV and the job description: text on the page.
const HOSTILE = '<img src=x onerror="window.__owned=1"> dashboards <script>window.__owned=2</script>';
const CV = `I build SQL reporting ${HOSTILE} in Python.\nI mentor analysts and present findings.`;
const JOBS = [
  {
    externalId: '81290001',
    title: 'Reporting Analyst',
    company: 'Harbour Analytics',
    employmentType: 'Full time',
    description: `Experience building SQL reporting ${HOSTILE} in Python.\nMentor analysts and present findings.`,
  },
  { externalId: '81290002', title: 'Data Engineer', employmentType: 'Full time', description: 'Experience with SQL pipelines.\nMentor analysts.' },
];

let browser;
let service;
let seeded;
let profile;
let jobIds;

// A data folder with a selected Profile, consent, `jobs` stored and one Review each.
async function seedReviews(jobs) {
  const state = {};
  const folder = await seedDataFolder({
    apiUrl: service.url,
    commands: [
      ['saved_jobs', {}],
      ['save_job_scan_profile', { id: null, input: { name: 'Analyst', cv: CV, supplemental: '', language: 'en' } }],
      async ({ send, answers }) => {
        state.profile = answers[1].ok;
        await send('select_job_scan_profile', { id: state.profile.id });
      },
      ['give_ai_transfer_consent', {}],
      async ({ send, dataDir }) => {
        state.jobIds = insertJobs(dataDir, jobs);
        for (const jobId of state.jobIds) {
          const answer = await send('scan_saved_job', { credential: SERVICE_CREDENTIAL, jobId, scanAgain: false, evidenceId: state.profile.evidenceId, language: 'en' });
          assert.ok('ok' in answer, JSON.stringify(answer));
        }
      },
    ],
  });
  return { ...folder, ...state };
}

before(async () => {
  if (skip) return;
  [browser, service] = await startTogether(launchBrowser, startScanService);
  seeded = await seedReviews(JOBS);
  ({ profile, jobIds } = seeded);
});
after(async () => {
  await browser?.close();
  await service?.stop();
  seeded?.remove();
});
beforeEach(() => service?.reset());

const withReviews = (extra = {}) => ({ service, prepare: copyDataFrom(seeded), ...extra });
const card = (page, title) =>
  page.locator('li[data-review-id]').filter({ has: page.locator('summary span span', { hasText: title }) });
const letters = (item) => item.getByRole('region', { name: 'Cover Letters' });
const openCard = async (page, title) => {
  const item = card(page, title);
  await item.waitFor({ timeout: 20_000 });
  await item.locator('summary').click();
  return item;
};
const confirmText = (cost, balance) =>
  `Successful generation uses ${cost} ${cost === 1 ? 'credit' : 'credits'}. Available: ${balance}. Your selected CV, ` +
  'supplemental information, JD and Review are sent to QOB API and OpenAI using qob-local-letter-1. Existing versions remain saved.';

describe('Cover Letters', { skip }, () => {
  it('writes a letter after the confirmation, once for a double-click, charging once, and keeps every version', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page, context } = session;
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
      const item = await openCard(page, 'Reporting Analyst');
      const section = letters(item);
      const generate = section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' });
      await generate.waitFor();
      await page.locator('[data-balance]').getByText('Credits Remaining: 100').waitFor();

      await generate.click();
      const question = section.getByRole('alertdialog');
      assert.equal(await question.locator('p').textContent(), confirmText(1, 100));
      await assertAccessible(page, 'the Cover Letter confirmation');
      await question.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(session.sent('generate_cover_letter').length, 0);

      const release = session.hold('generate_cover_letter');
      await generate.click();
      await section.getByRole('button', { name: 'Confirm 1-credit generation' }).dblclick();
      await section.getByRole('status').filter({ hasText: 'Generating or recovering Cover Letter…' }).waitFor();
      await page.getByRole('region', { name: 'Job Scan results' }).locator(':scope > p[role="status"]')
        .filter({ hasText: 'Generating or recovering Cover Letter…' }).waitFor();
      release();
      const text = section.locator('[data-letter-text]');
      await text.waitFor();
      assert.equal(session.sent('generate_cover_letter').length, 1);
      assert.deepEqual(session.sent('generate_cover_letter')[0].args,
        { jobId: jobIds[0], credential: SERVICE_CREDENTIAL, evidenceId: profile.evidenceId, language: 'en' });
      const [first] = session.answersOf('generate_cover_letter')[0].ok;
      assert.equal(await text.textContent(), first.result.text);
      // Line breaks kept, markup as text.
      assert.equal(await text.evaluate((node) => getComputedStyle(node).whiteSpace), 'pre-wrap');
      assert.ok(first.result.text.includes('\n') && first.result.text.includes(HOSTILE));
      assert.equal(await text.evaluate((node) => node.children.length), 0);
      assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('main img').length, window.__owned ?? null]), [0, null]);
      await section.getByText(`Model: ${first.result.model}`, { exact: true }).waitFor();
      await page.locator('[data-balance]').getByText('Credits Remaining: 99', { exact: true }).waitFor();
      const charged = (await service.ledger()).entries.filter((e) => e.kind === 'consume');
      assert.equal(charged.length, 1);

      // A second version, from the keyboard: the newest shows, and its version takes
      // the focus that the confirmation took with it; every version can be chosen
      // and copied.
      await section.getByRole('button', { name: 'Generate another Cover Letter · 1 credit' }).press('Enter');
      await focusComesTo(section.getByRole('button', { name: 'Cancel', exact: true }), 'the question');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await until(() => session.answered('generate_cover_letter') === 2, 'the second letter');
      const select = section.getByLabel('Saved version');
      await until(async () => (await select.locator('option').allTextContents()).join() === 'Version 2,Version 1', 'two versions');
      await focusComesTo(select, 'a letter written', { keyboard: true });
      assert.equal(await select.evaluate((element) => element.selectedOptions[0].textContent), 'Version 2');
      const [newest, oldest] = session.answersOf('generate_cover_letter')[1].ok;
      assert.equal(oldest.id, first.id);
      assert.equal(await text.textContent(), newest.result.text);
      await section.getByRole('button', { name: 'Copy Cover Letter' }).click();
      await section.getByText('Copied', { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), newest.result.text);
      await select.selectOption({ label: 'Version 1' });
      assert.equal(await text.textContent(), first.result.text);
      assert.equal(await section.getByText('Copied', { exact: true }).count(), 0, 'another version clears "Copied"');

      // The job reader shows the same letters, read-only.
      await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Saved jobs', exact: true }).click();
      const jobCard = page.locator('main li').filter({ hasText: 'Reporting Analyst' });
      await jobCard.getByRole('button', { name: 'Open saved job' }).click();
      const reader = page.getByRole('article', { name: 'Job description' });
      const readOnly = reader.getByRole('region', { name: 'Cover Letters for Reporting Analyst at Harbour Analytics', exact: true });
      await readOnly.getByLabel('Saved version').waitFor();
      assert.deepEqual(await readOnly.getByLabel('Saved version').locator('option').allTextContents(), ['Version 2', 'Version 1']);
      assert.equal(await readOnly.getByRole('button', { name: /Generate|Recover/ }).count(), 0);
      // Shown again, it reads the letters again and keeps the version chosen.
      await readOnly.getByLabel('Saved version').selectOption({ label: 'Version 1' });
      const asked = session.sent('saved_cover_letters').length;
      await page.getByRole('navigation').getByRole('button', { name: 'Job search' }).click();
      await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Saved jobs', exact: true }).click();
      await until(() => session.sent('saved_cover_letters').length > asked && session.quiet(), 'the letters read again');
      assert.equal(await readOnly.locator('[data-letter-text]').textContent(), first.result.text);
      assert.equal(await readOnly.getByLabel('Saved version').evaluate((select) => select.selectedOptions[0].textContent), 'Version 1');
      const other = page.locator('main li').filter({ hasText: 'Data Engineer' });
      await other.getByRole('button', { name: 'Open saved job' }).click();
      await reader.getByRole('region', { name: 'Cover Letters for Data Engineer', exact: true })
        .getByText('No saved Cover Letters for this job. Generate one from a valid Review.', { exact: true }).waitFor();
    });
  });

  it('tells why a letter cannot be written: no policy, too few credits, a changed Profile', async () => {
    await withPage(browser, withReviews({ load: false }), async (session) => {
      const { page } = session;
      await service.config({ policyAvailable: false });
      await session.load();
      const section = letters(await openCard(page, 'Reporting Analyst'));
      await section.getByRole('alert').filter({ hasText: 'Cover Letter generation is unavailable.' }).waitFor();
      assert.ok(await section.getByRole('button', { name: 'Generate Cover Letter' }).isDisabled());
      assert.ok(await section.getByRole('button', { name: 'Recover pending Cover Letter' }).isEnabled());
    });

    await withPage(browser, withReviews({ load: false }), async (session) => {
      const { page } = session;
      await service.config({ policyAvailable: true, letterCost: 9 });
      await service.balance(1);
      await session.load();
      const section = letters(await openCard(page, 'Reporting Analyst'));
      const generate = section.getByRole('button', { name: 'Generate Cover Letter · 9 credits' });
      await generate.waitFor();
      await page.locator('[data-balance]').getByText('Credits Remaining: 1').waitFor();
      assert.ok(await generate.isDisabled());
    });

    // A Profile whose CV changed: its Reviews carry a reason and allow recovery only.
    await service.reset();
    const changed = async (session) => {
      const saved = await session.dispatch('save_job_scan_profile', {
        id: profile.id,
        input: { name: 'Analyst', cv: `${CV}\nAlso Kubernetes.`, supplemental: '', language: 'en' },
      });
      assert.ok('ok' in saved, JSON.stringify(saved));
    };
    await withPage(browser, withReviews({ beforeLoad: changed }), async (session) => {
      const { page } = session;
      const item = await openCard(page, 'Reporting Analyst');
      const review = session.answersOf('saved_job_reviews').filter((a) => 'ok' in a).at(-1).ok.find((r) => r.jobId === jobIds[0]);
      assert.ok(review.validity.length > 0, JSON.stringify(review.validity));
      assert.deepEqual(await item.locator('.badge-warning').allTextContents(), review.validity);
      const section = letters(item);
      await section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).waitFor();
      assert.ok(await section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).isDisabled());
      assert.ok(await section.getByRole('button', { name: 'Recover pending Cover Letter' }).isEnabled());
      // The disabled button, out of the Tab order, is described by the reason shown
      // on the card.
      const described = await section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).evaluate((button) => {
        const reason = document.getElementById(button.getAttribute('aria-describedby') ?? '');
        return reason && { text: reason.textContent, width: Math.round(reason.getBoundingClientRect().width) };
      });
      assert.ok(described !== null && described.width > 10, JSON.stringify(described));
      assert.equal(described.text, review.validity.join(''));
    });
  });

  it('shows a failed generation\'s text and recovers the letter whose answer was lost, charged once', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      const section = letters(await openCard(page, 'Data Engineer'));
      // The service writes the letter and charges it, but the answer is lost.
      await service.faults({ method: 'POST', path: 'v1/cover-letters', times: 1, phase: 'after', action: 'close' });
      await section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).click();
      await section.getByRole('button', { name: 'Confirm 1-credit generation' }).click();
      const error = section.getByRole('alert');
      await error.waitFor();
      const [failed] = session.answersOf('generate_cover_letter');
      assert.equal(await error.textContent(), failed.err);
      assert.equal(await section.locator('[data-letter-text]').count(), 0);
      // No letter came: the section itself takes the focus, by its name.
      await focusComesTo(section, 'a failed generation');
      assert.equal(await section.getAttribute('aria-label'), 'Cover Letters for Data Engineer');

      await section.getByRole('button', { name: 'Recover pending Cover Letter' }).click();
      await section.locator('[data-letter-text]').waitFor();
      await focusComesTo(section.getByLabel('Saved version'), 'a letter recovered');
      assert.equal(await error.count(), 0);
      assert.deepEqual(session.sent('recover_cover_letter')[0].args,
        { jobId: jobIds[1], credential: SERVICE_CREDENTIAL, evidenceId: profile.evidenceId, language: 'en' });
      const consumed = (await service.ledger()).entries.filter((e) => e.kind === 'consume');
      assert.equal(consumed.length, 1, 'one charge for the lost answer and its recovery');
    });
  });
});

describe('a Cover Letter written while the person goes on elsewhere', { skip }, () => {
  it('leaves the focus on the body where their click put it, and the text they read where it was', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      // A short window, so that the two open cards do not fit in it together.
      await page.setViewportSize({ width: 1280, height: 600 });
      const writing = await openCard(page, 'Reporting Analyst');
      const other = await openCard(page, 'Data Engineer');
      const section = letters(writing);
      await section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).click();
      const release = session.hold('generate_cover_letter');
      await section.getByRole('button', { name: 'Confirm 1-credit generation' }).click();
      await section.getByRole('status').filter({ hasText: 'Generating or recovering Cover Letter…' }).waitFor();

      // The person reads the other card, the letter's section out of sight, and
      // clicks its text.
      const text = other.locator('details > div > p').first();
      await text.evaluate((element) => {
        const main = document.querySelector('main');
        main.scrollTop += element.getBoundingClientRect().top - main.getBoundingClientRect().top - 40;
      });
      await text.click();
      const apart = await section.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const view = document.querySelector('main').getBoundingClientRect();
        return box.bottom < view.top || box.top > view.bottom;
      });
      assert.ok(apart, 'the letter\'s section is out of sight');
      const left = await focusAndPlace(text);
      assert.equal(left.focus, 'body', 'a click on text puts the focus on the body');

      release();
      await section.locator('[data-letter-text]').waitFor();
      await section.getByRole('status').waitFor({ state: 'detached' });
      await until(() => session.quiet(), 'the refresh after the letter');
      await framesDrawn(page);
      assert.deepEqual(await focusAndPlace(text), left, 'the focus and the page stay as the person left them');
    });
  });
});

describe('Cover Letters of cards of one title and company', { skip }, () => {
  // One title at one company twice in one place and once elsewhere, and another
  // title there.
  const SAME = { title: 'Payroll Officer', company: 'Harbour Analytics', employmentType: 'Full time', description: 'Experience with payroll.\nMentor analysts.' };
  const ALIKE = [
    { ...SAME, externalId: '81310001', location: 'Sydney NSW' },
    { ...SAME, externalId: '81310002', location: 'Sydney NSW' },
    { ...SAME, externalId: '81310003', location: 'Melbourne VIC' },
    { ...SAME, externalId: '81310004', title: 'Payroll Lead', location: 'Sydney NSW' },
  ];
  let alike;
  before(async () => {
    if (skip) return;
    alike = await seedReviews(ALIKE);
  });
  after(() => alike?.remove());

  it('names each section apart only where two would share a name, and passes the accessibility check with every card open', async () => {
    await withPage(browser, { service, prepare: copyDataFrom(alike) }, async ({ page }) => {
      const items = page.locator('li[data-review-id]');
      await until(async () => (await items.count()) === ALIKE.length, 'the cards', 20_000);
      for (const summary of await items.locator('summary').all()) await summary.click();
      const names = await items.getByRole('region').evaluateAll((sections) => sections.map((section) => section.getAttribute('aria-label')));
      const base = 'Cover Letters for Payroll Officer at Harbour Analytics';
      assert.deepEqual(names.sort(), [
        `${base}, Job ID 81310001`,
        `${base}, Job ID 81310002`,
        `${base}, Melbourne VIC`,
        'Cover Letters for Payroll Lead at Harbour Analytics',
      ].sort());
      await assertAccessible(page, 'cards of one title and company, every one open');
    });
  });
});

describe('Cover Letters of one job shown twice', { skip }, () => {
  // One job scanned under a Profile, under a second one, and under the first again
  // after its CV changed: three cards of one title, company, place and listing.
  const JOB = { externalId: '81330001', title: 'Reporting Analyst', company: 'Harbour Analytics', location: 'Sydney NSW',
    employmentType: 'Full time', description: 'Experience building SQL reporting in Python.\nMentor analysts.' };
  let thrice;
  before(async () => {
    if (skip) return;
    const scan = async (send, jobId, saved) => {
      assert.ok('ok' in saved, JSON.stringify(saved));
      await send('select_job_scan_profile', { id: saved.ok.id });
      const answer = await send('scan_saved_job',
        { credential: SERVICE_CREDENTIAL, jobId, scanAgain: false, evidenceId: saved.ok.evidenceId, language: 'en' });
      assert.ok('ok' in answer, JSON.stringify(answer));
      return saved.ok;
    };
    const profileInput = (name, cv) => ({ name, cv, supplemental: '', language: 'en' });
    thrice = await seedDataFolder({
      apiUrl: service.url,
      commands: [
        ['give_ai_transfer_consent', {}],
        async ({ send, dataDir }) => {
          const [jobId] = insertJobs(dataDir, [JOB]);
          const analyst = await scan(send, jobId, await send('save_job_scan_profile', { id: null, input: profileInput('Analyst', CV) }));
          await scan(send, jobId, await send('save_job_scan_profile', { id: null, input: profileInput('Engineer', `${CV}\nI run Kubernetes.`) }));
          const changed = await send('save_job_scan_profile', { id: analyst.id, input: profileInput('Analyst', `${CV}\nI also run Airflow.`) });
          assert.notEqual(changed.ok?.evidenceId, analyst.evidenceId, 'a changed CV is new evidence');
          await scan(send, jobId, changed);
        },
      ],
    });
  });
  after(() => thrice?.remove());

  it('names each card\'s section by its Review\'s Profile, and passes the accessibility check with every card open', async () => {
    await withPage(browser, { service, prepare: copyDataFrom(thrice) }, async ({ page }) => {
      const items = page.locator('li[data-review-id]');
      await until(async () => (await items.count()) === 3, 'the cards', 20_000);
      for (const summary of await items.locator('summary').all()) await summary.click();
      const base = 'Cover Letters for Reporting Analyst at Harbour Analytics';
      const want = [`${base}, Profile Analyst`, `${base}, Profile Engineer`, `${base}, earlier Profile`].sort();
      const names = () => items.getByRole('region').evaluateAll((sections) => sections.map((section) => section.getAttribute('aria-label')).sort());
      let last;
      await until(async () => JSON.stringify((last = await names())) === JSON.stringify(want), 'the sections named by Profile')
        .catch((error) => assert.fail(`${error.message}: ${JSON.stringify(last)}`));
      await assertAccessible(page, 'three cards of one job, every one open');
    });
  });
});

describe('Cover Letters in the job reader', { skip }, () => {
  const NO_LETTERS = 'No saved Cover Letters for this job. Generate one from a valid Review.';
  const reader = (page) => page.getByRole('article', { name: 'Job description' });
  const showSearch = (page) => page.getByRole('navigation').getByRole('button', { name: 'Job search' }).click();
  const showSavedJobs = async (page) => {
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Saved jobs', exact: true }).click();
  };
  const generateInCard = async (page) => {
    const section = letters(await openCard(page, 'Reporting Analyst'));
    await section.getByRole('button', { name: 'Generate Cover Letter · 1 credit' }).click();
    await section.getByRole('button', { name: 'Confirm 1-credit generation' }).click();
    return section;
  };
  // Shows the saved jobs and waits for the reader's letters read on showing it:
  // there are none yet.
  const showSavedJobsWithoutLetters = async (page, session) => {
    const asked = session.sent('saved_cover_letters').length;
    await showSavedJobs(page);
    await until(() => session.sent('saved_cover_letters').length > asked && session.answered('saved_cover_letters') === session.sent('saved_cover_letters').length,
      'the reader\'s letters read again');
    assert.equal(await letters(reader(page)).getByText(NO_LETTERS, { exact: true }).count(), 1, 'none stored yet');
  };

  // How the letter comes while the job stays open in the reader.
  const cases = [
    ['written in its Review card while the reader is hidden', async (page, session) => {
      await showSearch(page);
      await generateInCard(page);
      await until(() => session.answered('generate_cover_letter') === 1, 'the letter');
      await showSavedJobs(page);
    }],
    ['written while the reader is hidden, not from this page', async (page, session) => {
      await showSearch(page);
      const written = await session.dispatch('generate_cover_letter',
        { jobId: jobIds[0], credential: SERVICE_CREDENTIAL, evidenceId: profile.evidenceId, language: 'en' });
      assert.ok('ok' in written, JSON.stringify(written));
      await showSavedJobs(page);
    }],
    ['written in its Review card, finishing while the reader shows', async (page, session) => {
      await showSearch(page);
      const release = session.holdRequest('generate_cover_letter');
      await generateInCard(page);
      await until(() => session.sent('generate_cover_letter').length === 1, 'the generation sent');
      await showSavedJobsWithoutLetters(page, session);
      release();
    }],
    ['recovered in its Review card, finishing while the reader shows', async (page, session) => {
      await showSearch(page);
      // The service writes the letter and charges it, but the answer is lost.
      await service.faults({ method: 'POST', path: 'v1/cover-letters', times: 1, phase: 'after', action: 'close' });
      const section = await generateInCard(page);
      await section.getByRole('alert').waitFor();
      const release = session.holdRequest('recover_cover_letter');
      await section.getByRole('button', { name: 'Recover pending Cover Letter' }).click();
      await until(() => session.sent('recover_cover_letter').length === 1, 'the recovery sent');
      await showSavedJobsWithoutLetters(page, session);
      release();
    }],
  ];
  for (const [how, comes] of cases) {
    it(`shows a letter ${how}, without the job being opened again`, async () => {
      await withPage(browser, withReviews(), async (session) => {
        const { page } = session;
        await showSavedJobs(page);
        await page.locator('main li').filter({ hasText: 'Reporting Analyst' }).getByRole('button', { name: 'Open saved job' }).click();
        const section = letters(reader(page));
        await section.getByText(NO_LETTERS, { exact: true }).waitFor();

        await comes(page, session);
        const text = section.locator('[data-letter-text]');
        await text.waitFor();
        const stored = await session.dispatch('saved_cover_letters', { jobId: jobIds[0] });
        assert.equal(stored.ok.length, 1, JSON.stringify(stored));
        assert.equal(await text.textContent(), stored.ok[0].result.text);
        assert.deepEqual(await section.getByLabel('Saved version').locator('option').allTextContents(), ['Version 1']);
        assert.equal(await section.getByText(NO_LETTERS, { exact: true }).count(), 0);
      });
    });
  }
});
