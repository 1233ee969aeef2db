// The Profile editor's checks and which Profile is selected.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  CV_INVALID,
  NAME_INVALID,
  needsProfile,
  newProfileLanguage,
  profileInputError,
  selectedProfileOf,
  SUPPLEMENTAL_INVALID,
  utf8Length,
} from '../../../web/src/rules/profiles.js';

describe('Profile editor checks', () => {
  const ok = { name: 'Developer', cv: 'Ten years of C++.', supplemental: '' };
  const cases = [
    ['a valid Profile', ok, null],
    ['a name of 128 UTF-16 units after trimming', { ...ok, name: `  ${'n'.repeat(128)}\t` }, null],
    ['a name of 129 UTF-16 units', { ...ok, name: 'n'.repeat(129) }, NAME_INVALID],
    // Astral characters are two UTF-16 units each: 64 of them fill the limit, 65 pass it.
    ['64 astral characters', { ...ok, name: '😀'.repeat(64) }, null],
    ['65 astral characters', { ...ok, name: '😀'.repeat(65) }, NAME_INVALID],
    ['a name of spaces only', { ...ok, name: ' \u3000 ' }, NAME_INVALID],
    ['a CV of exactly 262,144 bytes', { ...ok, cv: 'c'.repeat(262_144) }, null],
    ['a CV of 262,145 bytes', { ...ok, cv: 'c'.repeat(262_145) }, CV_INVALID],
    // Counted untrimmed: the trailing space is what passes the limit.
    ['a CV over the limit only by its white space', { ...ok, cv: `${'c'.repeat(262_144)} ` }, CV_INVALID],
    ['a CV of 262,144 bytes of three-byte characters', { ...ok, cv: '語'.repeat(87_381) + 'c' }, null],
    ['a CV one three-byte character over', { ...ok, cv: '語'.repeat(87_382) }, CV_INVALID],
    ['a CV of spaces only', { ...ok, cv: '   \n\t ' }, CV_INVALID],
    ['supplemental text of 65,536 bytes', { ...ok, supplemental: 's'.repeat(65_536) }, null],
    ['supplemental text of 65,537 bytes', { ...ok, supplemental: 's'.repeat(65_537) }, SUPPLEMENTAL_INVALID],
    ['a bad name and a bad CV: the name first', { name: '', cv: '', supplemental: 's'.repeat(70_000) }, NAME_INVALID],
    ['a bad CV and bad supplemental text: the CV first', { ...ok, cv: ' ', supplemental: 's'.repeat(70_000) }, CV_INVALID],
  ];
  for (const [name, input, want] of cases) {
    it(name, () => assert.equal(profileInputError(input), want));
  }

  it('counts UTF-8 bytes as the native side receives them', () => {
    const cases = [
      ['', 0],
      ['a', 1],
      ['é', 2],
      ['語', 3],
      ['😀', 4],
      ['\ud800', 3], // a lone surrogate arrives as U+FFFD
      ['\udc00a', 4],
    ];
    for (const [text, bytes] of cases) assert.equal(utf8Length(text), bytes, JSON.stringify(text));
  });

  it('gives a new Profile zh-TW only on a Chinese web view', () => {
    const cases = [
      ['zh-HK', 'zh-TW'],
      ['zh-CN', 'zh-TW'],
      ['ZH', 'zh-TW'],
      ['en-AU', 'en'],
      ['de', 'en'],
      ['', 'en'],
      [undefined, 'en'],
    ];
    for (const [language, want] of cases) assert.equal(newProfileLanguage(language), want, String(language));
  });
});

describe('selected Profile', () => {
  const profile = (id, archived, cv = 'cv') => ({
    id,
    name: `P${id}`,
    cv,
    supplemental: '',
    language: 'en',
    archived,
    evidenceId: id,
  });
  const cases = [
    ['no list yet', null, null],
    ['nothing selected', { profiles: [profile(1, false)], selectedId: null }, null],
    ['an active selection', { profiles: [profile(1, false), profile(2, false)], selectedId: 2 }, 2],
    ['only archived Profiles, one of them stored as selected', { profiles: [profile(1, true), profile(2, true)], selectedId: 1 }, null],
    ['a selection that no longer exists', { profiles: [profile(1, false)], selectedId: 9 }, null],
  ];
  for (const [name, list, want] of cases) {
    it(name, () => assert.equal(selectedProfileOf(list)?.id ?? null, want));
  }

  it('asks for a Profile when none is selected or its CV is blank', () => {
    assert.equal(needsProfile(null), true);
    assert.equal(needsProfile(profile(1, false, ' \n ')), true);
    assert.equal(needsProfile(profile(1, false, 'cv')), false);
  });
});
