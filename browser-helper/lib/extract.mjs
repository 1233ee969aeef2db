// How the helper reads a job-board page. The one function below runs in two
// places: inside Chromium on live pages (handed to page.evaluate, so it must not
// use anything from outside its own body) and in Node.js over the small document
// tree of html.mjs for the pages the helper carries. Both paths therefore apply
// exactly the same rules, and the fixture runs test them.
//
// input: { mode: 'search' | 'detail', pageUrl: string, status: number | null }
// doc:   the document to read; the page's own document when left out
//
// The answer's `kind` is one of: cards, emptyResults, job, rateLimited,
// accessChallenge, authenticationRequired, httpError, layoutMismatch.
export function extractPage(input, doc) {
  const page = doc || globalThis.document;
  // Elements that start a new line, and those that stand apart by a blank line.
  const LINE = new Set('BR DD DIV DT LI TD TH TR'.split(' '));
  const PARAGRAPH = new Set(('ADDRESS ARTICLE ASIDE BLOCKQUOTE DETAILS DL FIELDSET FIGCAPTION FIGURE FOOTER FORM '
    + 'H1 H2 H3 H4 H5 H6 HEADER HR MAIN NAV OL P PRE SECTION SUMMARY TABLE UL').split(' '));
  const SKIPPED = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'SVG', 'HEAD', 'IFRAME', 'OBJECT']);
  const CARD_SELECTOR = 'article[data-automation="normalJob"], article[data-automation="premiumJob"], '
    + '[data-card-type="JobCard"]';
  const ZERO_RESULT_SELECTOR = '[data-automation="searchZeroResults"], [data-automation="zeroResultsTitle"]';
  const CHALLENGE_SELECTORS = [
    '#challenge-form', '#challenge-running', '#cf-challenge-running', '#challenge-stage',
    'iframe[src*="challenges.cloudflare.com"]', '#px-captcha', '.g-recaptcha', '.h-captcha',
    'iframe[src*="recaptcha"]', 'iframe[src*="hcaptcha"]', 'form[action*="captcha"]',
  ];
  const CHALLENGE_TITLES = [/^just a moment/i, /attention required/i, /^access denied/i, /security check/i,
    /are you a (robot|human)/i, /^pardon our interruption/i];
  const CHALLENGE_TEXTS = [/verify(ing)? (that )?you are (a )?human/i, /checking your browser/i,
    /checking if the site connection is secure/i, /enable javascript and cookies to continue/i,
    /unusual traffic from your (computer|network)/i, /press (&|and) hold/i];
  const SIGN_IN_PATH = /\/(oauth|login|log-in|signin|sign-in|authenticate)(\/|$)/i;
  const SIGN_IN_HOST = /^(login|auth|authenticate|account|accounts)\./i;
  const SIGN_IN_TITLE = /^(sign in|log in|login)\b/i;

  const nodeName = (node) => String(node.nodeName).toUpperCase();
  const query = (root, selector) => (root ? root.querySelector(selector) : null);
  const queryAll = (root, selector) => (root ? Array.from(root.querySelectorAll(selector)) : []);
  const attribute = (element, name) => (element ? element.getAttribute(name) : null);
  const oneLine = (text) => {
    if (text === null || text === undefined) return null;
    const line = String(text).replace(/\s+/g, ' ').trim();
    return line === '' ? null : line;
  };

  // Readable text of an element: line and paragraph elements break lines, runs
  // of white space inside text collapse as a browser renders them, and at most
  // one blank line stands between two pieces of text.
  const textOf = (root) => {
    if (!root) return '';
    const parts = [];
    const stack = [{ node: root, leave: 0 }];
    while (stack.length > 0) {
      const { node, leave } = stack.pop();
      if (leave > 0) {
        parts.push(leave);
        continue;
      }
      if (node !== root) {
        if (node.nodeType === 3) {
          parts.push(String(node.nodeValue).replace(/[\t\n\f\r ]+/g, ' '));
          continue;
        }
        if (node.nodeType !== 1) continue;
        const name = nodeName(node);
        if (SKIPPED.has(name)) continue;
        const gap = PARAGRAPH.has(name) ? 2 : LINE.has(name) ? 1 : 0;
        if (gap > 0) {
          parts.push(gap);
          stack.push({ node, leave: gap });
        }
      }
      const children = Array.from(node.childNodes);
      for (let i = children.length - 1; i >= 0; i -= 1) stack.push({ node: children[i], leave: 0 });
    }
    let text = '';
    let pending = 0;
    for (const part of parts) {
      if (typeof part === 'number') {
        pending = Math.max(pending, part);
      } else if (pending === 0) {
        text += part;
      } else if (part.trim() !== '') {
        text = `${text.replace(/[\t\f\v ]+$/, '')}${text === '' ? '' : '\n'.repeat(pending)}${part.replace(/^[\t\f\v ]+/, '')}`;
        pending = 0;
      }
    }
    return text.split('\n').map((line) => line.replace(/[\t\f\v ]+/g, ' ').trim()).join('\n').trim();
  };

  const absolute = (href) => {
    if (href === null || href === undefined) return null;
    try {
      return new URL(String(href).trim(), input.pageUrl).href;
    } catch {
      return null;
    }
  };
  const jobIdOf = (url) => {
    try {
      const match = /^\/job\/(\d+)$/.exec(new URL(url).pathname);
      return match ? match[1] : null;
    } catch {
      return null;
    }
  };
  // A job link without its tracking query and fragment.
  const jobLink = (url) => {
    const id = jobIdOf(url);
    if (!id) return url;
    const parsed = new URL(url);
    return `${parsed.origin}/job/${id}`;
  };
  const isInside = (element, others) => {
    for (let node = element.parentNode; node; node = node.parentNode) {
      if (others.has(node)) return true;
    }
    return false;
  };

  const body = query(page, 'body') || page;
  const titleElement = query(page, 'title');
  const pageTitle = oneLine(titleElement ? titleElement.textContent : null);
  const bodyText = textOf(body);
  const answer = {
    kind: 'layoutMismatch',
    signal: null,
    title: pageTitle,
    bodyExcerpt: bodyText.slice(0, 1500),
    cards: null,
    job: null,
  };
  const decide = (kind, signal) => Object.assign(answer, { kind, signal });

  if (input.status === 429) return decide('rateLimited', 'status:429');

  if (input.mode === 'search') {
    const matched = queryAll(page, CARD_SELECTOR);
    const matchedSet = new Set(matched);
    const cards = matched.filter((card) => !isInside(card, matchedSet)).map((card) => {
      const link = query(card, 'a[data-automation="jobTitle"]') || query(card, 'a[href*="/job/"]');
      const url = absolute(attribute(link, 'href'));
      const locations = queryAll(card, '[data-automation="jobLocation"]').map((element) => oneLine(textOf(element)))
        .filter((text) => text !== null);
      return {
        title: oneLine(textOf(link)) ?? '',
        url: url === null ? '' : jobLink(url),
        externalId: oneLine(attribute(card, 'data-job-id')) ?? (url === null ? null : jobIdOf(url)),
        company: oneLine(textOf(query(card, '[data-automation="jobCompany"]'))),
        location: locations.length > 0 ? locations.join(', ') : null,
        shortDescription: oneLine(textOf(query(card, '[data-automation="jobShortDescription"]'))),
      };
    });
    if (cards.length > 0) {
      answer.cards = cards;
      return decide('cards', 'searchCards');
    }
    if (query(page, ZERO_RESULT_SELECTOR)) return decide('emptyResults', 'searchZeroResults');
    const noResults = /\bno matching search results\b/i.exec(bodyText.slice(0, 20000));
    if (noResults) return decide('emptyResults', `text:${noResults[0]}`);
  } else {
    const titleNode = query(page, '[data-automation="job-detail-title"]');
    const descriptionNode = query(page, '[data-automation="jobAdDetails"]');
    if (titleNode || descriptionNode) {
      const linked = absolute(attribute(query(page, 'link[rel="canonical"]'), 'href'));
      const canonical = linked === null ? null : jobLink(linked);
      const pageJob = jobIdOf(input.pageUrl) ? jobLink(input.pageUrl) : null;
      const canonicalUrl = canonical ?? pageJob;
      let postedDate = null;
      for (const script of queryAll(page, 'script[type="application/ld+json"]')) {
        try {
          const parsed = JSON.parse(script.textContent);
          const items = [].concat(parsed, parsed && parsed['@graph'] ? parsed['@graph'] : []);
          const posting = items.find((item) => item && item['@type'] === 'JobPosting');
          if (posting && typeof posting.datePosted === 'string') postedDate = oneLine(posting.datePosted);
        } catch {
          // A broken structured-data block says nothing about the job.
        }
        if (postedDate) break;
      }
      answer.job = {
        title: oneLine(textOf(titleNode)),
        canonicalUrl,
        description: textOf(descriptionNode),
        externalId: (canonicalUrl && jobIdOf(canonicalUrl)) || (pageJob && jobIdOf(pageJob)) || null,
        company: oneLine(textOf(query(page, '[data-automation="advertiser-name"]'))),
        location: oneLine(textOf(query(page, '[data-automation="job-detail-location"]'))),
        employmentType: oneLine(textOf(query(page, '[data-automation="job-detail-work-type"]'))),
        salary: oneLine(textOf(query(page, '[data-automation="job-detail-salary"]'))),
        postedDate: postedDate ?? oneLine(textOf(query(page, '[data-automation="job-detail-date"]'))),
        shortDescription: oneLine(attribute(query(page, 'meta[name="description"]'), 'content')),
      };
      return decide('job', descriptionNode ? 'jobAdDetails' : 'job-detail-title');
    }
  }

  for (const selector of CHALLENGE_SELECTORS) {
    if (query(page, selector)) return decide('accessChallenge', `element:${selector}`);
  }
  for (const pattern of CHALLENGE_TITLES) {
    if (pageTitle && pattern.test(pageTitle)) return decide('accessChallenge', `title:${pageTitle.slice(0, 80)}`);
  }
  const head = bodyText.slice(0, 5000);
  for (const pattern of CHALLENGE_TEXTS) {
    const found = pattern.exec(head);
    if (found) return decide('accessChallenge', `text:${found[0]}`);
  }

  if (input.status === 401) return decide('authenticationRequired', 'status:401');
  try {
    const url = new URL(input.pageUrl);
    if (SIGN_IN_HOST.test(url.hostname) || SIGN_IN_PATH.test(url.pathname)) {
      return decide('authenticationRequired', `url:${url.hostname}${url.pathname}`.slice(0, 200));
    }
  } catch {
    // No usable page address; the page itself decides.
  }
  if (query(page, 'input[type="password"]')) return decide('authenticationRequired', 'element:input[type="password"]');
  if (pageTitle && SIGN_IN_TITLE.test(pageTitle)) return decide('authenticationRequired', `title:${pageTitle.slice(0, 80)}`);

  if (typeof input.status === 'number' && input.status >= 400) return decide('httpError', `status:${input.status}`);
  return decide('layoutMismatch', null);
}
