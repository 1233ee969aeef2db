// The "Job Scan results" panel: frames, stars, the work-type filter, the order of
// Reviews, the credit texts, readiness and the Cover Letter texts.

// The frame of a Review card: above 80 strong, 60 to 80 potential, below 60 low.
export function scoreBand(score) {
  if (score > 80) return 'strong';
  if (score >= 60) return 'potential';
  return 'low';
}

// The match stars: 4 large ones, all filled, from 90; else 3 small ones, filled 3
// from 80, 2 from 70, 1 from 60.
export function matchStars(score) {
  if (score >= 90) return { count: 4, filled: 4, size: 20 };
  const filled = score >= 80 ? 3 : score >= 70 ? 2 : score >= 60 ? 1 : 0;
  return { count: 3, filled, size: 14 };
}

const FULL_TIME = /\bfull[\s-]*time\b/i;
const PART_TIME_OR_CASUAL = /\bpart[\s-]*time\b|\bcasual\b/i;

// Whether a job's employment type passes the work-type filter.
export function passesWorkTypeFilter(employmentType, filter) {
  if (filter === 'all') return true;
  if (typeof employmentType !== 'string' || employmentType.trim() === '') return filter === 'unknown';
  const full = FULL_TIME.test(employmentType);
  const partOrCasual = PART_TIME_OR_CASUAL.test(employmentType);
  if (filter === 'fullTime') return full;
  if (filter === 'partTimeCasual') return partOrCasual;
  if (filter === 'other') return !full && !partOrCasual;
  return false;
}

// Highest score first; equal scores keep the order received.
export function sortReviews(reviews) {
  return reviews
    .map((review, index) => ({ review, index }))
    .sort((a, b) => b.review.result.review.score - a.review.result.review.score || a.index - b.index)
    .map(({ review }) => review);
}

export const underscoresAsSpaces = (text) => String(text).replaceAll('_', ' ');

export const creditWord = (count) => (count === 1 ? 'credit' : 'credits');

// The credits area's balance line; `balance` null when unknown.
export function balanceLine(balance, reserved) {
  if (balance === null) return 'Credit balance unavailable';
  return `Credits Remaining: ${balance}${reserved !== 0 ? ` · Reserved by API: ${reserved}` : ''}`;
}

export function usageBalanceLine({ remaining, reserved, purchased, bonus }) {
  return `Available: ${remaining} · Reserved: ${reserved} · Purchased: ${purchased} · Bonus: ${bonus}`;
}

// One row of the usage table, as shown; `formatTime` turns the item's time into a
// local date and time.
export function usageRow(item, formatTime) {
  return [
    formatTime(item.time),
    String(item.operationId),
    underscoresAsSpaces(item.status),
    `${item.consumed} credits`,
    String(item.grantType),
    item.errorCode === null || item.errorCode === undefined || item.errorCode === '' ? '—' : underscoresAsSpaces(item.errorCode),
  ];
}

// The line of one pending Scan.
export function pendingScanLine([key, requestStored]) {
  return `Operation ${key}: ${
    requestStored ? 'Recovery pending' : 'Recovery window expired; request content cleared. Accounting remains unresolved.'
  }`;
}

// Whether a Scan or an automatic review may run.
export function resultsReady({ busy, profile, consent, balance }) {
  return !busy && profile !== null && consent && balance !== null && balance > 0;
}

// Whether the search view says in words that automatic review is not ready: only for
// a reason the person can act on (no Profile, no consent, a balance of 0 or one that
// could not be read). A panel action, a run or a balance still being read is a
// passing reason, and the sentence would tell them to turn off a switch that is
// disabled or that they need not touch.
export function notReadyReasonShown({ autoReview, busy, collecting, balanceLoading, profile, consent, balance }) {
  if (!autoReview || busy || collecting || balanceLoading) return false;
  return !resultsReady({ busy: false, profile, consent, balance });
}

// The ids of the shown texts that say why "Scan again" is disabled, for its
// aria-describedby: a disabled button is out of the Tab order, so its description is
// how keyboard and screen-reader users learn the reason. A reason with no text on
// screen (the consent notice hides while automatic review is off) is left out;
// undefined when no reason is shown.
export const SCAN_AGAIN_REASON_IDS = {
  busy: 'results-busy',
  recovering: 'credits-recovering',
  collecting: 'search-run-status',
  profile: 'search-current-profile',
  consent: 'consent-notice-text',
  balance: 'credits-balance',
};
export function scanAgainReasonIds({ busyKind, collecting, profile, consentShown, balance }) {
  const ids = [];
  if (busyKind === 'recover') ids.push(SCAN_AGAIN_REASON_IDS.recovering);
  else if (busyKind !== null) ids.push(SCAN_AGAIN_REASON_IDS.busy);
  if (collecting) ids.push(SCAN_AGAIN_REASON_IDS.collecting);
  if (profile === null) ids.push(SCAN_AGAIN_REASON_IDS.profile);
  if (consentShown) ids.push(SCAN_AGAIN_REASON_IDS.consent);
  if (balance === null || balance < 1) ids.push(SCAN_AGAIN_REASON_IDS.balance);
  return ids.length > 0 ? ids.join(' ') : undefined;
}

// The accessible name of a job's Cover Letters section: after the job, so that the
// sections of several open cards can be told apart.
export function lettersSectionName(title, company) {
  return typeof company === 'string' && company !== '' ? `Cover Letters for ${title} at ${company}` : `Cover Letters for ${title}`;
}

// The name of the Profile a Review was made for, found by its evidence among
// `profiles` (every Profile, archived ones too): null for an earlier Profile (one
// whose CV or supplemental information has changed since, so none has that evidence
// now), undefined while the Profiles are unknown.
export function reviewProfileName(evidenceId, profiles) {
  if (!Array.isArray(profiles)) return undefined;
  return profiles.find((profile) => profile.evidenceId === evidenceId)?.name ?? null;
}

// What may tell a card's section apart from another's, in the order tried: the job's
// location, its listing id, and the Profile of its Review (one job scanned under two
// Profiles, or before and after a CV was changed, is two cards). Null when the card
// has none.
const PROFILE_PART = 2;
const NAME_PARTS = [
  ({ location }) => (typeof location === 'string' && location !== '' ? location : null),
  ({ id }) => `Job ID ${id}`,
  ({ profile }) => (profile === undefined ? null : profile === null ? 'earlier Profile' : `Profile ${profile}`),
];

// The names of the Cover Letters sections of the cards shown, in order, given each
// card's job and Review: {title, company, location, id, profile} (`profile` as
// `reviewProfileName` answers it). A name two cards would share gets what tells each
// apart: the first part of its own that no other of those cards has, else the first
// that not all of them share, and so on while any two names are alike (a company
// named "Acme, Sydney" reads like "Acme" in Sydney). Cards that nothing tells apart
// (one job under two Profiles of one name, or under two earlier ones) say the Profile
// they share, which is why each is there, and are counted, "1 of 2": no two names
// are ever the same.
export function lettersSectionNames(cards) {
  const names = cards.map(({ title, company }) => lettersSectionName(title, company));
  const used = cards.map(() => new Set());
  for (let changed = true; changed; ) {
    changed = false;
    for (const group of sharedNames(names)) {
      const values = NAME_PARTS.map((part) => group.map((index) => part(cards[index])));
      group.forEach((index, member) => {
        const usable = NAME_PARTS.map((_, k) => k).filter((k) => !used[index].has(k) && values[k][member] !== null);
        const own = (k) => values[k].filter((value) => value === values[k][member]).length === 1;
        const narrows = (k) => new Set(values[k]).size > 1;
        const chosen = usable.find(own) ?? usable.find(narrows) ?? usable.find((k) => k === PROFILE_PART);
        if (chosen === undefined) return;
        used[index].add(chosen);
        names[index] = `${names[index]}, ${values[chosen][member]}`;
        changed = true;
      });
    }
  }
  return countedApart(names);
}

// The indexes of the names that more than one card has, a list for each name.
function sharedNames(names) {
  const byName = new Map();
  names.forEach((name, index) => byName.set(name, [...(byName.get(name) ?? []), index]));
  return [...byName.values()].filter((indexes) => indexes.length > 1);
}

// Numbers the cards of each name still shared, in the order shown, keeping clear of
// every name already given.
function countedApart(names) {
  const groups = sharedNames(names);
  if (groups.length === 0) return names;
  const taken = new Set(names);
  const result = [...names];
  for (const group of groups) {
    group.forEach((index, position) => {
      const counted = `${names[index]}, ${position + 1} of ${group.length}`;
      let name = counted;
      for (let extra = 2; taken.has(name); extra += 1) name = `${counted} (${extra})`;
      taken.add(name);
      result[index] = name;
    });
  }
  return result;
}

// The Cover Letter buttons' and confirmation's texts, given the policy.
export function letterButtonLabel(hasLetters, policy) {
  const base = hasLetters ? 'Generate another Cover Letter' : 'Generate Cover Letter';
  return policy === null ? base : `${base} · ${policy.creditCost} ${creditWord(policy.creditCost)}`;
}

export function letterConfirmText(policy, balance) {
  return (
    `Successful generation uses ${policy.creditCost} ${creditWord(policy.creditCost)}. Available: ${balance}. ` +
    'Your selected CV, supplemental information, JD and Review are sent to QOB API and OpenAI using ' +
    `${policy.model}. Existing versions remain saved.`
  );
}
