// Screenshots of the page at a narrow and a wide width, with a check that the
// screen fits: nothing wider than the window, every visible control inside it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const SHOT_WIDTHS = [800, 1280];
const HEIGHT = 800;

export class ScreenshotBook {
  constructor(folder) {
    this.folder = folder || fs.mkdtempSync(path.join(os.tmpdir(), 'mervo-shots-'));
    fs.mkdirSync(this.folder, { recursive: true });
    this.taken = [];
    this.problems = [];
  }

  // Shoots the page at each width, then gives it back its own size.
  async take(page, name) {
    const own = page.viewportSize();
    for (const width of SHOT_WIDTHS) {
      await page.setViewportSize({ width, height: HEIGHT });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const shot = `${name}_${width}`;
      for (const problem of await fitProblems(page)) this.problems.push(`${shot}: ${problem}`);
      await page.screenshot({ path: path.join(this.folder, shot + '.png') });
      this.taken.push(shot);
    }
    if (own) await page.setViewportSize(own);
  }

  names() {
    return this.taken.slice();
  }
}

// What does not fit the window: a page wider than it, or a visible control
// (button, field, link, image) reaching past its left or right edge.
function fitProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = window.innerWidth;
    const scrollWidth = document.documentElement.scrollWidth;
    if (scrollWidth > width) problems.push(`the page is ${scrollWidth} px wide in a ${width} px window`);
    for (const el of document.querySelectorAll('button, input, textarea, a, img')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || el.closest('[hidden]') || getComputedStyle(el).visibility === 'hidden') continue;
      if (box.left < -0.5 || box.right > width + 0.5) {
        const label = el.getAttribute('data-part') || el.getAttribute('name') || el.getAttribute('aria-label') || el.tagName.toLowerCase();
        problems.push(`${label} spans ${Math.round(box.left)}..${Math.round(box.right)} px`);
      }
    }
    return problems;
  });
}
