// The "Job Scan results" panel in Chromium against the real commands and the local
// scan service: the saved Reviews in order with their frames, stars and filter, an
// open card's texts, Favorites, deleting and scanning one again, pending Scans and
// their recovery, and a long list. The jobs are stored straight into the database
// (their collection is the search suite's business); every Review is a real Job Scan.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { matchStars, scoreBand, sortReviews } from '../../web/src/rules/results.js';
import {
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
import { assertAccessible } from './support/accessibility.mjs';
import { contrastRatio, coloursOf, hueDistance, measureMenu, overflowingIn } from './support/layout.mjs';
import { hasSqlite, insertJobs, runSql } from './support/store.mjs';

const skip = !hasSqlite && 'no sqlite3';

// Markup in a job description and the CV: the Review quotes both, as text.
const HOSTILE = '<img src=x onerror="window.__owned=1"> widgets <script>window.__owned=2</script>';
const CV = [
  'I build SQL reporting dashboards in Python for operations teams.',
  'I mentor analysts and present findings to leaders.',
  `Shipped ${HOSTILE} reliably.`,
  'I prefer part-time hours.',
].join('\n');

const JOBS = [
  {
    externalId: '81270001',
    title: 'Reporting Analyst',
    company: 'Harbour Analytics',
    location: 'Sydney NSW',
    employmentType: 'Full time',
    salary: '$120,000',
    description: 'Experience building SQL reporting dashboards in Python.\nPresent findings to operations teams.\nMentor analysts.\nA full-time role.',
  },
  {
    externalId: '81270002',
    title: 'Casual Data Helper',
    company: 'Coastal Energy',
    employmentType: 'Casual/Vacation',
    description: 'Experience with SQL reporting.\nKnowledge of Kubernetes clusters and Terraform modules.',
  },
  { externalId: '81270003', title: 'Warehouse Role', employmentType: null, description: 'Experience with forklift licences.\nKnowledge of warehouse safety.' },
  {
    externalId: '81270004',
    title: 'Contract Engineer',
    employmentType: 'Contract/Temp',
    description: `Shipped ${HOSTILE} reliably.\nExperience with SQL reporting dashboards.`,
  },
  { externalId: '81270005', title: 'Twin Analyst A', employmentType: 'Full time', description: 'Mentor analysts.\nKnowledge of Kubernetes clusters.' },
  { externalId: '81270006', title: 'Twin Analyst B', employmentType: 'Full time', description: 'Mentor analysts.\nKnowledge of Kubernetes clusters.' },
];

// A data folder with a selected Profile, consent, `jobs` stored and one Review each.
async function seedReviews(service, jobs, cv = CV) {
  const state = {};
  const seeded = await seedDataFolder({
    apiUrl: service.url,
    commands: [
      ['saved_jobs', {}],
      ['save_job_scan_profile', { id: null, input: { name: 'Analyst', cv, supplemental: '', language: 'en' } }],
      async ({ send, answers }) => {
        state.profile = answers[1].ok;
        await send('select_job_scan_profile', { id: state.profile.id });
      },
      ['give_ai_transfer_consent', {}],
      async ({ send, dataDir }) => {
        state.jobIds = insertJobs(dataDir, jobs);
        for (const jobId of state.jobIds) {
          const answer = await send('scan_saved_job', scanArgs(state.profile, jobId, false));
          assert.ok('ok' in answer, JSON.stringify(answer));
        }
      },
    ],
  });
  return { ...seeded, ...state };
}

const scanArgs = (profile, jobId, scanAgain) => ({
  credential: SERVICE_CREDENTIAL,
  jobId,
  scanAgain,
  evidenceId: profile.evidenceId,
  language: 'en',
});

let browser;
let service;
let seeded;
before(async () => {
  if (skip) return;
  [browser, service] = await startTogether(launchBrowser, startScanService);
  seeded = await seedReviews(service, JOBS);
});
after(async () => {
  await browser?.close();
  await service?.stop();
  seeded?.remove();
});
beforeEach(() => service?.reset());

const withReviews = (extra = {}) => ({ service, prepare: copyDataFrom(seeded), ...extra });
const cards = (page) => page.locator('li[data-review-id]');
const card = (page, title) => cards(page).filter({ has: page.locator('summary span span', { hasText: title }) });
const titles = (page) => cards(page).evaluateAll((items) => items.map((item) => item.querySelector('summary span span').textContent));
const lastReviews = (session) => session.answersOf('saved_job_reviews').filter((answer) => 'ok' in answer).at(-1).ok;
const panelStatus = (page) => page.getByRole('region', { name: 'Job Scan results' }).getByRole('status');
const panelAlert = (page) => page.getByRole('region', { name: 'Job Scan results' }).locator(':scope > p[role="alert"]');
const shownAll = (page, count) => until(async () => (await cards(page).count()) === count, `${count} Review cards`, 20_000);
const chooseFilter = async (page, label) => {
  await page.getByRole('button', { name: /^Filter results by work type: / }).click();
  await page.getByRole('listbox').getByRole('option', { name: label }).click();
};
const focused = (locator) => locator.evaluate((element) => element === document.activeElement);
// The texts of the elements a control's aria-describedby names, each one shown.
const shownDescriptions = (locator) =>
  locator.evaluate((element) =>
    (element.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean).map((id) => {
      const described = document.getElementById(id);
      if (described === null || described.getBoundingClientRect().width < 10) return `not shown: ${id}`;
      return described.textContent;
    }),
  );

describe('saved Reviews', { skip }, () => {
  it('lists the Reviews by score with their frames and stars, equal scores in the order received, filtered by work type', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      const reviews = lastReviews(session);
      const byTitle = new Map(JOBS.map((job, index) => [job.title, seeded.jobIds[index]]));
      const titleOf = new Map([...byTitle].map(([title, id]) => [id, title]));
      assert.deepEqual(await titles(page), sortReviews(reviews).map((review) => titleOf.get(review.jobId)));
      const [twinA, twinB] = ['Twin Analyst A', 'Twin Analyst B'].map((title) => reviews.find((r) => r.jobId === byTitle.get(title)));
      assert.equal(twinA.result.review.score, twinB.result.review.score, 'the twins score alike');
      const shown = await titles(page);
      assert.ok(shown.indexOf('Twin Analyst A') < shown.indexOf('Twin Analyst B'));

      for (const review of reviews) {
        const { score } = review.result.review;
        const job = JOBS.find((j) => byTitle.get(j.title) === review.jobId);
        const item = page.locator(`li[data-review-id="${review.id}"]`);
        const stars = matchStars(score);
        assert.equal(await item.getAttribute('data-band'), scoreBand(score), job.title);
        assert.equal(await item.locator('[data-stars]').getAttribute('data-stars'), `${stars.filled}/${stars.count}`);
        assert.equal(await item.locator('svg[data-filled="true"]').count(), stars.filled);
        assert.equal(await item.locator('[data-stars]').getAttribute('title'), `Match score: ${score}%`);
        const workType = job.employmentType ?? 'Work type not provided';
        assert.equal(await item.locator('summary').getAttribute('aria-label'), `${job.title}, ${workType}, Match score: ${score}%`);
      }

      const cases = [
        ['Full time', ['Reporting Analyst', 'Twin Analyst A', 'Twin Analyst B']],
        ['Part time / Casual', ['Casual Data Helper']],
        ['Other work types', ['Contract Engineer']],
        ['Not provided', ['Warehouse Role']],
        ['All work types', shown],
      ];
      for (const [label, want] of cases) {
        await chooseFilter(page, label);
        const got = await titles(page);
        assert.deepEqual([...got].sort(), [...want].sort(), label);
        assert.deepEqual(got, shown.filter((title) => want.includes(title)), `${label}: the order stays`);
      }
    });
  });

  it('opens a card with the job, the Review\'s lists and its quotes, all as text', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      const reviews = lastReviews(session);
      const cases = [
        ['Reporting Analyst', 'Harbour Analytics · Sydney NSW · $120,000'],
        ['Contract Engineer', ''],
      ];
      for (const [title, jobLine] of cases) {
        const item = card(page, title);
        await item.locator('summary').click();
        const reviewId = Number(await item.getAttribute('data-review-id'));
        const review = reviews.find((r) => r.id === reviewId);
        const r = review.result.review;
        const body = item.locator('details > div');
        const paragraphs = await body.locator(':scope > p').allTextContents();
        assert.deepEqual(paragraphs, [
          ...(jobLine ? [jobLine] : []),
          `${review.result.matchLevel.replaceAll('_', ' ')} · ${r.summary}`,
        ], title);
        const lists = await body.locator('.grid > div').evaluateAll((blocks) =>
          blocks.map((block) => [block.querySelector('h3').textContent, [...block.querySelectorAll('li')].map((li) => li.textContent)]));
        assert.deepEqual(lists, [
          ['Requirements', r.keyRequirements],
          ['Matches', r.matches],
          ['Gaps', r.gaps],
          ['Risks and unknowns', r.unknowns],
        ]);
        const evidence = (heading) =>
          body.locator('div', { has: page.getByRole('heading', { name: heading, exact: true }) }).locator('li').evaluateAll((items) =>
            items.map((li) => [...li.querySelectorAll('p')].map((p) => p.textContent)));
        const quoted = (items) =>
          items.map((e) => [e.claim, `JD: ${e.jdQuote}`, `${e.candidateSource === 'cv' ? 'CV' : 'Supplemental information'}: ${e.candidateQuote}`]);
        if (r.evidence.length > 0) assert.deepEqual(await evidence('Supporting evidence'), quoted(r.evidence), title);
        if (r.constraintConflicts.length > 0) {
          assert.deepEqual(await evidence('Candidate constraint conflicts'), quoted(r.constraintConflicts), title);
        }
      }
      // The hostile quote is in the Contract Engineer's evidence, shown as typed.
      const quotes = await card(page, 'Contract Engineer').locator('q').allTextContents();
      assert.ok(quotes.some((quote) => quote.includes(HOSTILE)), JSON.stringify(quotes));
      assert.ok((await card(page, 'Reporting Analyst').getByRole('heading', { name: 'Candidate constraint conflicts' }).count()) === 1);
      const made = await page.evaluate(() => [document.querySelectorAll('main img, main script').length, window.__owned ?? null]);
      assert.deepEqual(made, [0, null]);
    });
  });

  it('marks a Favorite and deletes one Review after asking; a refused delete shows its text', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      const item = card(page, 'Warehouse Role');
      const reviewId = Number(await item.getAttribute('data-review-id'));
      await item.locator('summary').click();

      const release = session.hold('protect_job_reviews');
      await item.getByRole('button', { name: 'Add to Favorites' }).click();
      await panelStatus(page).filter({ hasText: 'Updating Favorites…' }).waitFor();
      assert.ok(await item.getByRole('button', { name: 'Delete Review' }).isDisabled());
      release();
      await item.getByText('Favorite — protected from bulk cleanup', { exact: true }).waitFor();
      await item.getByRole('button', { name: 'Remove from Favorites' }).waitFor();
      assert.deepEqual(session.sent('protect_job_reviews').map((c) => c.args), [{ jobId: seeded.jobIds[2], protected: true }]);

      const remove = item.getByRole('button', { name: 'Delete Review' });
      for (const close of ['Escape', 'Cancel deletion']) {
        await remove.click();
        const question = item.getByRole('alertdialog');
        assert.equal(await question.locator('p').textContent(),
          'Delete this Review even if protected by Favorites or Shortlist? The JD and current Profile remain saved. No credits are refunded.');
        if (close === 'Escape') await page.keyboard.press('Escape');
        else await question.getByRole('button', { name: 'Cancel deletion' }).click();
        await question.waitFor({ state: 'detached' });
        assert.ok(await focused(remove), `focus back after ${close}`);
      }

      // Another run holds the slot: the clean-up is refused and says so.
      await service.faults({ method: 'POST', path: 'v1/scans', times: 1, phase: 'before', delayMs: 3000 });
      const other = session.dispatch('scan_saved_job', scanArgs(seeded.profile, seeded.jobIds[1], true));
      await until(async () => (await service.requests()).some((r) => r.method === 'POST'), 'the other run at the service');
      await remove.click();
      await item.getByRole('button', { name: 'Confirm delete Review' }).click();
      await panelAlert(page).waitFor();
      assert.equal(await panelAlert(page).textContent(), 'QOB is already collecting jobs. Wait for the current run to finish.');
      await focusComesTo(remove, 'a refused delete: its card stays, and its button takes the focus');
      assert.ok('ok' in (await other));

      const held = session.hold('cleanup_local_reviews');
      await remove.click();
      await item.getByRole('button', { name: 'Confirm delete Review' }).click();
      await panelStatus(page).filter({ hasText: 'Deleting Review…' }).waitFor();
      held();
      await item.waitFor({ state: 'detached' });
      assert.equal(await panelAlert(page).count(), 0, 'the next action clears the message');
      assert.deepEqual(session.sent('cleanup_local_reviews').map((c) => c.args), [{ reviewId }, { reviewId }]);
      await chooseFilter(page, 'Not provided');
      await page.getByText('No saved Reviews match this work type. Choose another work type or All work types.', { exact: true }).waitFor();
    });
  });

  it('scans a job again only after asking, once for a double-click, charging once; a refused Scan shows its text', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      await page.locator('[data-balance]').getByText('Credits Remaining: 100').waitFor();
      const first = card(page, 'Reporting Analyst');
      const second = card(page, 'Casual Data Helper');
      for (const item of [first, second]) await item.locator('summary').click();

      const again = first.getByRole('button', { name: 'Scan again' });
      await again.click();
      const question = page.getByRole('alertdialog');
      assert.equal(await question.locator('p').textContent(),
        'This repeats the comparison and uses 1 credit on success. On success, this replaces the earlier Review for the same ' +
          'candidate content. A failed Scan keeps it.');
      await question.getByRole('button', { name: 'Keep saved Review' }).click();
      assert.ok(await focused(again));
      // One confirmation at a time across the cards.
      await again.click();
      await second.getByRole('button', { name: 'Scan again' }).click();
      assert.equal(await page.getByRole('alertdialog').count(), 1);
      assert.equal(await second.getByRole('alertdialog').count(), 1);
      await page.keyboard.press('Escape');

      const release = session.hold('scan_saved_job');
      await again.click();
      await first.getByRole('button', { name: 'Confirm Scan again' }).dblclick();
      await panelStatus(page).filter({ hasText: 'Comparing JD… Completed results are saved.' }).waitFor();
      assert.ok(await page.locator('form button[type="submit"]').isDisabled(), 'no automatic review while the panel is busy');
      // The other card's disabled "Scan again", out of the Tab order, is described by
      // the busy status shown above the cards.
      const blocked = second.getByRole('button', { name: 'Scan again' });
      assert.ok(await blocked.isDisabled());
      assert.deepEqual(await shownDescriptions(blocked), ['Comparing JD… Completed results are saved.']);
      release();
      await until(() => session.answered('scan_saved_job') === 1, 'the Scan');
      assert.deepEqual(session.sent('scan_saved_job').map((c) => c.args), [scanArgs(seeded.profile, seeded.jobIds[0], true)]);
      await page.locator('[data-balance]').getByText('Credits Remaining: 99', { exact: true }).waitFor();
      const { entries } = await service.ledger();
      assert.deepEqual(entries.filter((e) => e.kind !== 'adjust').map((e) => [e.kind, e.amount]), [['reserve', 1], ['consume', 1]]);
      await panelStatus(page).waitFor({ state: 'detached' });

      await service.faults({ method: 'POST', path: 'v1/scans', times: 1, status: 402, body: { code: 'insufficient_balance', retryable: false } });
      // The new Review's card is still open.
      const replaced = card(page, 'Reporting Analyst');
      await replaced.getByRole('button', { name: 'Scan again' }).click();
      await replaced.getByRole('button', { name: 'Confirm Scan again' }).click();
      await panelAlert(page).waitFor();
      const [, refused] = session.answersOf('scan_saved_job');
      assert.ok(refused.err.startsWith('Job Scan failed: '), refused.err);
      assert.equal(await panelAlert(page).textContent(), refused.err);
      await shownAll(page, JOBS.length);
    });
  });
});

describe('a Review scanned again', { skip }, () => {
  // Counts each time the card titled `title` is drawn closed.
  const countClosed = (page, title) =>
    page.evaluate((watched) => {
      window.__closed = 0;
      new MutationObserver(() => {
        for (const item of document.querySelectorAll('li[data-review-id]')) {
          if (item.querySelector('summary span span')?.textContent === watched && !item.querySelector('details').open) window.__closed += 1;
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['open'] });
    }, title);

  it('keeps its card open and gives the card\'s summary the focus, whether the Scan replaces the Review or fails', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      await page.locator('[data-balance]').getByText('Credits Remaining: 100').waitFor();
      const title = 'Reporting Analyst';
      await card(page, title).locator('summary').click();
      await countClosed(page, title);
      const cases = [
        // [what, fault of the Scan, the Review replaced]
        ['a new Review', null, true],
        ['a refused Scan', { method: 'POST', path: 'v1/scans', times: 1, status: 402, body: { code: 'insufficient_balance', retryable: false } }, false],
      ];
      for (const [what, fault, replaced] of cases) {
        if (fault) await service.faults(fault);
        const before = Number(await card(page, title).getAttribute('data-review-id'));
        const scans = session.answered('scan_saved_job');
        await card(page, title).getByRole('button', { name: 'Scan again' }).click();
        await card(page, title).getByRole('button', { name: 'Confirm Scan again' }).click();
        await until(() => session.answered('scan_saved_job') === scans + 1 && session.quiet(), `${what}: the Scan and the refresh`);
        await panelStatus(page).waitFor({ state: 'detached' });

        const item = card(page, title);
        const after = Number(await item.getAttribute('data-review-id'));
        assert.equal(after !== before, replaced, `${what}: ${before} then ${after}`);
        assert.ok(await item.locator('details').evaluate((details) => details.open), `${what}: the card is open`);
        assert.ok(await focused(item.locator('summary')), `${what}: the summary has the focus`);
        assert.equal(await page.evaluate(() => window.__closed), 0, `${what}: the card was never drawn closed`);
      }
      assert.equal(await panelAlert(page).count(), 1, 'the refusal is shown');
    });
  });
});

describe('the focus after an action from the keyboard', { skip }, () => {
  it('stays on the Favorites button as it turns, and in a field the person has moved to meanwhile', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      const item = card(page, 'Warehouse Role');
      await item.locator('summary').press('Enter');
      // Each press runs while the answer is held, so the busy panel has disabled the
      // button and dropped its focus before the action ends.
      const favorite = async (pressed) => {
        const release = session.hold('protect_job_reviews');
        await item.getByRole('button', { name: pressed }).press('Enter');
        await panelStatus(page).filter({ hasText: 'Updating Favorites…' }).waitFor();
        return release;
      };
      for (const [pressed, after] of [['Add to Favorites', 'Remove from Favorites'], ['Remove from Favorites', 'Add to Favorites']]) {
        (await favorite(pressed))();
        await focusComesTo(item.getByRole('button', { name: after }), pressed, { keyboard: true });
      }

      const release = await favorite('Add to Favorites');
      const keyword = page.getByLabel('Keyword');
      await keyword.press('End');
      await page.keyboard.type(' lead');
      release();
      await panelStatus(page).waitFor({ state: 'detached' });
      await until(() => session.quiet(), 'the refresh');
      assert.ok(await focused(keyword), 'the field keeps the focus');
      assert.equal(await keyword.inputValue(), 'Software Developer lead');
    });
  });

  it('goes to the next card once a Review is deleted, to the previous one after the last, and to the heading when none is left', async () => {
    await withPage(browser, withReviews(), async (session) => {
      const { page } = session;
      await shownAll(page, JOBS.length);
      await chooseFilter(page, 'Full time');
      await until(async () => (await cards(page).count()) === 3, 'the full-time cards');
      const [first, second, third] = await titles(page);
      const cases = [
        // [the card deleted, where the focus goes]
        [first, card(page, second).locator('summary')],
        [third, card(page, second).locator('summary')],
        [second, page.getByRole('heading', { name: 'Job Scan results' })],
      ];
      for (const [title, target] of cases) {
        const item = card(page, title);
        await item.locator('summary').press('Enter');
        await item.getByRole('button', { name: 'Delete Review' }).press('Enter');
        // The question takes the focus on its cancel button, after the confirm button.
        await focusComesTo(item.getByRole('button', { name: 'Cancel deletion' }), 'the question');
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Enter');
        await item.waitFor({ state: 'detached' });
        await focusComesTo(target, `${title} deleted`, { keyboard: true });
      }
      await page.getByText('No saved Reviews match this work type. Choose another work type or All work types.', { exact: true }).waitFor();
    });
  });
});

describe('how the cards are drawn', { skip }, () => {
  // Tokens with no place to break, as job descriptions carry them.
  const TOKEN = 'x'.repeat(150);
  const APPLY = 'https://careers.example.com/apply?job=81300001&utm_source=seek&utm_medium=listing&utm_campaign=reportinganalystsydneyautumn';
  const EMAIL = 'reporting.analytics.recruitment.team.sydney@harbouranalyticscareers.example.com.au';
  const MATCHED = 'Experience building SQL reporting dashboards in Python.\nMentor analysts.';
  const BANDS_CV = 'I build SQL reporting dashboards in Python for operations teams.\nI mentor analysts.\nI present findings to leaders.';
  // One job of each score band, the low one with the long texts.
  const DRAWN = [
    {
      externalId: '81300001',
      title: 'Long Texts',
      employmentType: 'Part time',
      description: `Experience building SQL reporting dashboards in Python with ${TOKEN}.\nExperience applying at ${APPLY}\n` +
        `Knowledge of contact ${EMAIL}\nKnowledge of Kubernetes clusters and Terraform modules.\nExperience with forklift licences.`,
    },
    { externalId: '81300002', title: 'Strong Match', employmentType: 'Full time', description: MATCHED },
    {
      externalId: '81300003',
      title: 'Potential Match',
      employmentType: 'Full time',
      description: `${MATCHED}\nPresent findings to leaders.\nKnowledge of Kubernetes clusters.`,
    },
  ];
  let drawn;
  before(async () => {
    if (skip) return;
    drawn = await seedReviews(service, DRAWN, BANDS_CV);
  });
  after(() => drawn?.remove());
  const withDrawn = () => ({ service, prepare: copyDataFrom(drawn) });

  it('keeps long job texts inside their card, shows each menu option on one line of its row, and passes the accessibility check', async () => {
    await withPage(browser, withDrawn(), async (session) => {
      const { page } = session;
      await shownAll(page, DRAWN.length);
      const item = card(page, 'Long Texts');
      await item.locator('summary').click();
      await item.getByText(EMAIL, { exact: false }).first().waitFor();
      assert.deepEqual(await overflowingIn(item), [], 'nothing inside the card is wider than the card');
      const main = page.locator('main');
      assert.ok(await main.evaluate((element) => element.scrollWidth <= element.clientWidth), 'no horizontal scrolling');

      // Headings go down one level at a time.
      const levels = await page.locator('h1, h2, h3, h4, h5, h6').evaluateAll((headings) =>
        headings.filter((heading) => heading.getClientRects().length > 0).map((heading) => Number(heading.tagName[1])));
      const jumps = levels.filter((level, index) => index > 0 && level > levels[index - 1] + 1);
      assert.deepEqual(jumps, [], `heading levels ${levels.join(',')}`);
      await assertAccessible(page, 'the search view with a Review open');

      for (const name of [/^Work type: /, /^Filter results by work type: /]) {
        const options = await measureMenu(page, page.getByRole('button', { name }));
        for (const option of options) {
          assert.deepEqual([option.rowHeight, option.lines, option.inside], [40, 1, true], `${name} ${option.label}`);
        }
        assert.equal(new Set(options.map((option) => option.start)).size, 1, `${name}: the labels line up`);
      }

      // Every card open: each one's Cover Letters are a region named after its job.
      for (const { title } of DRAWN.slice(1)) await card(page, title).locator('summary').click();
      for (const { title } of DRAWN) {
        await card(page, title).getByRole('region', { name: `Cover Letters for ${title}`, exact: true }).waitFor();
      }
      await assertAccessible(page, 'the search view with every Review open');
    });
  });

  it('draws text in readable contrast, errors apart from secondary text, and each band with its own colour and line', async () => {
    await withPage(browser, withDrawn(), async ({ page }) => {
      await shownAll(page, DRAWN.length);
      const bands = await cards(page).evaluateAll((items) =>
        items.map((item) => {
          const style = getComputedStyle(item);
          return { band: item.dataset.band, colour: style.borderTopColor, line: style.borderTopStyle };
        }));
      assert.deepEqual(bands.map((b) => b.band).sort(), ['low', 'potential', 'strong']);
      for (const [i, j] of [[0, 1], [0, 2], [1, 2]]) {
        const [a, b] = [bands[i], bands[j]];
        assert.notEqual(a.line, b.line, `${a.band} and ${b.band} frames: the line`);
        assert.ok(hueDistance(a.colour, b.colour) >= 60, `${a.band} ${a.colour} and ${b.band} ${b.colour}: the hue`);
      }

      // Muted text on a panel, secondary text, and the error colour (the empty stars).
      const muted = await coloursOf(page.getByText('Optional', { exact: true }));
      const secondary = await coloursOf(card(page, 'Long Texts').locator('summary span span').nth(1));
      const error = await coloursOf(card(page, 'Long Texts').locator('svg[data-filled="false"]').first());
      for (const [what, colours] of [['muted', muted], ['secondary', secondary], ['error', error]]) {
        const ratio = contrastRatio(colours.text, colours.background);
        assert.ok(ratio >= 4.5, `${what} text ${colours.text} on ${colours.background}: ${ratio.toFixed(2)}:1`);
      }
      assert.ok(hueDistance(error.text, secondary.text) >= 60, `error ${error.text} and secondary ${secondary.text}`);
    });
  });
});

describe('pending Scans', { skip }, () => {
  // A Scan whose answer was lost after the service charged it stays pending.
  const lostAnswer = async (session) => {
    await service.faults({ method: 'POST', path: 'v1/scans', times: 3, phase: 'after', action: 'close' });
    const answer = await session.dispatch('scan_saved_job', scanArgs(seeded.profile, seeded.jobIds[0], true));
    assert.ok('err' in answer, JSON.stringify(answer));
  };

  it('lists them and recovers them without a new Scan', async () => {
    await withPage(browser, withReviews({ beforeLoad: lostAnswer }), async (session) => {
      const { page } = session;
      const credits = page.getByRole('region', { name: 'Credits' });
      const pending = credits.locator('[data-pending] p');
      await until(async () => (await pending.count()) === 2, 'the pending Scan');
      const [[key]] = session.answersOf('pending_job_scans')[0].ok;
      assert.deepEqual(await pending.allTextContents(), [
        '1 unresolved Scans. Recover pending results checks existing operations without starting new inference.',
        `Operation ${key}: Recovery pending`,
      ]);
      await service.clearRequests();

      const release = session.hold('recover_pending_job_scans');
      await credits.getByRole('button', { name: 'Recover pending results' }).click();
      await credits.getByRole('status').filter({ hasText: 'Recovering pending results…' }).waitFor();
      assert.equal(await panelStatus(page).count(), 0, 'no busy line in the panel while recovering');
      assert.equal(await credits.getByRole('button', { name: 'Refresh balance' }).count(), 0);
      release();
      await credits.locator('[data-pending]').waitFor({ state: 'detached' });
      assert.deepEqual(session.sent('recover_pending_job_scans').map((c) => c.args), [{ credential: SERVICE_CREDENTIAL, evidenceId: seeded.profile.evidenceId }]);
      const sentToService = (await service.requests()).filter((r) => r.path.includes('v1/scans'));
      assert.deepEqual(sentToService.map((r) => r.method), ['GET'], 'only a poll of the pending operation');
    });
  });

  it('says when a pending Scan\'s request is gone, and shows a refused recovery in the credits area', async () => {
    const expired = async (session) => {
      await lostAnswer(session);
      runSql(session.dataDir, "UPDATE scan_operations SET request='' WHERE status='pending';");
    };
    await withPage(browser, withReviews({ beforeLoad: expired }), async (session) => {
      const { page } = session;
      const credits = page.getByRole('region', { name: 'Credits' });
      const line = credits.locator('[data-pending] p').nth(1);
      await line.waitFor();
      assert.match(await line.textContent(),
        /^Operation [0-9a-f-]{36}: Recovery window expired; request content cleared\. Accounting remains unresolved\.$/);

      await service.faults({ method: 'POST', path: 'v1/scans', times: 1, phase: 'before', delayMs: 3000 });
      const other = session.dispatch('scan_saved_job', scanArgs(seeded.profile, seeded.jobIds[1], true));
      await until(async () => (await service.requests()).some((r) => r.method === 'POST'), 'the other run at the service');
      await credits.getByRole('button', { name: 'Recover pending results' }).click();
      const alert = credits.getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.textContent(), 'QOB is already collecting jobs. Wait for the current run to finish.');
      await other;
    });
  });
});

describe('a long list of Reviews', { skip }, () => {
  let many;
  const COUNT = 40;
  before(async () => {
    if (skip) return;
    const same = 'Experience building SQL reporting dashboards.\nMentor analysts.';
    many = await seedReviews(service, Array.from({ length: COUNT }, (_, i) => ({
      externalId: String(81280000 + i),
      title: `Analyst ${String(i + 1).padStart(2, '0')}`,
      employmentType: 'Full time',
      description: same,
    })));
  });
  after(() => many?.remove());

  it('keeps equal scores in the order received, keeps an open card open through a reload, and loads each card\'s letters', async () => {
    await withPage(browser, { service, prepare: copyDataFrom(many) }, async (session) => {
      const { page } = session;
      await shownAll(page, COUNT);
      const reviews = lastReviews(session);
      assert.equal(new Set(reviews.map((r) => r.result.review.score)).size, 1, 'one score for all');
      const ids = await cards(page).evaluateAll((items) => items.map((item) => Number(item.dataset.reviewId)));
      assert.deepEqual(ids, reviews.map((r) => r.id));

      const open = cards(page).nth(19);
      await open.locator('summary').click();
      const handle = await open.elementHandle();
      const loads = session.sent('saved_job_reviews').length;
      await page.getByRole('button', { name: 'Refresh balance' }).click();
      await until(() => session.answered('saved_job_reviews') === loads + 1, 'the Reviews again');
      assert.ok(await handle.evaluate((item) => item.isConnected && item.querySelector('details').open), 'the same card, still open');
      await until(() => session.sent('saved_cover_letters').length >= COUNT, 'the letters of every card');
      const asked = new Set(session.sent('saved_cover_letters').map((c) => c.args.jobId));
      assert.equal(asked.size, COUNT);
      assert.equal(new Set(session.sent('cover_letter_policy').map((c) => JSON.stringify(c.args))).size, 1);
      assert.ok(session.sent('cover_letter_policy').length >= COUNT);
    });
  });
});
