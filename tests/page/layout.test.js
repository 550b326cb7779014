// Small windows: every control where it is drawn can be clicked there, nothing lies under
// the footer, and the bead is never cut, from 360 by 560 up.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, session, ARTIFACTS, STATE_OFF } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const WIDTHS = [360, 440, 600, 1024];
const HEIGHTS = [560, 590, 680, 900];
const LONG = 'I will remind you at 17:00 to call Ada about the boat, the keys, the long letter from the harbour office ' +
  'and the tickets for Thursday. Keep this open, or I cannot speak up. '.repeat(2);

// Runs in the page: scrolls each shown control into view in its own scrolling box, as a
// person would, and asks what is at its centre. Controls the companion's sheet lies over
// (by design it sits over the column) and, while a modal question is open, everything
// outside it are not drawn to be clicked.
function survey() {
  const problems = [];
  const rect = (e) => e.getBoundingClientRect();
  const name = (e) => (e ? e.id || e.tagName.toLowerCase() + (e.className ? '.' + e.className : '') : 'nothing');
  const inside = (r, x, y) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  const main = document.querySelector('main');
  const footer = rect(document.querySelector('footer'));
  const home = rect(document.getElementById('home'));
  const sheetEl = document.getElementById('companion');
  const sheetOpen = sheetEl.classList.contains('open');
  const modal = document.querySelector('dialog[open]');

  if (footer.top < 0 || footer.bottom > innerHeight) problems.push(`the footer is off the window (${footer.top}-${footer.bottom})`);
  // Nothing of the column is drawn under the footer, at either end of its scrolling.
  const clips = getComputedStyle(main).overflowY !== 'visible';
  for (const end of [0, main.scrollHeight]) {
    main.scrollTop = end;
    for (const c of main.children) {
      if (!c.checkVisibility() || getComputedStyle(c).position !== 'static') continue;
      const r = rect(c);
      const bottom = clips ? Math.min(r.bottom, rect(main).bottom) : r.bottom;
      const top = clips ? Math.max(r.top, rect(main).top) : r.top;
      if (bottom > footer.top + 0.5 && top < footer.bottom && r.left < footer.right && r.right > footer.left) {
        problems.push(`${name(c)} is drawn under the footer (${bottom} > ${footer.top})`);
      }
    }
  }
  if (sheetOpen) {
    const sheet = rect(sheetEl);
    if (sheet.bottom > footer.top + 0.5) problems.push('the companion reaches under the footer');
    if (sheet.top < home.bottom) problems.push(`the companion reaches over the home button (top ${sheet.top})`);
  }
  if (modal) {
    const m = rect(modal);
    if (m.top < 0 || m.left < 0 || m.bottom > innerHeight || m.right > innerWidth) problems.push('the question is cut');
  }
  // The bead whole: at the top of the column it starts inside the window and clear of home.
  main.scrollTop = 0;
  const bead = rect(document.getElementById('bead'));
  if (bead.top < rect(main).top || bead.bottom > innerHeight || bead.left < 0 || bead.right > innerWidth) {
    problems.push(`the bead is cut (${bead.top}, ${bead.left})`);
  }
  if (bead.left < home.right && bead.top < home.bottom) problems.push('the bead is under the home button');

  let checked = 0;
  const controls = Array.from(document.querySelectorAll('button, select, input:not([type=checkbox]), a[href], label.chip'))
    .filter((e) => e.checkVisibility() && rect(e).width > 0);
  for (const e of controls) {
    if (modal && !modal.contains(e)) continue;
    e.scrollIntoView({ block: 'center', inline: 'nearest' });
    const r = rect(e);
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (sheetOpen && !sheetEl.contains(e) && inside(rect(sheetEl), x, y)) continue;
    checked++;
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) {
      problems.push(`${name(e)} is off the window at ${x},${y}`);
      continue;
    }
    const hit = document.elementFromPoint(x, y);
    if (hit !== e && !e.contains(hit)) problems.push(`${name(e)}: at its centre is ${name(hit)}`);
  }
  if (document.scrollingElement.scrollTop !== 0) problems.push('the document itself scrolled');
  main.scrollTop = 0;
  return { problems, checked };
}

const MISSING = 'WireGuard is not installed. Install it from the link below, then open Quillory again.';
const modes = [
  { name: 'the sign-in form open', least: 10, setUp: () => s.click('#signinOpen') },
  {
    name: 'the sign-in form open, something missing', least: 10,
    setUp: async () => {
      await s.refreshWith({ missing: MISSING, missingLink: 'https://www.wireguard.com/install/' });
      await s.click('#signinOpen');
    },
  },
  {
    name: 'the companion open, with a long reply', least: 7,
    setUp: async () => {
      await s.set('qy_companion', { ask: '', notes: 12, ok: true, protect: false, quiet: false, reminders: 3, say: LONG });
      await s.click('#companionOpen');
      await s.enter('#companionIn', 'remind me at 5 to call Ada');
    },
  },
  { name: 'the walk-away question open', least: 2, setUp: () => s.click('#walk') },
];

describe('window sizes', () => {
  it('at 360 by 560 with the sign-in form open, its Sign In button is at its own centre and takes the click', async () => {
    await s.page.setViewportSize({ width: 360, height: 560 });
    await s.load({ realFont: true, replies: { qy_sign_in: false } });
    await s.click('#signinOpen');
    // No help from the test: opening the form shows the whole of it.
    const submit = '#signin button[type=submit]';
    const at = await s.page.evaluate((sel) => {
      const b = document.querySelector(sel).getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return { hit: hit === document.querySelector(sel), bottom: b.bottom, footer: document.querySelector('footer').getBoundingClientRect().top };
    }, submit);
    assert.deepEqual(at.hit, true);
    assert.ok(at.bottom <= at.footer, JSON.stringify(at));
    await s.page.fill('#signinKey', 'not a key');
    await s.click(submit);
    assert.deepEqual(await s.calls('qy_sign_in'), [{ name: 'qy_sign_in', args: ['not a key'] }]);
    assert.equal(await s.page.isVisible('#signin'), true, 'the footer did not take the click');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'small-sign-in.png'), animations: 'disabled' });
  });

  for (const mode of modes) {
    it(`with ${mode.name}: every control reachable and clickable where it is drawn`, async (t) => {
      await s.page.setViewportSize({ width: 440, height: 680 });
      await s.load({ realFont: true, replies: { qy_state: { ...STATE_OFF, signedIn: false }, qy_companion_state: { notes: 12, ok: true, reminders: 3 } } });
      await s.page.evaluate(() => document.fonts.ready);
      await mode.setUp();
      for (const width of WIDTHS) {
        for (const height of HEIGHTS) {
          await t.test(`${width} by ${height}`, async () => {
            await s.page.setViewportSize({ width, height });
            const { problems, checked } = await s.page.evaluate(survey);
            assert.deepEqual(problems, []);
            assert.ok(checked >= mode.least, `only ${checked} controls were checked`);
          });
        }
      }
      await s.page.setViewportSize({ width: 440, height: 680 });
    });
  }
});
