// The readers of native replies: what each accepts and refuses, and the text a
// rejection shows.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  messageOf,
  readCleanupResult,
  readCoverLetters,
  readCreditBalance,
  readItemOutcomes,
  readLetterPolicy,
  readPendingScans,
  readProfileList,
  readSavedJobs,
  readSavedReviews,
  readSearchReply,
  readStorageUsage,
  readUsage,
} from '../../../web/src/rules/replies.js';

describe('reply readers', () => {
  const job = {
    id: 1,
    source: 'seek',
    sourceExternalId: null,
    canonicalUrl: 'https://www.seek.com.au/job/1',
    title: 'Analyst',
    company: null,
    location: 'Sydney',
    employmentType: null,
    salary: null,
    postedAt: null,
    shortDescription: null,
    description: 'Do analysis.',
    createdAt: '2025-01-01T00:00:00.000Z',
    updatedAt: '2025-01-01T00:00:00.000Z',
  };
  const profile = { id: 1, name: 'P', cv: 'c', supplemental: '', language: 'en', archived: false, evidenceId: 4 };
  const cases = [
    ['saved jobs', readSavedJobs, { jobs: [job] }, true],
    ['no saved jobs', readSavedJobs, { jobs: [] }, true],
    ['saved jobs without the list', readSavedJobs, {}, false],
    ['a saved job without its title', readSavedJobs, { jobs: [{ ...job, title: undefined }] }, false],
    ['a saved job with a numeric company', readSavedJobs, { jobs: [{ ...job, company: 7 }] }, false],
    ['a saved job with a text id', readSavedJobs, { jobs: [{ ...job, id: '1' }] }, false],
    ['Profiles', readProfileList, { profiles: [profile], selectedId: 1 }, true],
    ['Profiles, none selected', readProfileList, { profiles: [], selectedId: null }, true],
    ['Profiles without the selection', readProfileList, { profiles: [] }, false],
    ['a Profile without archived', readProfileList, { profiles: [{ ...profile, archived: undefined }], selectedId: null }, false],
    ['storage usage', readStorageUsage, { bytes: 12, warning: false }, true],
    ['storage usage without bytes', readStorageUsage, { warning: false }, false],
    ['storage usage in text', readStorageUsage, { bytes: '12', warning: false }, false],
    ['storage usage without the warning', readStorageUsage, { bytes: 12 }, false],
    ['a clean-up result', readCleanupResult, { removed: 2, usage: { bytes: 12, warning: false } }, true],
    ['a clean-up result without its usage', readCleanupResult, { removed: 2 }, false],
    ['a clean-up result with a fraction removed', readCleanupResult, { removed: 1.5, usage: { bytes: 1, warning: false } }, false],
  ];
  for (const [name, read, reply, readable] of cases) {
    it(`${name}: ${readable ? 'read' : 'refused'}`, () => assert.equal(read(reply) !== null, readable));
  }
  it('refuses every reply that is not an object', () => {
    for (const read of [readSavedJobs, readProfileList, readStorageUsage, readCleanupResult]) {
      for (const reply of [null, 'text', 3, [], true]) assert.equal(read(reply), null, `${read.name} ${JSON.stringify(reply)}`);
    }
  });
  it('shows a rejection text, else the step\'s own', () => {
    assert.equal(messageOf('Profile no longer exists.', 'fixed'), 'Profile no longer exists.');
    assert.equal(messageOf('', 'fixed'), 'fixed');
    assert.equal(messageOf(new Error('boom'), 'fixed'), 'fixed');
    assert.equal(messageOf(null, 'fixed'), 'fixed');
  });
});

describe('readers of the search and results replies', () => {
  const evidence = { claim: 'c', jdQuote: 'j', candidateQuote: 'q', candidateSource: 'cv' };
  const savedReview = {
    id: 1, jobId: 2, protected: false, validity: [],
    result: { matchLevel: 'strong_match', review: { score: 85, summary: 's', keyRequirements: ['r'], matches: [], gaps: [],
      unknowns: [], evidence: [evidence], constraintConflicts: [] } },
  };
  const withReview = (change) => ({ ...savedReview, result: { ...savedReview.result, review: { ...savedReview.result.review, ...change } } });
  const usage = { balance: { remaining: 1, reserved: 0, purchased: 1, bonus: 0 }, items: [], nextCursor: null };
  const item = { url: 'u', outcome: { kind: 'notSaved', outcome: { kind: 'accessChallenge' } }, error: null, diagnostics: null };
  const cases = [
    ['search cards', readSearchReply, { outcome: { kind: 'searchCards', cards: [{ url: 'u' }] }, diagnostics: null }, true],
    ['no results', readSearchReply, { outcome: { kind: 'emptyResults' }, diagnostics: {} }, true],
    ['cards without a list', readSearchReply, { outcome: { kind: 'searchCards' }, diagnostics: null }, false],
    ['a card without a URL', readSearchReply, { outcome: { kind: 'searchCards', cards: [{}] }, diagnostics: null }, false],
    ['a search without an outcome', readSearchReply, { diagnostics: null }, false],
    ['listings', readItemOutcomes, [item, { url: 'v', outcome: null, error: 'e', diagnostics: null }], true],
    ['a listing with neither outcome nor error', readItemOutcomes, [{ url: 'u', outcome: null, error: null }], false],
    ['a listing saved without its job', readItemOutcomes, [{ url: 'u', outcome: { kind: 'saved' }, error: null }], false],
    ['pending Scans', readPendingScans, [['k', true], ['l', false]], true],
    ['a pending Scan of three', readPendingScans, [['k', true, 1]], false],
    ['a balance', readCreditBalance, { remaining: 3, reserved: 1 }, true],
    ['a balance without its reservation', readCreditBalance, { remaining: 3 }, true],
    ['a balance in text', readCreditBalance, { remaining: '3' }, false],
    ['Reviews', readSavedReviews, [savedReview], true],
    ['a Review without validity', readSavedReviews, [{ ...savedReview, validity: undefined }], false],
    ['a Review with a text score', readSavedReviews, [withReview({ score: '85' })], false],
    ['a Review with a quote missing', readSavedReviews, [withReview({ evidence: [{ ...evidence, jdQuote: null }] })], false],
    ['usage', readUsage, usage, true],
    ['usage with a number cursor', readUsage, { ...usage, nextCursor: 3 }, false],
    ['usage without the bonus', readUsage, { ...usage, balance: { remaining: 1, reserved: 0, purchased: 1 } }, false],
    ['letters', readCoverLetters, [{ id: 1, jobId: 2, candidateHash: 'h', result: { text: 't', model: 'm' } }], true],
    ['a letter without its text', readCoverLetters, [{ id: 1, result: { model: 'm' } }], false],
  ];
  for (const [name, read, reply, readable] of cases) {
    it(`${name}: ${readable ? 'read' : 'refused'}`, () => assert.equal(read(reply) !== null, readable));
  }
  it('tells a missing Cover Letter policy from one it cannot read', () => {
    assert.deepEqual(readLetterPolicy({ model: 'm', creditCost: 1 }), { model: 'm', creditCost: 1 });
    assert.equal(readLetterPolicy(null), null);
    assert.equal(readLetterPolicy({ model: 'm' }), undefined);
    assert.equal(readLetterPolicy('m'), undefined);
  });
});
