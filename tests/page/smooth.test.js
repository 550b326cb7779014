// The field and the bead are drawn less often than on every animation frame; what the
// user sees must still be the page's drawing for each moment, and as smooth: checked from
// the page's own drawings in Chromium, under the controlled clock.
//   - every drawing of the field is the field at the time it was drawn (the stars made at
//     sizing, their opacity formula and their drift);
//   - between two drawings no star moves more than one device pixel, nor changes its
//     opacity by more than 3/255;
//   - the breathing bead follows its ease-in-out curve, moves only with the drawings, and
//     no step of its sepia is larger than 3/255 (a step that moves no colour channel by
//     more than 3/255);
//   - while the engine paints every frame anyway (the bead changing its look), the field is
//     drawn with each frame;
//   - a hidden page is not drawn at all, and is drawn again as soon as it shows.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, session } = require('./harness');

const STEP = 3 / 255;
const W = 440;
const H = 680;

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
  // Before the page's own script: the random numbers the field is made from, and every
  // drawing (a clear of the whole canvas, then one square per star), with the page's
  // clock and the bead's breathing at that moment.
  await s.page.addInitScript(() => {
    const rec = { randoms: [], drawings: [] };
    window.__smooth = rec;
    const random = Math.random;
    Math.random = () => {
      const r = random();
      rec.randoms.push(r);
      return r;
    };
    const fillRect = CanvasRenderingContext2D.prototype.fillRect;
    CanvasRenderingContext2D.prototype.fillRect = function (x, y, w, h) {
      if (x === 0 && y === 0 && w === this.canvas.width && h === this.canvas.height) {
        const bead = document.getElementById('bead');
        const breath = bead.getAnimations().find((a) => a.animationName === 'breathe');
        rec.drawings.push({
          now: performance.now(),
          randoms: rec.randoms.length,
          stars: [],
          state: bead.dataset.state,
          filter: getComputedStyle(bead).filter,
          breath: breath ? { time: breath.currentTime, play: breath.playState } : null,
        });
      } else {
        rec.drawings[rec.drawings.length - 1].stars.push([x, y, w, String(this.fillStyle), this.globalAlpha]);
      }
      return fillRect.call(this, x, y, w, h);
    };
  });
});
after(async () => { await browser?.close(); });

const drawings = () => s.page.evaluate(() => window.__smooth.drawings);
const randoms = () => s.page.evaluate(() => window.__smooth.randoms);
const forget = () => s.page.evaluate(() => { window.__smooth.drawings.length = 0; });

// The stars as sizing made them: the last three random numbers per star before the
// drawing at time 0 that follows it.
function starsOf(sizing, all) {
  const n = sizing.stars.length;
  const r = all.slice(sizing.randoms - 3 * n, sizing.randoms);
  return Array.from({ length: n }, (_, i) => ({ x: r[3 * i] * W, y: r[3 * i + 1] * H, z: (i % 3) + 1, phase: r[3 * i + 2] * 6.3 }));
}

// The field at time t, as the page describes it.
function fieldAt(stars, t, on) {
  return stars.map((star) => ({
    x: (star.x + t * 0.004 * star.z) % W,
    y: star.y,
    side: 0.8 * star.z,
    colour: on && star.z === 3 ? '#e8b04b' : '#eef1fb',
    alpha: (0.25 + 0.2 * star.z) * (0.75 + 0.25 * Math.sin(t / 1400 + star.phase)),
  }));
}

// The time a drawing shows, read back from the drift of its first near star (the one
// that moves fastest), in the turn of the field nearest the page's clock.
function timeOf(drawing, stars) {
  const i = stars.findIndex((star) => star.z === 3);
  const speed = 0.004 * 3;
  const lap = W / speed;
  const base = (((drawing.stars[i][0] - stars[i].x) % W) + W) % W / speed;
  return base + Math.round((drawing.now - base) / lap) * lap;
}

// Checks a run of drawings; returns the largest steps seen.
function checkField(list, stars) {
  const worst = { move: 0, alpha: 0, gap: 0, drawings: list.length };
  let last = null;
  for (const d of list) {
    const t = timeOf(d, stars);
    // Drawn with the time of its own moment (a frame's time is at most a frame old).
    assert.ok(t <= d.now + 1e-6 && t >= d.now - 17, `drawn for ${t} at ${d.now}`);
    const want = fieldAt(stars, t, d.state === 'on');
    assert.equal(d.stars.length, stars.length);
    d.stars.forEach(([x, y, side, colour, alpha], i) => {
      const w = want[i];
      assert.ok(Math.abs(x - w.x) < 1e-6 && y === w.y && side === w.side && colour === w.colour &&
        Math.abs(alpha - w.alpha) < 1e-6, `star ${i} at ${t}: ${[x, y, side, colour, alpha]} is not ${JSON.stringify(w)}`);
    });
    if (last) {
      worst.gap = Math.max(worst.gap, t - last.t);
      d.stars.forEach(([x, , , , alpha], i) => {
        const [px, , , , pa] = last.d.stars[i];
        // Across the right edge a star comes back at the left: the way round is its move.
        const dx = Math.abs(x - px);
        worst.move = Math.max(worst.move, Math.min(dx, W - dx));
        worst.alpha = Math.max(worst.alpha, Math.abs(alpha - pa));
      });
    }
    last = { d, t };
  }
  assert.ok(worst.move <= 1, `a star moved ${worst.move} px between two drawings`);
  assert.ok(worst.alpha <= STEP, `a star's opacity changed by ${worst.alpha * 255}/255 between two drawings`);
  return worst;
}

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

// The breathing's sepia at a time of its animation: 0.15 to 0.35 at the half and back, in 4 s.
function breathAt(time) {
  const c = ((time % 4000) + 4000) % 4000;
  return c < 2000 ? 0.15 + 0.2 * easeInOut(c / 2000) : 0.35 - 0.2 * easeInOut((c - 2000) / 2000);
}

describe('drawn less often, as smooth', () => {
  it('the field with the tunnel off: each drawing the field of its moment, small steps', async (t) => {
    await s.load();
    await s.page.clock.runFor(3000);
    const list = await drawings();
    const stars = starsOf(list[0], await randoms());
    assert.equal(stars.length, Math.round(W * H / 2600));
    // The first is the sizing's drawing at time 0; the field moves from the next on.
    assert.equal(timeOf(list[0], stars) % (W / 0.012), 0);
    const worst = checkField(list.slice(1), stars);
    assert.ok(worst.drawings >= 30, `${worst.drawings} drawings in 3 s`);
    t.diagnostic(`off: ${worst.drawings} drawings in 3 s, longest gap ${worst.gap.toFixed(1)} ms, ` +
      `largest move ${worst.move.toFixed(3)} px (bound 1), largest opacity step ${(worst.alpha * 255).toFixed(2)}/255 (bound 3)`);
  });

  it('with the tunnel on: amber near stars, and the bead breathes with the drawings', async (t) => {
    await s.load();
    const stars = starsOf((await drawings())[0], await randoms());
    await s.refreshWith({ up: true });
    // The bead's change of look takes 600 ms of the engine's own time, a frame painted
    // each time: the field is drawn with each of those frames. Slowed down here, so that
    // the controlled clock cannot outrun it.
    await s.page.evaluate(() => document.getAnimations().forEach((a) => {
      if (a instanceof CSSTransition) a.playbackRate = 1e-3;
    }));
    await forget();
    await s.page.clock.runFor(200);
    const changing = await drawings();
    assert.ok(changing.length >= 10, `${changing.length} drawings in 200 ms`);
    checkField(changing, stars);
    const frameGap = Math.max(...changing.slice(1).map((d, i) => d.now - changing[i].now));
    assert.ok(frameGap <= 17, `${frameGap} ms between drawings while the bead changes`);

    // Then two whole breaths, with the field on its own timer.
    await s.page.evaluate(() => document.getAnimations().forEach((a) => { if (a instanceof CSSTransition) a.finish(); }));
    await forget();
    await s.page.clock.runFor(8000);
    const list = await drawings();
    assert.ok(list.every((d) => d.state === 'on'));
    const worst = checkField(list, stars);

    let breathStep = 0;
    let last = null;
    for (const d of list) {
      // Held by the page, so the engine paints the bead only when the field is drawn.
      assert.equal(d.breath && d.breath.play, 'paused');
      const sepia = Number(/^sepia\(([\d.]+)\)$/.exec(d.filter)?.[1]);
      assert.ok(Math.abs(sepia - breathAt(d.breath.time)) < 1e-3, `sepia ${d.filter} at ${d.breath.time} ms of the breath`);
      if (last) {
        // Its time runs with the page's clock, as the engine's own would.
        assert.ok(Math.abs((d.breath.time - last.breath.time) - (d.now - last.now)) < 1e-6);
        breathStep = Math.max(breathStep, Math.abs(sepia - last.sepia));
      }
      last = { ...d, sepia };
    }
    assert.ok(breathStep <= STEP, `the breath stepped by ${breathStep * 255}/255 of sepia`);
    // It did breathe through its whole range.
    const seen = list.map((d) => Number(/sepia\(([\d.]+)\)/.exec(d.filter)[1]));
    assert.ok(Math.min(...seen) < 0.152 && Math.max(...seen) > 0.348, `${Math.min(...seen)} to ${Math.max(...seen)}`);
    t.diagnostic(`on: ${changing.length} drawings in the first 200 ms (the bead changing), then ` +
      `${worst.drawings} in 8 s, longest gap ${worst.gap.toFixed(1)} ms, ` +
      `largest move ${worst.move.toFixed(3)} px, largest opacity step ${(worst.alpha * 255).toFixed(2)}/255, ` +
      `largest breath step ${(breathStep * 255).toFixed(2)}/255 of sepia (bound 3; ` +
      `${(breathStep / 0.2 * 100).toFixed(1)} % of the 0.15 to 0.35 swing)`);
  });

  it('the turning grain is left to the engine, which draws it on every frame', async () => {
    await s.load();
    await s.defer('qy_connect');
    await s.click('#bead');
    const grain = await s.page.evaluate(() => {
      const a = document.querySelector('#bead .grain').getAnimations().find((x) => x.animationName === 'turn');
      return a && { play: a.playState, duration: a.effect.getTiming().duration, easing: getComputedStyle(a.effect.target).animationTimingFunction };
    });
    // A turn in 2.4 s moves 2.5 degrees a frame at 60 frames a second: less than 3/255 of a turn (4.2).
    assert.deepEqual(grain, { play: 'running', duration: 2400, easing: 'linear' });
    await s.answer('qy_connect', { ok: true, up: false });
  });

  it('not drawn while the page is hidden, and drawn again as soon as it shows', async () => {
    await s.load();
    await s.page.clock.runFor(200);
    const hide = (hidden) => s.page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await hide(true);
    await s.page.clock.runFor(100);
    await forget();
    await s.page.clock.runFor(2000);
    await s.refreshWith({ up: true });
    await s.page.clock.runFor(2000);
    assert.equal((await drawings()).length, 0);
    // The bead's change of look runs on the engine's own clock, not the page's controlled
    // one: ended here, so that the one drawing counted is the showing's.
    await s.page.evaluate(() => document.getAnimations().forEach((a) => { if (a instanceof CSSTransition) a.finish(); }));
    await hide(false);
    await s.page.clock.runFor(20);
    const shown = await drawings();
    assert.equal(shown.length, 1);
    assert.equal(shown[0].state, 'on');
  });
});
