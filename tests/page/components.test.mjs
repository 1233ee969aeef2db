// The shared components that the job search's views use, on a page of their own
// in Chromium: the details panel and its copy, the work-type menu, and the helpers
// that place the focus once an action has ended.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ORIGIN, componentPage, framesDrawn, installStoppedClock, launchBrowser, until, withPage } from './support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const open = async (session, hash = '') => {
  await session.page.goto(`${await componentPage()}${hash}`);
};

const PANEL_TEXT = [
  'Collection failed.',
  'Browser engine: chromium',
  'Requested URL: https://www.seek.com.au/job/1',
  'Final URL: Unavailable',
  'HTTP status: 403',
  'Page title: Just a moment...',
  'Stage: extract',
  'Timeout 15000ms exceeded.',
  'Matched signal: status:403',
  'Observed request headers',
  '{\n  "accept": "text/html"\n}',
  'Page text preview (first 5,000 characters)',
  '<p>One moment.</p>',
].join('\n\n');

describe('details panel', () => {
  it('opens and closes behind its toggle, with the note when nothing was captured', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session, '#details-none');
      const toggle = page.getByRole('button', { name: 'View details' });
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      await toggle.click();
      await page.getByText('No browser page details were captured for this error.').waitFor();
      await page.getByRole('button', { name: 'Hide details' }).click();
      await page.getByRole('button', { name: 'View details' }).waitFor();
      assert.equal(await page.getByText('Collection failed.').count(), 0);
    });
  });

  // Each way the copy can go: the clipboard takes it; the clipboard refuses and the
  // document's copy command takes it; both refuse.
  const cases = [
    { name: 'through the clipboard', refuse: '', shown: 'Copied', through: 'clipboard' },
    {
      name: 'through the copy command when the clipboard refuses',
      refuse: 'navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));',
      shown: 'Copied',
      through: 'command',
    },
    {
      name: 'nowhere when both refuse',
      refuse:
        'navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));' +
        'document.execCommand = () => false;',
      shown: 'Could not copy. Select the details and copy manually.',
      through: null,
    },
  ];
  for (const { name, refuse, shown, through } of cases) {
    it(`copies the open panel ${name}`, async () => {
      await withPage(browser, { load: false }, async (session) => {
        const { page, context } = session;
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
        await open(session, '#details');
        await page.evaluate(`(() => {
          ${refuse}
          window.__copied = null;
          document.addEventListener('copy', () => { window.__copied = document.activeElement.value; });
        })()`);
        await page.getByRole('button', { name: 'View details' }).click();
        const copy = page.getByRole('button', { name: 'Copy details' });
        assert.equal(await copy.getAttribute('title'), 'Copy details');
        await copy.click();
        await page.getByText(shown, { exact: true }).waitFor();
        assert.equal(await page.getByRole(through ? 'status' : 'alert').textContent(), shown);
        if (through === 'clipboard') {
          assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PANEL_TEXT);
        }
        if (through === 'command') assert.equal(await page.evaluate(() => window.__copied), PANEL_TEXT);
        // The hidden text area is gone and the focus is back on the copy button.
        assert.equal(await page.locator('textarea').count(), 0);
        if (through !== 'clipboard') {
          assert.ok(await copy.evaluate((element) => element === document.activeElement));
        }
      });
    });
  }

  it('keeps the copy button disabled while the copy runs', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session, '#details');
      await page.evaluate(() => {
        navigator.clipboard.writeText = () =>
          new Promise((resolve) => {
            window.__finishCopy = resolve;
          });
      });
      await page.getByRole('button', { name: 'View details' }).click();
      const copy = page.getByRole('button', { name: 'Copy details' });
      await copy.click();
      await until(() => copy.isDisabled(), 'the button disabled');
      await page.evaluate(() => window.__finishCopy());
      await page.getByText('Copied', { exact: true }).waitFor();
      assert.ok(await copy.isEnabled());
    });
  });
});

describe('work-type menu', () => {
  const menu = (page, name) => page.getByRole('button', { name: new RegExp(`^${name}: `) });
  const list = (page) => page.getByRole('listbox');
  const active = (page) =>
    list(page).evaluate((box) => document.getElementById(box.getAttribute('aria-activedescendant')).textContent);

  it('opens from the button with each opening key, the current option checked and active', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session);
      for (const key of ['ArrowDown', 'ArrowUp', 'Enter', ' ', 'click']) {
        const button = menu(page, 'Work type');
        if (key === 'click') await button.click();
        else {
          await button.focus();
          await page.keyboard.press(key);
        }
        await list(page).waitFor();
        assert.equal(await button.getAttribute('aria-expanded'), 'true', key);
        assert.equal(await list(page).getByRole('option', { selected: true }).textContent(), 'Full time', key);
        assert.equal(await active(page), 'Full time', key);
        await page.keyboard.press('Escape');
        await list(page).waitFor({ state: 'detached' });
        assert.ok(await button.evaluate((element) => element === document.activeElement), `focus back (${key})`);
      }
    });
  });

  it('moves with wrap-around, Home and End, and chooses with Enter or Space', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session);
      const button = menu(page, 'Filter results by work type');
      await button.click();
      const steps = [
        ['ArrowUp', 'Not provided'],
        ['ArrowDown', 'All work types'],
        ['ArrowDown', 'Full time'],
        ['End', 'Not provided'],
        ['Home', 'All work types'],
        ['ArrowUp', 'Not provided'],
        ['ArrowUp', 'Other work types'],
      ];
      for (const [key, want] of steps) {
        await page.keyboard.press(key);
        assert.equal(await active(page), want, key);
      }
      await page.keyboard.press(' ');
      await list(page).waitFor({ state: 'detached' });
      assert.equal(await page.locator('#filter').textContent(), 'other');
      assert.equal(await button.textContent(), 'Other work types');
      assert.ok(await button.evaluate((element) => element === document.activeElement));

      await page.keyboard.press('Enter');
      assert.equal(await active(page), 'Other work types', 'the chosen option is active on opening');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#filter').textContent(), 'unknown');
    });
  });

  it('finds options by typed letters, a pause of more than 700 ms starting the search again', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await installStoppedClock(page);
      await open(session);
      await menu(page, 'Filter results by work type').click();
      await page.keyboard.type('no');
      assert.equal(await active(page), 'Not provided');
      await page.keyboard.type('o'); // "noo" starts no label: nothing moves
      assert.equal(await active(page), 'Not provided');
      await page.clock.runFor(701);
      await page.keyboard.type('o');
      assert.equal(await active(page), 'Other work types');
      await page.keyboard.type('p'); // within the pause: "op" starts no label
      assert.equal(await active(page), 'Other work types');
      await page.clock.runFor(701);
      await page.keyboard.type('P');
      assert.equal(await active(page), 'Part time / Casual');
      // Letters with Ctrl do not search.
      await page.clock.runFor(701);
      await page.keyboard.press('Control+a');
      assert.equal(await active(page), 'Part time / Casual');
    });
  });

  it('opens below the button, or above it near the bottom of the window, as wide as the button', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session);
      const cases = [
        ['Work type', 'below'],
        ['Filter results by work type', 'above'],
      ];
      for (const [name, side] of cases) {
        const button = menu(page, name);
        await button.click();
        const box = await list(page).boundingBox();
        const anchor = await button.boundingBox();
        assert.equal(await list(page).getAttribute('data-side'), side, name);
        assert.equal(Math.round(box.width), Math.round(anchor.width), name);
        const gap = side === 'below' ? box.y - (anchor.y + anchor.height) : anchor.y - (box.y + box.height);
        assert.ok(Math.abs(gap - 6) <= 1, `${name}: gap ${gap}`);
        await page.keyboard.press('Escape');
      }
    });
  });

  it('closes on Tab, a press outside, a scroll outside, a resize and when disabled', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session);
      const button = menu(page, 'Work type');
      const closers = {
        Tab: () => page.keyboard.press('Tab'),
        'press outside': () => page.mouse.click(900, 400),
        'scroll outside': () => page.locator('#scroller').evaluate((box) => box.scrollBy(0, 50)),
        resize: () => page.setViewportSize({ width: 1200, height: 880 }),
        disabled: () => page.evaluate(() => document.getElementById('toggle').click()),
      };
      for (const [name, close] of Object.entries(closers)) {
        if (await button.isDisabled()) await page.evaluate(() => document.getElementById('toggle').click());
        await button.click();
        await list(page).waitFor();
        await close();
        await list(page).waitFor({ state: 'detached' });
        assert.equal(await page.locator('#work-type').textContent(), 'fullTime', name);
      }
      // A scroll inside the list keeps it open.
      await page.evaluate(() => document.getElementById('toggle').click());
      await menu(page, 'Filter results by work type').click();
      await list(page).evaluate((box) => box.dispatchEvent(new Event('scroll')));
      assert.equal(await list(page).count(), 1);
    });
  });
});

describe('settled focus', () => {
  // What a caller that forgot the count of moves, or took it from somewhere else,
  // passes. 0 is a good count (no move yet), so a falsy check would not do.
  const BAD_COUNTS = [
    { name: 'left out', since: undefined },
    { name: 'null', since: null },
    { name: 'a count as text', since: '0' },
    { name: 'negative', since: -1 },
    { name: 'a fraction', since: 0.5 },
    { name: 'not a number', since: NaN },
    { name: 'ahead of the moves so far', ahead: true },
  ];
  const CALLS = [
    { call: 'placeFocus', named: /^placeFocus\(candidates, since\): since must be the count movesSoFar\(\) gave/ },
    { call: 'settle', named: /^settle\(find, since\): since must be the count movesSoFar\(\) gave/ },
  ];

  it('refuses placeFocus and settle without a count of moves, placing nothing, and places the focus with one', async () => {
    await withPage(browser, { load: false }, async (session) => {
      const { page } = session;
      await open(session, '#settled-focus');
      await page.locator('#target').waitFor();
      const focusOnTarget = () => page.evaluate(() => document.activeElement === document.getElementById('target'));
      for (const { call, named } of CALLS) {
        for (const { name, since, ahead } of BAD_COUNTS) {
          const thrown = await page.evaluate(
            ({ call, since, ahead }) => {
              const { movesSoFar, placeFocus, settle } = window.settledFocus;
              const count = ahead ? movesSoFar() + 1 : since;
              const target = document.getElementById('target');
              try {
                if (call === 'placeFocus') placeFocus([target], count);
                else settle(() => [target], count);
              } catch (error) {
                return error instanceof Error ? error.message : `not an Error: ${String(error)}`;
              }
              return null;
            },
            { call, since, ahead },
          );
          assert.match(thrown ?? 'nothing thrown', named, `${call} with a count ${name}`);
          await framesDrawn(page);
          assert.equal(await focusOnTarget(), false, `${call} with a count ${name} placed the focus`);
        }
      }

      // The same calls with the count taken from movesSoFar() place the focus.
      for (const { call } of CALLS) {
        await page.evaluate((call) => {
          document.activeElement?.blur();
          const { movesSoFar, placeFocus, settle } = window.settledFocus;
          const target = document.getElementById('target');
          if (call === 'placeFocus') placeFocus([target], movesSoFar());
          else settle(() => [target], movesSoFar());
        }, call);
        await until(focusOnTarget, `the focus on the button after ${call}`);
      }
    });
  });
});
