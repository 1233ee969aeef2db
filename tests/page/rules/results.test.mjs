// The results panel's stars, filter, order, readiness, disabled-Scan reasons and
// credit texts.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  balanceLine,
  letterButtonLabel,
  letterConfirmText,
  lettersSectionName,
  lettersSectionNames,
  matchStars,
  notReadyReasonShown,
  passesWorkTypeFilter,
  pendingScanLine,
  resultsReady,
  reviewProfileName,
  SCAN_AGAIN_REASON_IDS,
  scanAgainReasonIds,
  scoreBand,
  sortReviews,
  usageRow,
} from '../../../web/src/rules/results.js';

describe('match score', () => {
  const cases = [
    [100, 'strong', { count: 4, filled: 4, size: 20 }],
    [90, 'strong', { count: 4, filled: 4, size: 20 }],
    [89, 'strong', { count: 3, filled: 3, size: 14 }],
    [81, 'strong', { count: 3, filled: 3, size: 14 }],
    // 80 is "potential" here, whatever band the service wrote.
    [80, 'potential', { count: 3, filled: 3, size: 14 }],
    [79, 'potential', { count: 3, filled: 2, size: 14 }],
    [70, 'potential', { count: 3, filled: 2, size: 14 }],
    [69, 'potential', { count: 3, filled: 1, size: 14 }],
    [60, 'potential', { count: 3, filled: 1, size: 14 }],
    [59, 'low', { count: 3, filled: 0, size: 14 }],
    [0, 'low', { count: 3, filled: 0, size: 14 }],
  ];
  for (const [score, band, stars] of cases) {
    it(`${score}: ${band}, ${stars.filled} of ${stars.count} stars`, () => {
      assert.equal(scoreBand(score), band);
      assert.deepEqual(matchStars(score), stars);
    });
  }
});

describe('work-type filter', () => {
  const types = [null, '', '  ', 'Full time', 'full-time', 'FULLTIME', 'Full   time', 'Part time', 'part-time', 'Casual/Vacation',
    'Full time, Casual', 'Contract/Temp', 'Fulltimer', 'Casualty ward'];
  // Which filters pass each type, in the order: all, fullTime, partTimeCasual, other, unknown.
  const passes = {
    null: [1, 0, 0, 0, 1],
    '': [1, 0, 0, 0, 1],
    '  ': [1, 0, 0, 0, 1],
    'Full time': [1, 1, 0, 0, 0],
    'full-time': [1, 1, 0, 0, 0],
    FULLTIME: [1, 1, 0, 0, 0],
    'Full   time': [1, 1, 0, 0, 0],
    'Part time': [1, 0, 1, 0, 0],
    'part-time': [1, 0, 1, 0, 0],
    'Casual/Vacation': [1, 0, 1, 0, 0],
    'Full time, Casual': [1, 1, 1, 0, 0],
    'Contract/Temp': [1, 0, 0, 1, 0],
    // Not whole words.
    Fulltimer: [1, 0, 0, 1, 0],
    'Casualty ward': [1, 0, 0, 1, 0],
  };
  const filters = ['all', 'fullTime', 'partTimeCasual', 'other', 'unknown'];
  for (const type of types) {
    it(`${JSON.stringify(type)}`, () => {
      const got = filters.map((filter) => (passesWorkTypeFilter(type, filter) ? 1 : 0));
      assert.deepEqual(got, passes[String(type)]);
    });
  }
});

describe('Review order and credit texts', () => {
  const review = (id, score) => ({ id, result: { review: { score } } });
  it('sorts by score, highest first, equal scores keeping the order received', () => {
    const got = sortReviews([review(1, 50), review(2, 90), review(3, 50), review(4, 90), review(5, 70)]);
    assert.deepEqual(got.map((r) => r.id), [2, 4, 5, 1, 3]);
    const ties = Array.from({ length: 40 }, (_, i) => review(40 - i, 75));
    assert.deepEqual(sortReviews(ties).map((r) => r.id), ties.map((r) => r.id));
  });

  it('is ready with a Profile, consent and credits, and nothing running', () => {
    const ok = { busy: false, profile: { id: 1 }, consent: true, balance: 1 };
    const cases = [
      [ok, true],
      [{ ...ok, busy: true }, false],
      [{ ...ok, profile: null }, false],
      [{ ...ok, consent: false }, false],
      [{ ...ok, balance: 0 }, false],
      [{ ...ok, balance: null }, false],
    ];
    for (const [state, want] of cases) assert.equal(resultsReady(state), want, JSON.stringify(state));
  });

  it('says automatic review is not ready only for a reason the person can act on, and not while one passes', () => {
    const ready = { autoReview: true, busy: false, collecting: false, balanceLoading: false, profile: { id: 1 }, consent: true, balance: 1 };
    const lacking = [{ profile: null }, { consent: false }, { balance: 0 }, { balance: null }];
    const passing = [{ busy: true }, { collecting: true }, { balanceLoading: true }, { autoReview: false }];
    assert.equal(notReadyReasonShown(ready), false, 'ready');
    for (const lack of lacking) {
      assert.equal(notReadyReasonShown({ ...ready, ...lack }), true, JSON.stringify(lack));
      for (const pass of passing) {
        assert.equal(notReadyReasonShown({ ...ready, ...lack, ...pass }), false, JSON.stringify({ ...lack, ...pass }));
      }
    }
  });

  it('names the shown reasons why "Scan again" is disabled, and none when it is enabled', () => {
    const ids = SCAN_AGAIN_REASON_IDS;
    const ok = { busyKind: null, collecting: false, profile: { id: 1 }, consentShown: false, balance: 5 };
    const cases = [
      [ok, undefined],
      [{ ...ok, busyKind: 'scan' }, ids.busy],
      [{ ...ok, busyKind: 'letter' }, ids.busy],
      // Recovery shows its status in the credits area, not in the panel.
      [{ ...ok, busyKind: 'recover' }, ids.recovering],
      [{ ...ok, collecting: true }, ids.collecting],
      [{ ...ok, profile: null }, ids.profile],
      [{ ...ok, consentShown: true }, ids.consent],
      [{ ...ok, balance: 0 }, ids.balance],
      [{ ...ok, balance: null }, ids.balance],
      [{ busyKind: 'delete', collecting: true, profile: null, consentShown: true, balance: null },
        `${ids.busy} ${ids.collecting} ${ids.profile} ${ids.consent} ${ids.balance}`],
    ];
    for (const [state, want] of cases) assert.equal(scanAgainReasonIds(state), want, JSON.stringify(state));
    // With automatic review on (the consent notice shown without consent), a reason is
    // named exactly when the button is disabled for the panel's state.
    for (const busyKind of [null, 'scan'])
      for (const collecting of [false, true])
        for (const profile of [null, { id: 1 }])
          for (const consent of [false, true])
            for (const balance of [null, 0, 1]) {
              const ready = resultsReady({ busy: busyKind !== null, profile, consent, balance });
              const named = scanAgainReasonIds({ busyKind, collecting, profile, consentShown: !consent, balance });
              assert.equal(named === undefined, ready && !collecting, JSON.stringify({ busyKind, collecting, profile, consent, balance }));
            }
  });

  it('writes the balance, usage rows, pending Scans and the Cover Letter texts', () => {
    assert.equal(balanceLine(null, 0), 'Credit balance unavailable');
    assert.equal(balanceLine(12, 0), 'Credits Remaining: 12');
    assert.equal(balanceLine(12, 3), 'Credits Remaining: 12 · Reserved by API: 3');
    const item = { time: 't', operationId: 'op', status: 'refund_pending', consumed: 1, grantType: 'bonus', errorCode: 'provider_timeout' };
    assert.deepEqual(usageRow(item, (time) => `at ${time}`), ['at t', 'op', 'refund pending', '1 credits', 'bonus', 'provider timeout']);
    assert.equal(usageRow({ ...item, errorCode: null }, String)[5], '—');
    assert.equal(pendingScanLine(['k1', true]), 'Operation k1: Recovery pending');
    assert.equal(pendingScanLine(['k2', false]),
      'Operation k2: Recovery window expired; request content cleared. Accounting remains unresolved.');
    const one = { model: 'gpt-letter', creditCost: 1 };
    const nine = { model: 'gpt-letter', creditCost: 9 };
    assert.equal(letterButtonLabel(false, null), 'Generate Cover Letter');
    assert.equal(letterButtonLabel(false, one), 'Generate Cover Letter · 1 credit');
    assert.equal(letterButtonLabel(true, nine), 'Generate another Cover Letter · 9 credits');
    assert.equal(letterConfirmText(nine, 12),
      'Successful generation uses 9 credits. Available: 12. Your selected CV, supplemental information, JD and Review ' +
        'are sent to QOB API and OpenAI using gpt-letter. Existing versions remain saved.');
    assert.match(letterConfirmText(one, 1), /^Successful generation uses 1 credit\. Available: 1\. /);
    const names = [
      ['Reporting Analyst', 'Harbour Analytics', 'Cover Letters for Reporting Analyst at Harbour Analytics'],
      ['Reporting Analyst', null, 'Cover Letters for Reporting Analyst'],
      ['Saved job', undefined, 'Cover Letters for Saved job'],
      ['Reporting Analyst', '', 'Cover Letters for Reporting Analyst'],
    ];
    for (const [title, company, want] of names) assert.equal(lettersSectionName(title, company), want, `${title} ${company}`);
  });

  it('finds the Profile a Review was made for by its evidence, archived or not', () => {
    const profiles = [
      { id: 1, evidenceId: 11, name: 'Analyst', archived: false },
      { id: 2, evidenceId: 12, name: 'Engineer', archived: true },
    ];
    const cases = [
      [11, profiles, 'Analyst'],
      [12, profiles, 'Engineer'],
      // Evidence no Profile has now: a Profile since changed.
      [10, profiles, null],
      [10, [], null],
      // The Profiles not read yet.
      [11, null, undefined],
    ];
    for (const [evidenceId, list, want] of cases) assert.equal(reviewProfileName(evidenceId, list), want, `${evidenceId} ${JSON.stringify(list)}`);
  });

  it('tells apart the Cover Letters sections of cards that would share a name, and only those', () => {
    const job = (id, location, title = 'Reporting Analyst', company = 'Harbour Analytics') => ({ id, title, company, location });
    // Job 1's card, of a Review made for the Profile named `profile` (null for an
    // earlier Profile, undefined while unknown).
    const scanned = (profile) => ({ ...job('1', 'Sydney NSW'), profile });
    const base = 'Cover Letters for Reporting Analyst at Harbour Analytics';
    const cases = [
      ['another title', [job('1', 'Sydney NSW'), job('2', 'Sydney NSW', 'Data Engineer')],
        [base, 'Cover Letters for Data Engineer at Harbour Analytics']],
      ['another company', [job('1', 'Sydney NSW'), job('2', 'Sydney NSW', 'Reporting Analyst', 'Coastal Energy')],
        [base, 'Cover Letters for Reporting Analyst at Coastal Energy']],
      ['two locations', [job('1', 'Sydney NSW'), job('2', 'Melbourne VIC')], [`${base}, Sydney NSW`, `${base}, Melbourne VIC`]],
      ['one location twice, one elsewhere', [job('1', 'Sydney NSW'), job('2', 'Melbourne VIC'), job('3', 'Sydney NSW')],
        [`${base}, Job ID 1`, `${base}, Melbourne VIC`, `${base}, Job ID 3`]],
      ['no location', [job('1', null), job('2', ''), job('3', undefined)], [`${base}, Job ID 1`, `${base}, Job ID 2`, `${base}, Job ID 3`]],
      ['jobs no longer saved', [{ id: 7, title: 'Saved job' }, { id: 8, title: 'Saved job' }],
        ['Cover Letters for Saved job, Job ID 7', 'Cover Letters for Saved job, Job ID 8']],
      ['none', [], []],
      // One job drawn twice or more: by its Reviews' Profiles.
      ['one job under two Profiles', [scanned('Analyst'), scanned('Engineer')], [`${base}, Profile Analyst`, `${base}, Profile Engineer`]],
      ['one job before and after a CV change', [scanned(null), scanned('Analyst')], [`${base}, earlier Profile`, `${base}, Profile Analyst`]],
      ['one job under two earlier Profiles and the current one', [scanned(null), scanned('Analyst'), scanned(null)],
        [`${base}, earlier Profile, 1 of 2`, `${base}, Profile Analyst`, `${base}, earlier Profile, 2 of 2`]],
      ['one job under two Profiles of one name', [scanned('Analyst'), scanned('Analyst')],
        [`${base}, Profile Analyst, 1 of 2`, `${base}, Profile Analyst, 2 of 2`]],
      ['one job while the Profiles are unknown', [scanned(undefined), scanned(undefined)], [`${base}, 1 of 2`, `${base}, 2 of 2`]],
      ['one job twice and another in the same place', [scanned('Analyst'), scanned('Engineer'), { ...job('2', 'Sydney NSW'), profile: 'Analyst' }],
        [`${base}, Job ID 1`, `${base}, Profile Engineer`, `${base}, Job ID 2`]],
      // A company whose name holds a comma reads like a location added to another.
      ['a company named like another in a place', [
        job('1', 'Brisbane QLD', 'Reporting Analyst', 'Harbour Analytics, Sydney NSW'), job('2', 'Sydney NSW'), job('3', 'Melbourne VIC')],
      [`${base}, Sydney NSW, Brisbane QLD`, `${base}, Sydney NSW, Job ID 2`, `${base}, Melbourne VIC`]],
      ['a company named like a count', [scanned(undefined), scanned(undefined), job('2', 'Sydney NSW', 'Reporting Analyst', 'Harbour Analytics, 1 of 2')],
        [`${base}, 1 of 2 (2)`, `${base}, 2 of 2`, `${base}, 1 of 2`]],
    ];
    for (const [what, jobs, want] of cases) {
      const got = lettersSectionNames(jobs);
      assert.deepEqual(got, want, what);
      assert.equal(new Set(got).size, got.length, `${what}: every name differs`);
    }
  });
});
