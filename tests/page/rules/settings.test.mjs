// The Settings view's storage sizes.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { formatStorageSize } from '../../../web/src/rules/settings.js';

describe('storage size', () => {
  const cases = [
    [0, '0 bytes'],
    [999, '999 bytes'],
    [1_000, '1.00 KB'],
    [999_999, '1000.00 KB'],
    [1_000_000, '1.00 MB'],
    [1_234_567, '1.23 MB'],
    [999_999_999, '1000.00 MB'],
    [1_000_000_000, '1.00 GB'],
    [1_000_000_001, '1.00 GB'],
    [12_345_678_901, '12.35 GB'],
  ];
  for (const [bytes, shown] of cases) {
    it(`${bytes} bytes show as ${shown}`, () => assert.equal(formatStorageSize(bytes), shown));
  }
});
