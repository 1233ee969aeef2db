// Live operations: one job-board page read with playwright-core and Chromium.
import { isBoardUrl } from './board.mjs';
import { LAUNCH_ARGS, findChromium, testResolveArgs } from './chromium.mjs';
import { extractPage } from './extract.mjs';
import { resultFromPage } from './results.mjs';

const NAVIGATION_TIMEOUT_MS = 15_000;
// The desktop program gives a run 30 s; the helper answers before that, with
// room left to close the browser and write.
const HELPER_DEADLINE_MS = 24_000;
// A start that is merely slow (a loaded machine takes more than ten seconds) still
// reads the page; one that hangs is reported as Chromium not starting before the
// deadline ends the run.
const LAUNCH_TIMEOUT_MS = 20_000;
const CONTENT_WAIT_MS = 2_500;
// Chromium removes its temporary profile as it closes; on a busy machine that takes
// more than two seconds. A close still under way after this is finished by
// playwright-core's exit handler, which kills the browser and removes its profile.
// The deadline plus this wait still ends well inside 30 s.
const CLOSE_WAIT_MS = 4_000;
// Elements that show the page has what the reader needs, or a challenge.
const READY_SELECTOR = [
  'article[data-automation="normalJob"]', 'article[data-automation="premiumJob"]', '[data-card-type="JobCard"]',
  '[data-automation="searchZeroResults"]', '[data-automation="jobAdDetails"]',
  '[data-automation="job-detail-title"]', '#challenge-form', 'input[type="password"]',
].join(', ');
const SKIPPED_RESOURCES = new Set(['image', 'media', 'font']);

const sleep = (ms) => new Promise((resolve) => {
  setTimeout(resolve, ms).unref();
});

function firstLines(error) {
  const text = error instanceof Error ? error.message : String(error);
  return text.split('\n').slice(0, 6).join('\n');
}

// The page reader's rule for a sign-in address, for pages it never gets to read.
function signInAddress(url) {
  try {
    const parsed = new URL(url);
    return /^(login|auth|authenticate|account|accounts)\./i.test(parsed.hostname)
      || /\/(oauth|login|log-in|signin|sign-in|authenticate)(\/|$)/i.test(parsed.pathname);
  } catch {
    return false;
  }
}

// Closes the browser, waiting first for a launch still under way: Playwright
// removes the profile and artifact folders it made only when the browser it
// started is closed, and an exit in the middle of a launch leaves them behind.
async function closeQuietly(state) {
  const close = async () => {
    const browser = state.browser ?? await state.launching?.catch(() => null);
    await browser?.close().catch(() => {});
  };
  await Promise.race([close(), sleep(CLOSE_WAIT_MS)]);
}

// Returns { result, diagnostics }. `form` is 'search' or 'detail'; `options`
// holds the environment and the helper's own path.
export async function runLive(form, url, options) {
  const { env, helperPath } = options;
  const diagnostics = { engine: 'chromium', helperPath, requestedUrl: url, stage: 'validate' };
  const fail = (code, errorMessage) => ({ result: { kind: 'error', code }, diagnostics: { ...diagnostics, errorMessage } });

  if (!isBoardUrl(url)) {
    return fail('invalid_url', 'The helper opens only https pages on the job board\'s hosts.');
  }
  let testArgs;
  try {
    testArgs = testResolveArgs(env.QOB_HELPER_TEST_RESOLVE);
  } catch (error) {
    return fail('test_setting_refused', error.message);
  }
  // Tests against the fake board set their own deadline: a short one to reach it,
  // a long one so that a slow machine does not reach it first.
  let deadlineMs = HELPER_DEADLINE_MS;
  if (testArgs && /^\d{1,6}$/.test(env.QOB_HELPER_TEST_DEADLINE_MS ?? '')) {
    deadlineMs = Number(env.QOB_HELPER_TEST_DEADLINE_MS);
  }

  // `abandoned` tells a visit still running after the deadline not to start a browser.
  const state = { browser: null, launching: null, abandoned: false };
  let deadlineTimer;
  const deadline = new Promise((resolve) => {
    deadlineTimer = setTimeout(() => resolve(null), deadlineMs);
  });
  const work = visit(form, url, env, testArgs, diagnostics, state).catch((error) => ({
    result: { kind: 'error', code: 'helper_failed' },
    diagnostics: { ...diagnostics, errorMessage: firstLines(error) },
  }));
  let outcome = await Promise.race([work, deadline]);
  clearTimeout(deadlineTimer);
  if (outcome === null) {
    state.abandoned = true;
    outcome = {
      result: { kind: 'error', code: 'helper_timeout' },
      diagnostics: {
        ...diagnostics,
        errorMessage: `The helper stopped waiting after ${deadlineMs / 1000} seconds at the "${diagnostics.stage}" step.`,
      },
    };
  }
  await closeQuietly(state);
  return outcome;
}

// The page visit itself. It fills `diagnostics` as it goes, so a deadline that
// passes midway still reports how far it got.
async function visit(form, url, env, testArgs, diagnostics, state) {
  const fail = (code, errorMessage) => ({ result: { kind: 'error', code }, diagnostics: { ...diagnostics, errorMessage } });

  diagnostics.stage = 'launch';
  const executablePath = findChromium(env.PLAYWRIGHT_BROWSERS_PATH);
  if (executablePath === null) {
    return fail('chromium_startup_failed', 'No Chromium executable was found in PLAYWRIGHT_BROWSERS_PATH or the system.');
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (error) {
    return fail('playwright_unavailable', `playwright-core could not be loaded: ${firstLines(error)}`);
  }
  if (state.abandoned) return null;
  try {
    state.launching = chromium.launch({
      executablePath,
      headless: true,
      args: [...LAUNCH_ARGS, ...(testArgs ?? [])],
      timeout: LAUNCH_TIMEOUT_MS,
      // index.mjs turns these signals into an exit, which ends the browser.
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    });
    state.browser = await state.launching;
  } catch (error) {
    return fail('chromium_startup_failed', firstLines(error));
  }

  const major = state.browser.version().split('.')[0];
  const userAgent = `Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${major}.0.0.0 Safari/537.36`;
  diagnostics.configuredUserAgent = userAgent;
  const context = await state.browser.newContext({
    userAgent,
    locale: 'en-AU',
    serviceWorkers: 'block',
    ignoreHTTPSErrors: testArgs !== null,
  });
  const page = await context.newPage();

  // Every page the main frame is sent to must be on the job board; anything else
  // (a script sending the browser elsewhere) is stopped before it is requested.
  const mainFrameNavigation = (request) => {
    try {
      return request.isNavigationRequest() && request.frame() === page.mainFrame();
    } catch {
      return false; // a request without a frame
    }
  };
  let blockedUrl = null;
  let lastNavigation = null;
  page.on('request', (request) => {
    if (mainFrameNavigation(request)) lastNavigation = request.url();
  });
  // Settling a route fails once the browser is closing; nothing is left to do then.
  await context.route('**/*', (route, request) => {
    if (mainFrameNavigation(request) && !isBoardUrl(request.url())) {
      blockedUrl ??= request.url();
      return route.abort('blockedbyclient').catch(() => {});
    }
    if (SKIPPED_RESOURCES.has(request.resourceType())) return route.abort('blockedbyclient').catch(() => {});
    return route.continue().catch(() => {});
  });

  // The board sent the browser to another site: a sign-in service means the
  // board wants the user signed in; any other site is not read.
  const leftBoard = (address) => {
    if (!signInAddress(address)) {
      return fail('navigation_left_board', `The job board sent the browser elsewhere, to ${address}.`);
    }
    diagnostics.matchedSignal = 'navigation:sign-in';
    return { result: { kind: 'authenticationRequired' }, diagnostics };
  };

  diagnostics.stage = 'navigate';
  let response;
  try {
    response = await page.goto(url, { waitUntil: 'domcontentloaded', timeout: NAVIGATION_TIMEOUT_MS });
  } catch (error) {
    // A redirect is followed inside the browser's network stack, so a hop off the
    // board shows only as the last request of the main frame.
    const offBoard = blockedUrl ?? (lastNavigation !== null && !isBoardUrl(lastNavigation) ? lastNavigation : null);
    diagnostics.finalUrl = offBoard ?? page.url();
    if (offBoard !== null) return leftBoard(offBoard);
    if (error && error.name === 'TimeoutError') {
      return fail('navigation_timeout', `The page did not finish loading within ${NAVIGATION_TIMEOUT_MS / 1000} seconds.`);
    }
    return fail('navigation_failed', firstLines(error));
  }

  diagnostics.finalUrl = page.url();
  if (response) {
    diagnostics.status = response.status();
    diagnostics.retryAfter = await response.headerValue('retry-after');
    diagnostics.requestHeaders = await response.request().allHeaders();
  }
  if (!isBoardUrl(page.url())) return leftBoard(page.url());
  const status = diagnostics.status ?? null;

  if (status !== 429) {
    diagnostics.stage = 'wait';
    await page.waitForSelector(READY_SELECTOR, { state: 'attached', timeout: CONTENT_WAIT_MS }).catch(() => {});
  }

  diagnostics.stage = 'extract';
  const pageUrl = page.url();
  diagnostics.finalUrl = pageUrl;
  const answer = await page.evaluate(extractPage, { mode: form, pageUrl, status });
  const { result, errorMessage } = resultFromPage(form, answer);
  diagnostics.stage = 'complete';
  Object.assign(diagnostics, {
    title: answer.title,
    matchedSignal: answer.signal,
    bodyExcerpt: answer.bodyExcerpt,
    errorMessage,
  });
  return { result, diagnostics };
}
