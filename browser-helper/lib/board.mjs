// The job board this helper may visit. The desktop program holds the same three
// host names; a page on any other host is never opened.
export const SEARCH_HOST = 'au.seek.com';
export const BARE_HOST = 'seek.com.au';
export const WWW_HOST = 'www.seek.com.au';
export const BOARD_HOSTS = Object.freeze([SEARCH_HOST, BARE_HOST, WWW_HOST]);

// True for an https URL on one of the board's hosts, on the default port and
// without credentials. `URL` lower-cases the host and drops a default port.
export function isBoardUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === 'https:'
    && BOARD_HOSTS.includes(url.hostname)
    && url.port === ''
    && url.username === ''
    && url.password === '';
}

