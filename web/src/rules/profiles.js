// The Profiles view: the editor's limits and checks, the language of a new Profile
// and which Profile is selected.

export const NAME_LIMIT = 128; // UTF-16 code units, after trimming
export const CV_LIMIT = 262_144; // UTF-8 bytes, untrimmed
export const SUPPLEMENTAL_LIMIT = 65_536; // UTF-8 bytes, untrimmed

export const NAME_INVALID = 'Enter a Profile name of 1 to 128 characters.';
export const CV_INVALID = 'Paste a CV of at most 256 KiB.';
export const SUPPLEMENTAL_INVALID = 'Supplemental text must be at most 64 KiB.';

// Bytes of `text` in UTF-8; a lone surrogate counts as the 3 bytes of U+FFFD that
// the native side receives in its place.
export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else {
        bytes += 3;
      }
    } else bytes += 3;
  }
  return bytes;
}

// The first failing check of the editor's fields, in the order the user reads
// them, or null when the Profile may be saved.
export function profileInputError({ name, cv, supplemental }) {
  const trimmedName = name.trim();
  if (trimmedName.length === 0 || trimmedName.length > NAME_LIMIT) return NAME_INVALID;
  if (cv.trim().length === 0 || utf8Length(cv) > CV_LIMIT) return CV_INVALID;
  if (utf8Length(supplemental) > SUPPLEMENTAL_LIMIT) return SUPPLEMENTAL_INVALID;
  return null;
}

// The Review language of a new Profile: the web view's language decides it once.
export function newProfileLanguage(webViewLanguage) {
  return String(webViewLanguage ?? '')
    .toLowerCase()
    .startsWith('zh')
    ? 'zh-TW'
    : 'en';
}

// The stored selection when it names an active Profile, else null.
export function selectedProfileOf(list) {
  if (list === null || list.selectedId === null) return null;
  return list.profiles.find((profile) => profile.id === list.selectedId && !profile.archived) ?? null;
}

// Whether the sidebar asks the user to add a Profile.
export function needsProfile(selected) {
  return selected === null || selected.cv.trim() === '';
}
