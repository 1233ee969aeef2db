// Small pages that each show one rule of the page reader. The extract suite reads
// them over the helper's own document tree; the live suite reads them inside
// Chromium and expects the same answers.
const JOB = '<h1 data-automation="job-detail-title">Analyst</h1><div data-automation="jobAdDetails"><p>Do analysis.</p></div>';

export const PAGES = [
  {
    name: 'HTTP 429 wins over readable content',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/1', status: 429 },
    html: `<html><body>${JOB}</body></html>`,
    expect: { kind: 'rateLimited', signal: 'status:429' },
  },
  {
    name: 'a challenge told by its title',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/1', status: 403 },
    html: '<html><head><title>Just a moment...</title></head><body><p>One moment.</p></body></html>',
    expect: { kind: 'accessChallenge', signal: 'title:Just a moment...' },
  },
  {
    name: 'a challenge told by its text',
    input: { mode: 'search', pageUrl: 'https://www.seek.com.au/jobs', status: 200 },
    html: '<html><body><p>Checking your browser before accessing the site.</p></body></html>',
    expect: { kind: 'accessChallenge', signal: 'text:Checking your browser' },
  },
  {
    name: 'a challenge told by its frame',
    input: { mode: 'search', pageUrl: 'https://www.seek.com.au/jobs', status: 200 },
    html: '<html><body><iframe src="https://challenges.cloudflare.com/turnstile/v0"></iframe></body></html>',
    expect: { kind: 'accessChallenge', signal: 'element:iframe[src*="challenges.cloudflare.com"]' },
  },
  {
    name: 'a sign-in form',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/1', status: 200 },
    html: '<html><body><form><input type="email"><input type="password"></form></body></html>',
    expect: { kind: 'authenticationRequired', signal: 'element:input[type="password"]' },
  },
  {
    name: 'HTTP 401',
    input: { mode: 'search', pageUrl: 'https://www.seek.com.au/jobs', status: 401 },
    html: '<html><body><p>Please continue.</p></body></html>',
    expect: { kind: 'authenticationRequired', signal: 'status:401' },
  },
  {
    name: 'a sign-in address',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/oauth/login?returnUrl=%2Fjob%2F1', status: 200 },
    html: '<html><body><p>Welcome back.</p></body></html>',
    expect: { kind: 'authenticationRequired', signal: 'url:www.seek.com.au/oauth/login' },
  },
  {
    name: 'a "Sign in" link in the header is no sign-in page',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/1', status: 200 },
    html: '<html><head><title>SEEK</title></head><body><nav><a href="/oauth/login">Sign in</a></nav><p>Hello</p></body></html>',
    expect: { kind: 'layoutMismatch', signal: null },
  },
  {
    name: 'an HTTP error without content',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/1', status: 404 },
    html: '<html><head><title>Not found</title></head><body><p>Gone.</p></body></html>',
    expect: { kind: 'httpError', signal: 'status:404' },
  },
  {
    name: 'a job page with a hidden sign-in form is read as a job',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/77?ref=x#top', status: 200 },
    html: `<html><body><form hidden><input type="password"></form>${JOB}</body></html>`,
    expect: {
      kind: 'job',
      job: {
        title: 'Analyst', canonicalUrl: 'https://www.seek.com.au/job/77', description: 'Do analysis.', externalId: '77',
        company: null, location: null, employmentType: null, salary: null, postedDate: null, shortDescription: null,
      },
    },
  },
  {
    name: 'a relative canonical link, and structured data after a broken block',
    input: { mode: 'detail', pageUrl: 'https://seek.com.au/job/77', status: 200 },
    html: `<html><head><link rel="canonical" href="/job/55?tracking=1">
      <script type="application/ld+json">{ broken</script>
      <script type="application/ld+json">{"@graph": [{"@type": "Organization"}, {"@type": "JobPosting", "datePosted": "2025-10-01"}]}</script>
      </head><body>${JOB}</body></html>`,
    expect: { kind: 'job', job: { canonicalUrl: 'https://seek.com.au/job/55', externalId: '55', postedDate: '2025-10-01' } },
  },
  {
    name: 'a job page with a description but no title',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/9', status: 200 },
    html: '<html><body><div data-automation="jobAdDetails">Only text.</div></body></html>',
    expect: { kind: 'job', signal: 'jobAdDetails', job: { title: null, description: 'Only text.' } },
  },
  {
    name: 'description text laid out in lines and paragraphs',
    input: { mode: 'detail', pageUrl: 'https://www.seek.com.au/job/9', status: 200 },
    html: `<html><body><h1 data-automation="job-detail-title">T</h1><div data-automation="jobAdDetails">
      Line   one<br>Line
      two<p>Para <b>bold</b> &amp; <i>more</i></p><ul><li>first</li>
      <li>second</li></ul><script>var hidden = "<p>no</p>";</script><style>p { color: red }</style>
      <div><div>deep</div></div>tail&nbsp;end</div></body></html>`,
    expect: { kind: 'job', job: { description: 'Line one\nLine two\n\nPara bold & more\n\nfirst\nsecond\n\ndeep\ntail\u00a0end' } },
  },
  {
    name: 'cards nested in cards count once, and links lose their tracking',
    input: { mode: 'search', pageUrl: 'https://www.seek.com.au/jobs?keywords=x', status: 200 },
    html: `<html><body><div data-card-type="JobCard" data-job-id="12"><article data-automation="normalJob">
      <a data-automation="jobTitle" href="/job/12?type=standard#sol=1"> Nurse </a>
      <span data-automation="jobLocation">Perth</span> <span data-automation="jobLocation">WA</span>
      </article></div>
      <article data-automation="normalJob"><h3>No link here</h3></article></body></html>`,
    expect: {
      kind: 'cards',
      cards: [
        { title: 'Nurse', url: 'https://www.seek.com.au/job/12', externalId: '12', company: null, location: 'Perth, WA',
          shortDescription: null },
        { title: '', url: '', externalId: null, company: null, location: null, shortDescription: null },
      ],
    },
  },
  {
    name: 'empty results told by their text',
    input: { mode: 'search', pageUrl: 'https://www.seek.com.au/jobs?keywords=x', status: 200 },
    html: '<html><body><h2>No matching search results</h2></body></html>',
    expect: { kind: 'emptyResults', signal: 'text:No matching search results' },
  },
  {
    name: 'a job page is no results page',
    input: { mode: 'search', pageUrl: 'https://www.seek.com.au/job/1', status: 200 },
    html: `<html><body>${JOB}</body></html>`,
    expect: { kind: 'layoutMismatch', signal: null },
  },
];
