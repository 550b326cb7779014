// Where the window draws the star field under the page (the program's own window), the page
// is transparent over it, tells it the bead's state, and otherwise rests: it asks for no
// frames of its own, and steps the bead's breathing only as often as the bead's pixels need.
// Checked in Chromium with a stand-in for the window's qy_sky, under the controlled clock.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { launch, session } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
  // Before the page's script: every step of the breathing (the page sets the held
  // animation's time) and every animation frame it asks for.
  await s.page.addInitScript(() => {
    const rec = { steps: [], frames: 0 };
    window.__rest = rec;
    const time = Object.getOwnPropertyDescriptor(Animation.prototype, 'currentTime');
    Object.defineProperty(Animation.prototype, 'currentTime', {
      configurable: true,
      get: time.get,
      set(v) {
        if (this.animationName === 'breathe') rec.steps.push({ now: performance.now(), time: v });
        time.set.call(this, v);
      },
    });
    const frame = window.requestAnimationFrame;
    window.requestAnimationFrame = (f) => { rec.frames++; return frame(f); };
  });
});
after(async () => { await browser?.close(); });

const rest = () => s.page.evaluate(() => window.__rest);
const forget = () => s.page.evaluate(() => { window.__rest.steps.length = 0; window.__rest.frames = 0; });
const finishChanges = () => s.page.evaluate(() => document.getAnimations().forEach((a) => {
  if (a instanceof CSSTransition) a.finish();
}));

// CSS ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at progress x.
function easeInOut(x) {
  const at = (p1, p2, u) => 3 * (1 - u) * (1 - u) * u * p1 + 3 * (1 - u) * u * u * p2 + u * u * u;
  let lo = 0;
  let hi = 1;
  for (let k = 0; k < 60; k++) {
    const mid = (lo + hi) / 2;
    if (at(0.42, 0.58, mid) < x) lo = mid; else hi = mid;
  }
  return at(0, 1, (lo + hi) / 2);
}
const breathAt = (time) => {
  const c = ((time % 4000) + 4000) % 4000;
  return c < 2000 ? 0.15 + 0.2 * easeInOut(c / 2000) : 0.35 - 0.2 * easeInOut((c - 2000) / 2000);
};

// The bead and its shadow and glow, as red, green and blue bytes, over the window's black.
async function beadPixels(sepia) {
  const clip = await s.page.evaluate((v) => {
    const bead = document.getElementById('bead');
    bead.style.filter = `sepia(${v})`;
    const r = bead.getBoundingClientRect();
    return { x: r.x - 45, y: r.y - 45, width: r.width + 90, height: r.height + 90 };
  }, sepia);
  const png = await s.page.screenshot({ clip });
  return execFileSync('convert', ['png:-', '-depth', '8', 'rgb:-'], { input: png });
}

// What a step of the breathing may change on the screen: levels of a colour channel per
// unit of sepia, the most of any pixel of the bead as it looks while on. Sepia is linear in
// its amount, so the whole swing of the breath measures it with the least rounding.
async function levelsPerSepia() {
  await s.load({ windowSky: true, realFont: true });
  await s.refreshWith({ up: true });
  await finishChanges();
  await s.page.evaluate(() => {
    document.documentElement.style.background = '#000';
    const bead = document.getElementById('bead');
    bead.getAnimations().forEach((a) => a.cancel());
    bead.style.animation = 'none';
    bead.style.transition = 'none';
  });
  const low = await beadPixels(0.15);
  const high = await beadPixels(0.35);
  let most = 0;
  let where = 0;
  for (let i = 0; i < low.length; i++) {
    if (Math.abs(high[i] - low[i]) > most) [most, where] = [Math.abs(high[i] - low[i]), i - (i % 3)];
  }
  // One level either way is rounding.
  return { levels: (most + 1) / 0.2, colour: Array.from(low.subarray(where, where + 3)) };
}

describe('under a window that draws the field', () => {
  it('the page is transparent over it, tells it the state, and draws no field of its own', async () => {
    await s.load({ windowSky: true, watchSky: true });
    assert.equal(await s.page.evaluate(() => document.getElementById('sky')), null);
    assert.equal(await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    assert.deepEqual(await s.page.evaluate(() => window.__qy.sky), ['off']);
    await s.refreshWith({ up: true });
    await s.refreshWith({ up: false });
    assert.deepEqual(await s.page.evaluate(() => window.__qy.sky), ['off', 'on', 'off']);
    await s.page.clock.runFor(3000);
    assert.equal((await s.sky()).fills, 0);
  });

  it('at rest with the tunnel off the page asks for nothing: no frames, no steps', async () => {
    await s.load({ windowSky: true });
    await s.page.clock.runFor(1000);
    await forget();
    await s.page.clock.runFor(10000);
    assert.deepEqual(await rest(), { steps: [], frames: 0 });
  });

  it('the breath steps as seldom as the bead\'s pixels allow, none by more than 3/255', async (t) => {
    const { levels, colour } = await levelsPerSepia();
    await s.load({ windowSky: true });
    await s.refreshWith({ up: true });
    await finishChanges();
    await s.page.clock.runFor(100);
    await forget();
    await s.page.clock.runFor(8000);
    const { steps, frames } = await rest();
    assert.equal(frames, 0, 'animation frames asked for while only the breath moves');
    let largest = 0;
    for (let i = 1; i < steps.length; i++) {
      // Its time runs with the page's clock, as the engine's own would.
      assert.ok(Math.abs((steps[i].time - steps[i - 1].time) - (steps[i].now - steps[i - 1].now)) < 1e-6);
      largest = Math.max(largest, Math.abs(breathAt(steps[i].time) - breathAt(steps[i - 1].time)));
    }
    // It breathes through its whole range, up to a step short of each end.
    const seen = steps.map((x) => breathAt(x.time));
    assert.ok(Math.min(...seen) < 0.15 + largest && Math.max(...seen) > 0.35 - largest, `${Math.min(...seen)} to ${Math.max(...seen)}`);
    assert.ok(largest * levels <= 3, `a step of ${largest.toFixed(4)} sepia moves a pixel by ${(largest * levels).toFixed(2)}/255`);
    // The page's drawing every 65 ms, which the breath went with before, is some 123 in 8 s.
    assert.ok(steps.length < 60, `${steps.length} steps in 8 s`);
    t.diagnostic(`the bead's pixels move at most ${levels.toFixed(1)}/255 per unit of sepia (at rgb(${colour})); ` +
      `${steps.length} steps in two breaths, the largest ${largest.toFixed(4)} sepia = ${(largest * levels).toFixed(2)}/255 (bound 3)`);
  });
});
