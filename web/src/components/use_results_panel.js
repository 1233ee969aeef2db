import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { messageOf, readCreditBalance, readPendingScans, readSavedReviews, readUsage } from '../rules/replies.js';
import { resultsReady } from '../rules/results.js';
import { useLatestRequest } from './use_latest_request.js';
import { movesSoFar } from './use_settled_focus.js';

export const PENDING_NOT_READ = 'Could not read pending Scans. Retry before starting a new comparison.';
export const CONSENT_NOT_READ = 'Could not read AI transfer consent.';
export const REVIEWS_NOT_READ = 'Could not open saved Job Reviews.';
export const BALANCE_NOT_READ = 'Could not load your Credit balance. Retry Refresh balance.';
export const SCAN_FAILED = 'Job Scan failed. Saved results remain available.';
export const SCAN_REFRESH_FAILED = 'Could not refresh results or quota. Retry before starting again.';
export const FAVORITES_FAILED = 'Could not update Favorite protection. Retry.';
export const DELETE_FAILED = 'Could not delete this Review. Retry after pending work is resolved.';
export const RECOVERY_FAILED = 'Could not recover pending results. No new Scan was requested.';
export const RECOVERY_REFRESH_FAILED = 'Could not refresh your Credit balance. Retry Refresh balance.';
export const CONSENT_NOT_SAVED = 'Could not save AI transfer consent.';
export const USAGE_FAILED = 'Could not load usage. Retry usage.';

// A refresh step whose reply came in another shape: a failure without a text.
const UNREADABLE = Object.freeze({ rejection: null });

// Functions that keep their identity across renders yet always run the newest
// `actions`, so the pieces that receive them re-render only when what they show
// changes.
function useStableActions(actions) {
  const latest = useRef(actions);
  latest.current = actions;
  return useMemo(
    () => Object.fromEntries(Object.keys(actions).map((name) => [name, (...args) => latest.current[name](...args)])),
    [],
  );
}

// One action at a time: `busy` is taken synchronously through a ref, before any
// command is sent, so a second press in the same moment finds it taken.
function useBusy() {
  const [busy, setBusy] = useState(null); // null, or {kind, label}
  const busyRef = useRef(null);
  const begin = useCallback((kind, label) => {
    if (busyRef.current !== null) return false;
    busyRef.current = { kind, label };
    setBusy(busyRef.current);
    return true;
  }, []);
  const end = useCallback(() => {
    busyRef.current = null;
    setBusy(null);
  }, []);
  const isBusyNow = useCallback(() => busyRef.current !== null, []);
  return { busy, begin, end, isBusyNow };
}

// The pending Scans, read once at start, and the balance, read whenever the
// credential or the results revision changes. `balanceLoading` holds while the
// newest balance request runs, so an unknown balance that is still being read can be
// told from one that could not be read.
function useCredits({ credentialText, credential, resultsRevision }) {
  const [pending, setPending] = useState([]);
  const [balance, setBalance] = useState(null);
  const [reserved, setReserved] = useState(0);
  const [balanceError, setBalanceError] = useState('');
  const [balanceLoading, setBalanceLoading] = useState(true);
  const quotaRequests = useLatestRequest();

  // Reads the balance and, unless a newer request has begun meanwhile, keeps it. The
  // balance and the end of loading are set in one step: a render between them would
  // take the balance still unknown for one that could not be read. Answers the
  // failure as a refresh step does ({rejection}) or null, and `isLatest`.
  const readQuota = async () => {
    const isLatest = quotaRequests.start();
    setBalanceLoading(true);
    let failure = null;
    try {
      const quota = readCreditBalance(await invoke('job_scan_quota', { credential: credentialText }));
      if (quota === null) failure = UNREADABLE;
      else if (isLatest()) {
        setBalance(quota.remaining);
        setReserved(quota.reserved);
      }
    } catch (rejection) {
      failure = { rejection };
    }
    if (isLatest()) setBalanceLoading(false);
    return { failure, isLatest };
  };

  useLayoutEffect(() => {
    invoke('pending_job_scans').then(
      (reply) => {
        const list = readPendingScans(reply);
        if (list === null) setBalanceError(PENDING_NOT_READ);
        else setPending(list);
      },
      () => setBalanceError(PENDING_NOT_READ),
    );
  }, []);

  useLayoutEffect(() => {
    setBalance(null);
    readQuota().then(({ failure, isLatest }) => failure !== null && isLatest() && setBalanceError(BALANCE_NOT_READ));
  }, [credential, resultsRevision]);

  return { pending, setPending, balance, setBalance, reserved, balanceError, setBalanceError, balanceLoading, readQuota };
}

// The saved Reviews of the selected evidence, emptied when the evidence or the
// credential changes and read again with each results revision.
function useReviews({ evidenceId, credential, resultsRevision, setPanelError }) {
  const [reviews, setReviews] = useState([]);
  const reviewsRequests = useLatestRequest();
  const seenPair = useRef(null);
  useLayoutEffect(() => {
    const pair = `${evidenceId}\n${credential}`;
    if (seenPair.current !== null && seenPair.current !== pair) setReviews([]);
    seenPair.current = pair;
    const isLatest = reviewsRequests.start();
    invoke('saved_job_reviews', { evidenceId, credential }).then(
      (reply) => {
        if (!isLatest()) return;
        const list = readSavedReviews(reply);
        if (list === null) setPanelError(REVIEWS_NOT_READ);
        else setReviews(list);
      },
      () => isLatest() && setPanelError(REVIEWS_NOT_READ),
    );
  }, [evidenceId, credential, resultsRevision]);
  return { reviews, setReviews, reviewsRequests };
}

// The credit history: hidden, or shown with its document, loading or error. One
// page at a time: the first without a cursor; an older page is appended to the one
// shown. An answer for an earlier credential is dropped.
function useUsage({ credentialText, generation }) {
  const [usage, setUsage] = useState({ document: null, shown: false, loading: false, error: '' });
  const loadUsage = async (cursor) => {
    const mine = generation.current;
    setUsage((shown) => ({ ...shown, shown: true, loading: true, error: '' }));
    let page = null;
    try {
      page = readUsage(await invoke('job_scan_usage', { credential: credentialText, cursor }));
    } catch {
      page = null;
    }
    if (mine !== generation.current) return;
    setUsage((shown) => {
      if (page === null) return { ...shown, loading: false, error: USAGE_FAILED };
      const document =
        cursor !== null && shown.document !== null ? { ...page, items: [...shown.document.items, ...page.items] } : page;
      return { ...shown, document, loading: false };
    });
  };
  const closeUsage = () => setUsage((shown) => ({ ...shown, shown: false }));
  const forgetUsage = () => setUsage({ document: null, shown: false, loading: false, error: '' });
  return { usage, loadUsage, closeUsage, forgetUsage };
}

// The state of the "Job Scan results" panel and its actions, in slices for the
// pieces the search view places: `consentNotice`, `credits`, `results` (the panel
// and its cards), `letters` (each card's Cover Letters) and `search` (what "Search
// SEEK" reads). Each slice keeps its identity until what it holds changes.
export function useResultsPanel({ credential, selectedProfile, resultsRevision, onReloadSavedJobs, onLettersChanged }) {
  const evidenceId = selectedProfile?.evidenceId ?? 0;
  // The commands that require the credential get the empty text when there is none,
  // which the service refuses like any other unknown credential.
  const credentialText = credential ?? '';

  const [consent, setConsent] = useState(false);
  const [filter, setFilter] = useState('all');
  const [deleteConfirmation, setDeleteConfirmation] = useState(null);
  const [scanAgainConfirmation, setScanAgainConfirmation] = useState(null);
  const [panelError, setPanelError] = useState('');
  // The job whose Review "Scan again" is replacing: its card, the new one or the one
  // kept, is drawn open, and its summary takes the focus once the Scan has `settled`,
  // unless the person has moved `since` it began.
  const [rescanned, setRescanned] = useState(null); // null, or {jobId, settled, since}

  const { busy, begin, end, isBusyNow } = useBusy();
  const credits = useCredits({ credentialText, credential, resultsRevision });
  const { pending, balance, reserved, balanceError, setBalance, setBalanceError } = credits;
  const { reviews, setReviews, reviewsRequests } = useReviews({ evidenceId, credential, resultsRevision, setPanelError });
  // Raised with each new credential: what the old one loaded is forgotten.
  const generation = useRef(0);
  const { usage, loadUsage, closeUsage, forgetUsage } = useUsage({ credentialText, generation });
  // What is selected now, for answers that arrive later.
  const current = useRef({});
  current.current = { evidenceId, credential };

  useLayoutEffect(() => {
    invoke('ai_transfer_consent').then(
      (reply) => {
        if (typeof reply === 'boolean') setConsent(reply);
        else setPanelError(CONSENT_NOT_READ);
      },
      () => setPanelError(CONSENT_NOT_READ),
    );
  }, []);

  const seenCredential = useRef(credential);
  useLayoutEffect(() => {
    if (seenCredential.current === credential) return;
    seenCredential.current = credential;
    generation.current += 1;
    forgetUsage();
    setBalanceError('');
  }, [credential]);

  // Pending Scans, Reviews and balance again, then the saved jobs; every step is
  // abandoned once the credential has changed. Answers null when it got through or
  // was abandoned, else the failure of the first failing step: {rejection}.
  const refreshSteps = async () => {
    const mine = generation.current;
    const list = readPendingScans(await invoke('pending_job_scans'));
    if (list === null) return UNREADABLE;
    if (mine !== generation.current) return null;
    credits.setPending(list);

    const evidence = current.current.evidenceId;
    const isLatestReviews = reviewsRequests.start();
    const fresh = readSavedReviews(
      await invoke('saved_job_reviews', { evidenceId: evidence, credential: current.current.credential }),
    );
    if (fresh === null) return UNREADABLE;
    if (mine !== generation.current) return null;
    if (isLatestReviews() && evidence === current.current.evidenceId) setReviews(fresh);

    const { failure } = await credits.readQuota();
    if (failure !== null) return failure;
    if (mine !== generation.current) return null;
    onReloadSavedJobs();
    return null;
  };
  const refresh = async () => {
    try {
      return await refreshSteps();
    } catch (rejection) {
      return { rejection };
    }
  };

  const ready = resultsReady({ busy: busy !== null, profile: selectedProfile, consent, balance });

  const actions = useStableActions({
    refresh,
    loadUsage,
    closeUsage,

    async scanAgain(review) {
      if (selectedProfile === null || !consent || balance === null || balance < 1) return;
      if (!begin('scan', 'Comparing JD… Completed results are saved.')) return;
      setPanelError('');
      setScanAgainConfirmation(null);
      const since = movesSoFar();
      setRescanned({ jobId: review.jobId, settled: false, since });
      let failure = '';
      try {
        await invoke('scan_saved_job', {
          credential: credentialText,
          jobId: review.jobId,
          scanAgain: true,
          evidenceId: selectedProfile.evidenceId,
          language: selectedProfile.language,
        });
      } catch (rejection) {
        failure = messageOf(rejection, SCAN_FAILED);
        setPanelError(failure);
      }
      if ((await refresh()) !== null) {
        if (failure === '') setPanelError(SCAN_REFRESH_FAILED);
        setBalance(null);
      }
      setRescanned({ jobId: review.jobId, settled: true, since });
      end();
    },

    forgetRescanned() {
      setRescanned(null);
    },

    async toggleFavorite(review) {
      if (!begin('favorite', 'Updating Favorites…')) return;
      setPanelError('');
      let failed = false;
      try {
        await invoke('protect_job_reviews', { jobId: review.jobId, protected: !review.protected });
      } catch {
        failed = true;
      }
      if (!failed) failed = (await refresh()) !== null;
      if (failed) setPanelError(FAVORITES_FAILED);
      end();
    },

    async deleteReview(review) {
      if (!begin('delete', 'Deleting Review…')) return;
      setPanelError('');
      setDeleteConfirmation(null);
      let failure = null;
      try {
        await invoke('cleanup_local_reviews', { reviewId: review.id });
      } catch (rejection) {
        failure = { rejection };
      }
      failure ??= await refresh();
      if (failure !== null) setPanelError(messageOf(failure.rejection, DELETE_FAILED));
      end();
    },

    async recover() {
      if (!begin('recover', 'Recovering pending results…')) return;
      setBalanceError('');
      let failure = '';
      try {
        await invoke('recover_pending_job_scans', { credential: credentialText, evidenceId });
      } catch (rejection) {
        failure = messageOf(rejection, RECOVERY_FAILED);
        setBalanceError(failure);
      }
      if ((await refresh()) !== null) {
        setBalance(null);
        if (failure === '') setBalanceError(RECOVERY_REFRESH_FAILED);
      }
      end();
    },

    giveConsent() {
      return invoke('give_ai_transfer_consent').then(
        () => {
          setConsent(true);
          setPanelError('');
        },
        () => setPanelError(CONSENT_NOT_SAVED),
      );
    },

    refreshBalance() {
      setBalanceError('');
      refresh().then((failure) => failure !== null && setBalanceError(BALANCE_NOT_READ));
    },
  });

  const busyKind = busy?.kind ?? null;
  const isBusy = busy !== null;
  const consentNotice = useMemo(() => ({ consent, busy: isBusy, onGiveConsent: actions.giveConsent }), [consent, isBusy]);
  const creditsSlice = useMemo(
    () => ({ balance, reserved, pending, balanceError, usage, busyKind, actions }),
    [balance, reserved, pending, balanceError, usage, busyKind],
  );
  const results = useMemo(
    () => ({
      reviews,
      filter,
      setFilter,
      busy,
      panelError,
      ready,
      balance,
      selectedProfile,
      deleteConfirmation,
      setDeleteConfirmation,
      scanAgainConfirmation,
      setScanAgainConfirmation,
      rescanned,
      actions,
    }),
    [reviews, filter, busy, panelError, ready, balance, selectedProfile, deleteConfirmation, scanAgainConfirmation, rescanned],
  );
  const letters = useMemo(
    () => ({ credential, selectedProfile, busy: isBusy, ready, balance, begin, end, refresh: actions.refresh, onLettersChanged }),
    [credential, selectedProfile, isBusy, ready, balance, onLettersChanged],
  );
  const search = {
    ready,
    busy: isBusy,
    consent,
    balance,
    balanceLoading: credits.balanceLoading,
    // What a collect-and-scan run may spend at most: the balance, 0 when unknown.
    spendingLimit: balance ?? 0,
    isBusyNow,
    // Ready as of this moment, for a press handled before the next render.
    readyNow: () => ready && !isBusyNow(),
  };
  return { consentNotice, credits: creditsSlice, results, letters, search };
}
