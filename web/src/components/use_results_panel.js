import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { messageOf, readCreditBalance, readPendingScans, readSavedReviews, readUsage } from '../rules/replies.js';
import { resultsReady } from '../rules/results.js';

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

// A reply in another shape fails its step like a rejection without a text.
const checked = (value) => {
  if (value === null || value === undefined) throw null;
  return value;
};

// The state of the "Job Scan results" panel and its actions, shared by the pieces
// the search view places (consent notice, credits area) and the panel below it.
// One action runs at a time: `busy` is taken synchronously through a ref, before
// any command is sent, so a second press in the same moment finds it taken.
export function useResultsPanel({ credential, selectedProfile, resultsRevision, onReloadSavedJobs }) {
  const evidenceId = selectedProfile?.evidenceId ?? 0;
  // The commands that require the credential get the empty text when there is none,
  // which the service refuses like any other unknown credential.
  const credentialText = credential ?? '';

  const [pending, setPending] = useState([]);
  const [consent, setConsent] = useState(false);
  const [balance, setBalance] = useState(null);
  const [reserved, setReserved] = useState(0);
  const [reviews, setReviews] = useState([]);
  const [filter, setFilter] = useState('all');
  const [deleteConfirmation, setDeleteConfirmation] = useState(null);
  const [scanAgainConfirmation, setScanAgainConfirmation] = useState(null);
  const [busy, setBusy] = useState(null); // null, or {kind, label}
  const [panelError, setPanelError] = useState('');
  const [balanceError, setBalanceError] = useState('');
  const [usage, setUsage] = useState({ document: null, shown: false, loading: false, error: '' });

  const busyRef = useRef(null);
  const generation = useRef(0);
  const reviewsRequest = useRef(0);
  const quotaRequest = useRef(0);
  // What is selected now, for answers that arrive later.
  const current = useRef({});
  current.current = { evidenceId, credential };

  // ---- Loading ----

  useLayoutEffect(() => {
    invoke('pending_job_scans').then(
      (reply) => {
        const list = readPendingScans(reply);
        if (list === null) setBalanceError(PENDING_NOT_READ);
        else setPending(list);
      },
      () => setBalanceError(PENDING_NOT_READ),
    );
    invoke('ai_transfer_consent').then(
      (reply) => {
        if (typeof reply === 'boolean') setConsent(reply);
        else setPanelError(CONSENT_NOT_READ);
      },
      () => setPanelError(CONSENT_NOT_READ),
    );
  }, []);

  // A new credential starts a new generation: what the old one loaded is forgotten.
  const seenCredential = useRef(credential);
  useLayoutEffect(() => {
    if (seenCredential.current === credential) return;
    seenCredential.current = credential;
    generation.current += 1;
    setUsage({ document: null, shown: false, loading: false, error: '' });
    setBalanceError('');
  }, [credential]);

  const seenPair = useRef(null);
  useLayoutEffect(() => {
    const pair = `${evidenceId}\n${credential}`;
    if (seenPair.current !== null && seenPair.current !== pair) setReviews([]);
    seenPair.current = pair;
    const request = ++reviewsRequest.current;
    invoke('saved_job_reviews', { evidenceId, credential }).then(
      (reply) => {
        if (request !== reviewsRequest.current) return;
        const list = readSavedReviews(reply);
        if (list === null) setPanelError(REVIEWS_NOT_READ);
        else setReviews(list);
      },
      () => request === reviewsRequest.current && setPanelError(REVIEWS_NOT_READ),
    );
  }, [evidenceId, credential, resultsRevision]);

  useLayoutEffect(() => {
    setBalance(null);
    const request = ++quotaRequest.current;
    invoke('job_scan_quota', { credential: credentialText }).then(
      (reply) => {
        if (request !== quotaRequest.current) return;
        const quota = readCreditBalance(reply);
        if (quota === null) {
          setBalanceError(BALANCE_NOT_READ);
          return;
        }
        setBalance(quota.remaining);
        setReserved(quota.reserved);
      },
      () => request === quotaRequest.current && setBalanceError(BALANCE_NOT_READ),
    );
  }, [credential, resultsRevision]);

  // Pending Scans, Reviews and balance again, then the saved jobs; every step is
  // abandoned once the credential has changed. Rejects at the first failing step.
  const refresh = async () => {
    const mine = generation.current;
    const list = checked(readPendingScans(await invoke('pending_job_scans')));
    if (mine !== generation.current) return;
    setPending(list);

    const evidence = current.current.evidenceId;
    const reviewsMine = ++reviewsRequest.current;
    const fresh = checked(
      readSavedReviews(await invoke('saved_job_reviews', { evidenceId: evidence, credential: current.current.credential })),
    );
    if (mine !== generation.current) return;
    if (reviewsMine === reviewsRequest.current && evidence === current.current.evidenceId) setReviews(fresh);

    const quotaMine = ++quotaRequest.current;
    const quota = checked(readCreditBalance(await invoke('job_scan_quota', { credential: credentialText })));
    if (mine !== generation.current) return;
    if (quotaMine === quotaRequest.current) {
      setBalance(quota.remaining);
      setReserved(quota.reserved);
    }
    onReloadSavedJobs();
  };

  // ---- One action at a time ----

  const begin = (kind, label) => {
    if (busyRef.current !== null) return false;
    busyRef.current = { kind, label };
    setBusy(busyRef.current);
    return true;
  };
  const end = () => {
    busyRef.current = null;
    setBusy(null);
  };

  const ready = resultsReady({ busy: busy !== null, profile: selectedProfile, consent, balance });

  const scanAgain = async (review) => {
    if (selectedProfile === null || !consent || balance === null || balance < 1) return;
    if (!begin('scan', 'Comparing JD… Completed results are saved.')) return;
    setPanelError('');
    setScanAgainConfirmation(null);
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
    try {
      await refresh();
    } catch {
      if (failure === '') setPanelError(SCAN_REFRESH_FAILED);
      setBalance(null);
    }
    end();
  };

  const toggleFavorite = async (review) => {
    if (!begin('favorite', 'Updating Favorites…')) return;
    setPanelError('');
    try {
      await invoke('protect_job_reviews', { jobId: review.jobId, protected: !review.protected });
      await refresh();
    } catch {
      setPanelError(FAVORITES_FAILED);
    }
    end();
  };

  const deleteReview = async (review) => {
    if (!begin('delete', 'Deleting Review…')) return;
    setPanelError('');
    setDeleteConfirmation(null);
    try {
      await invoke('cleanup_local_reviews', { reviewId: review.id });
      await refresh();
    } catch (rejection) {
      setPanelError(messageOf(rejection, DELETE_FAILED));
    }
    end();
  };

  const recover = async () => {
    if (!begin('recover', 'Recovering pending results…')) return;
    setBalanceError('');
    let failure = '';
    try {
      await invoke('recover_pending_job_scans', { credential: credentialText, evidenceId });
    } catch (rejection) {
      failure = messageOf(rejection, RECOVERY_FAILED);
      setBalanceError(failure);
    }
    try {
      await refresh();
    } catch {
      setBalance(null);
      if (failure === '') setBalanceError(RECOVERY_REFRESH_FAILED);
    }
    end();
  };

  const giveConsent = () =>
    invoke('give_ai_transfer_consent').then(
      () => {
        setConsent(true);
        setPanelError('');
      },
      () => setPanelError(CONSENT_NOT_SAVED),
    );

  const refreshBalance = () => {
    setBalanceError('');
    refresh().catch(() => setBalanceError(BALANCE_NOT_READ));
  };

  // One page of the credit history: the first without a cursor; an older page is
  // appended to the one shown.
  const loadUsage = async (cursor) => {
    const mine = generation.current;
    setUsage((shown) => ({ ...shown, shown: true, loading: true, error: '' }));
    let page = null;
    try {
      page = checked(readUsage(await invoke('job_scan_usage', { credential: credentialText, cursor })));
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

  return {
    credential,
    selectedProfile,
    pending,
    consent,
    balance,
    reserved,
    reviews,
    filter,
    setFilter,
    deleteConfirmation,
    setDeleteConfirmation,
    scanAgainConfirmation,
    setScanAgainConfirmation,
    busy,
    busyRef,
    panelError,
    balanceError,
    usage,
    ready,
    // What a collect-and-scan run may spend at most: the balance, 0 when unknown.
    spendingLimit: balance ?? 0,
    // Ready as of this moment, for a press handled before the next render.
    readyNow: () => ready && busyRef.current === null,
    begin,
    end,
    refresh,
    scanAgain,
    toggleFavorite,
    deleteReview,
    recover,
    giveConsent,
    refreshBalance,
    loadUsage,
    closeUsage: () => setUsage((shown) => ({ ...shown, shown: false })),
  };
}
