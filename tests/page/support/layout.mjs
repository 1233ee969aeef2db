// Measurements of what the page draws, for the layout and colour checks: boxes in
// CSS pixels, colours as the browser computed them, contrast as WCAG 2 defines it.

// The contrast ratio of two "rgb(r, g, b)" or "#rrggbb" colours (1 to 21).
export function contrastRatio(first, second) {
  const [a, b] = [first, second].map(luminance).sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

// The hue of a colour in degrees, and the distance of two hues around the circle.
export function hueDistance(first, second) {
  const [a, b] = [first, second].map(hue);
  const distance = Math.abs(a - b) % 360;
  return Math.min(distance, 360 - distance);
}

function channels(colour) {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (hex) return hex.slice(1).map((part) => parseInt(part, 16));
  const rgb = /^rgba?\((\d+(?:\.\d+)?),\s*(\d+(?:\.\d+)?),\s*(\d+(?:\.\d+)?)/.exec(colour);
  if (!rgb) throw new Error(`not a colour: ${colour}`);
  return rgb.slice(1).map(Number);
}

function luminance(colour) {
  const [r, g, b] = channels(colour)
    .map((c) => c / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function hue(colour) {
  const [r, g, b] = channels(colour).map((c) => c / 255);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  if (max === min) return 0;
  const d = max - min;
  const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return (h * 60 + 360) % 360;
}

// The text colour of the element and the colour it is drawn on: the first opaque
// background among it and its ancestors.
export const coloursOf = (locator) =>
  locator.evaluate((element) => {
    let background = 'rgb(0, 0, 0)';
    for (let node = element; node; node = node.parentElement) {
      const colour = getComputedStyle(node).backgroundColor;
      if (colour !== 'transparent' && !/rgba\(.*, 0\)$/.test(colour)) {
        background = colour;
        break;
      }
    }
    return { text: getComputedStyle(element).color, background };
  });

// Every element inside `locator` that reaches past its right edge, as "tag: text",
// with the widths; empty when everything fits.
export const overflowingIn = (locator) =>
  locator.evaluate((root) => {
    const edge = root.getBoundingClientRect().right + 0.5;
    return [root, ...root.querySelectorAll('*')]
      .filter((element) => element.getBoundingClientRect().right > edge || element.scrollWidth > element.clientWidth + 1)
      .filter((element) => getComputedStyle(element).overflowX === 'visible' || element === root)
      .map((element) => `${element.tagName.toLowerCase()}: ${element.textContent.slice(0, 40)} (${Math.round(element.getBoundingClientRect().width)} px)`);
  });

// Opens the work-type menu behind `button` and measures each option: its row's
// height, the lines its label takes, whether the label lies inside the row, and
// where the label starts. Closes the menu again.
export async function measureMenu(page, button) {
  await button.click();
  const list = page.getByRole('listbox');
  await list.waitFor();
  const options = await list.getByRole('option').evaluateAll((items) =>
    items.map((item) => {
      const row = item.getBoundingClientRect();
      const range = document.createRange();
      const text = [...item.querySelectorAll('*'), item]
        .flatMap((node) => [...node.childNodes])
        .find((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== '');
      range.selectNodeContents(text);
      const rects = [...range.getClientRects()];
      const label = range.getBoundingClientRect();
      return {
        label: text.textContent,
        rowHeight: Math.round(row.height),
        lines: new Set(rects.map((rect) => Math.round(rect.top))).size,
        inside: label.top >= row.top - 0.5 && label.bottom <= row.bottom + 0.5 && label.right <= row.right + 0.5,
        start: Math.round(label.left),
      };
    }),
  );
  await page.keyboard.press('Escape');
  await list.waitFor({ state: 'detached' });
  return options;
}

// The sides on which the keyboard's ring round the focused element of `locator` (its
// outline, drawn outline-offset out from its border box) is cut off by a box around
// it that clips what it holds, with by how many pixels; empty when the whole ring
// shows.
export const ringCutOff = (locator) =>
  locator.evaluate((element) => {
    const style = getComputedStyle(element);
    const reach = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
    const box = element.getBoundingClientRect();
    const ring = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
    const cut = [];
    for (let node = element.parentElement; node !== null; node = node.parentElement) {
      const clips = getComputedStyle(node);
      if (clips.overflowX === 'visible' && clips.overflowY === 'visible') continue;
      const outer = node.getBoundingClientRect();
      const left = outer.left + node.clientLeft;
      const top = outer.top + node.clientTop;
      const inside = { left, top, right: left + node.clientWidth, bottom: top + node.clientHeight };
      const beyond = {
        left: inside.left - ring.left,
        top: inside.top - ring.top,
        right: ring.right - inside.right,
        bottom: ring.bottom - inside.bottom,
      };
      for (const [side, by] of Object.entries(beyond)) {
        if (by > 0.5) cut.push(`${side} by ${Math.round(by * 10) / 10} px at ${node.tagName.toLowerCase()}`);
      }
    }
    return cut;
  });
