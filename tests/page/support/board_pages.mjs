// Pages for the fake job board of the page tests: a search page of cards and job
// pages, written the way the board writes them. Texts are escaped into the HTML, so
// markup in them reaches the browser helper as text.

export const jobUrl = (id) => `https://www.seek.com.au/job/${id}`;

export const escapeHtml = (text) =>
  String(text).replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');

// A search page whose cards link to the jobs `ids`, in order (repeats kept).
export function searchPage(ids) {
  const cards = ids
    .map(
      (id) => `<article data-automation="normalJob" data-card-type="JobCard" data-job-id="${id}">
        <h3><a data-automation="jobTitle" href="${jobUrl(id)}">Job ${id}</a></h3></article>`,
    )
    .join('\n');
  return `<!DOCTYPE html><html lang="en-AU"><head><meta charset="utf-8"><title>Jobs - SEEK</title></head>
<body><main><h1 data-automation="totalJobsMessage">${ids.length} jobs</h1>${cards}</main></body></html>`;
}

// A job page; `paragraphs` (texts) make its description, none leaves it without one.
export function jobPage({ id, title, company = null, location = null, workType = null, salary = null, paragraphs = [] }) {
  const field = (automation, value) =>
    value === null ? '' : `<span data-automation="${automation}">${escapeHtml(value)}</span>`;
  const description =
    paragraphs.length === 0
      ? ''
      : `<div data-automation="jobAdDetails">${paragraphs.map((text) => `<p>${escapeHtml(text)}</p>`).join('')}</div>`;
  return `<!DOCTYPE html><html lang="en-AU"><head><meta charset="utf-8"><title>${escapeHtml(title)} - SEEK</title>
<link rel="canonical" href="${jobUrl(id)}"></head><body><main>
<h1 data-automation="job-detail-title">${escapeHtml(title)}</h1>
${field('advertiser-name', company)}${field('job-detail-location', location)}${field('job-detail-work-type', workType)}
${field('job-detail-salary', salary)}${description}
</main></body></html>`;
}

// A search page the board presents as a challenge instead of results.
export const CHALLENGE_PAGE =
  '<!DOCTYPE html><html><head><title>Jobs - SEEK</title></head><body><p>Checking your browser before accessing the site.</p></body></html>';
// A page without anything the search reader recognises.
export const UNKNOWN_LAYOUT_PAGE =
  '<!DOCTYPE html><html><head><title>Jobs - SEEK</title></head><body><main><p>Welcome to the new SEEK.</p></main></body></html>';
