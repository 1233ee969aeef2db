// The accessibility check the suites run over the page's main states: axe-core's
// rules in the same Chromium, on the page as it stands. Every violation fails,
// whatever its impact, each named with the elements it found: the page has none of
// any impact, and a moderate one (two regions of one name, a heading that skips a
// level) misleads a screen-reader user as much as it seems minor to the eye.
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webModules = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../../web/node_modules');
const { AxeBuilder } = await import(join(webModules, '@axe-core/playwright/dist/index.mjs'));

export async function assertAccessible(page, state) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const found = violations.map(
    (violation) => `${violation.id} (${violation.impact}): ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`,
  );
  assert.deepEqual(found, [], `${state}: accessibility violations`);
}

// The accessible description Chromium computes for the element `selector` names, as
// a screen reader hears it; '' when it has none.
export async function accessibleDescription(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send('Runtime.evaluate', { expression: `document.querySelector(${JSON.stringify(selector)})` });
    assert.ok(result.objectId, `no element ${selector}`);
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    return nodes[0]?.description?.value ?? '';
  } finally {
    await cdp.detach();
  }
}
