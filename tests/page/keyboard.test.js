// With the keyboard alone and a screen reader: the Tab order goes round the page without
// leaving it, the bead says whether the tunnel is on, the focus lands somewhere sensible
// after sign-in, the chooser keeps an exit only when asked to, and where the window speaks
// for the page each new status line is told to it once.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, session, STATE_OFF } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const focused = () => s.page.evaluate(() => {
  const el = document.activeElement;
  return el && el !== document.body ? el.id || el.getAttribute('aria-label') || el.textContent.trim() : 'body';
});
// Presses each key in turn; the focused control after each.
async function walk(keys) {
  const seen = [];
  for (const k of keys) {
    await s.page.keyboard.press(k);
    seen.push(await focused());
  }
  return seen;
}
const times = (n, key) => Array.from({ length: n }, () => key);

const ROUND = ['home', 'bead', 'country', 'strict', 'check', 'companionOpen', 'signinOpen', 'walk'];

describe('the keyboard alone', () => {
  it('Tab and Shift+Tab go round the page and never leave it', async (t) => {
    const cases = [
      { name: 'the page as it opens', setUp: async () => {}, round: ROUND },
      {
        name: 'the sign-in form open',
        setUp: async () => { await s.click('#signinOpen'); await s.page.focus('#home'); },
        round: ['home', 'bead', 'country', 'strict', 'check', 'signinKey', 'Sign in with this key', 'companionOpen',
          'signinOpen', 'walk'],
      },
      {
        name: 'the companion open',
        setUp: async () => { await s.click('#companionOpen'); await s.page.focus('#home'); },
        round: ['home', 'bead', 'country', 'strict', 'check', 'companionIn', 'companionVoice', 'companionForget',
          'companionOpen', 'signinOpen', 'walk'],
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await s.load();
        await c.setUp();
        await s.page.focus('#home');
        const n = c.round.length;
        // Forward twice round, then back twice round, from the first control.
        assert.deepEqual(await walk(times(2 * n, 'Tab')), [...c.round.slice(1), ...c.round, c.round[0]]);
        const back = [...c.round].reverse();
        assert.deepEqual(await walk(times(2 * n, 'Shift+Tab')), [...back, ...back]);
      });
    }
  });

  it('from nowhere (the focus on the document) Tab starts at the first control, Shift+Tab at the last', async () => {
    await s.load();
    await s.page.evaluate(() => document.activeElement.blur());
    assert.deepEqual(await walk(['Tab']), ['home']);
    await s.page.evaluate(() => document.activeElement.blur());
    assert.deepEqual(await walk(['Shift+Tab']), ['walk']);
  });

  it('the bead is a toggle button that says whether the tunnel is on', async () => {
    await s.load();
    const pressed = () => s.page.getAttribute('#bead', 'aria-pressed');
    assert.equal(await pressed(), 'false');
    await s.refreshWith({ up: true });
    assert.equal(await pressed(), 'true');
    assert.equal(await s.page.getByRole('button', { name: 'The tunnel', pressed: true }).count(), 1);
    await s.refreshWith({ up: false });
    assert.equal(await pressed(), 'false');
  });

  it('sign-in: the footer button says whether the form is open, and a good key leaves the focus on the bead', async () => {
    await s.load();
    const expanded = () => s.page.getAttribute('#signinOpen', 'aria-expanded');
    assert.equal(await expanded(), 'false');
    await s.click('#signinOpen');
    assert.equal(await expanded(), 'true');
    // Two buttons, two names.
    assert.equal(await s.page.getByRole('button', { name: 'Sign In', exact: true }).count(), 1);
    await s.enter('#signinKey', 'a'.repeat(64));
    assert.equal(await expanded(), 'false');
    assert.equal(await focused(), 'bead');
    assert.match(await s.said(), /^Signed in\./);
  });

  it('the chooser keeps an exit on Enter or on leaving it, not at every arrow; Escape goes back', async () => {
    await s.load();
    await s.page.clock.runFor(100);
    await s.page.focus('#country');
    await s.clearCalls();
    const chosen = async () => (await s.calls('qy_choose')).map((c) => c.args[0]);
    const value = () => s.page.evaluate(() => document.getElementById('country').value);
    const first = await value();
    await s.page.keyboard.press('ArrowDown');
    assert.notEqual(await value(), first, 'the arrow moved the chooser');
    assert.deepEqual(await chosen(), [], 'nothing kept on an arrow');
    await s.page.keyboard.press('Escape');
    assert.equal(await value(), first, 'Escape went back');
    await s.page.keyboard.press('ArrowDown');
    await s.page.keyboard.press('Enter');
    assert.deepEqual(await chosen(), ['ch-1']);
    await s.page.keyboard.press('ArrowUp');
    await s.page.keyboard.press('Tab');
    assert.deepEqual(await chosen(), ['ch-1', 'se-1'], 'kept on leaving');
    assert.equal(await s.said(), 'The tunnel now comes out in Sweden.');
  });
});

describe('where the window speaks for the page', () => {
  it('each new status line and companion reply is told to it once', async () => {
    await s.load({ windowSpeaks: true, replies: { qy_state: { ...STATE_OFF } } });
    const announced = () => s.page.evaluate(() => window.__qy.announced.slice());
    await s.page.clock.runFor(100);
    const start = (await announced()).length;
    await s.click('#bead');
    await s.page.clock.runFor(100);
    // Connecting, then on; the 5 s refresh that finds it still on says nothing again.
    await s.set('qy_state', { ...STATE_OFF, up: true });
    await s.page.clock.fastForward(5000);
    await s.page.clock.fastForward(5000);
    assert.deepEqual((await announced()).slice(start), ['Connecting.',
      'Tunnel on. Click to disconnect. Press and hold to walk away.']);
    await s.click('#companionOpen');
    await s.enter('#companionIn', 'remember that the parcel is at the library');
    await s.page.clock.runFor(100);
    assert.equal((await announced()).at(-1), 'Noted.');
  });

  it('a browser, whose live regions speak for themselves, is given nothing to announce', async () => {
    await s.load();
    assert.equal(await s.page.evaluate(() => typeof window.qy_announce), 'undefined');
    assert.equal(await s.page.getAttribute('#said', 'aria-live'), 'polite');
  });
});
