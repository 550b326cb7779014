// The document itself: head and security policy, elements, motion and stars,
// accessibility, no network, and screenshots for a person to look at.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, session, ROOT, TEMPLATE, ARTIFACTS, PAGE_URL, STATE_OFF } = require('./harness');

const CSP = "default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'";

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const style = (selector, prop) => s.page.evaluate(([sel, p]) => getComputedStyle(document.querySelector(sel))[p], [selector, prop]);

describe('template', () => {
  it('holds each placeholder once and the head as given', async () => {
    const text = fs.readFileSync(TEMPLATE, 'utf8');
    for (const p of ['{{FONT}}', '{{PSI}}']) assert.equal(text.split(p).length, 2, p);
    // The site address is the one value the build writes in; nothing else looks like a build variable.
    assert.deepEqual(fs.readFileSync(path.join(ROOT, 'app', 'page', 'page.html'), 'utf8').match(/@[A-Za-z_0-9/.+-]+@/g),
      ['@QY_SITE_URL@']);
    assert.ok(text.includes('url("data:font/ttf;base64,{{FONT}}") format("truetype")'));
    assert.ok(text.includes('url("data:image/png;base64,{{PSI}}")'));

    await s.load({ realFont: true });
    const head = await s.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      title: document.title,
    }));
    assert.deepEqual(head, { lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', csp: CSP, title: 'Quillory' });
  });

  it('uses the inlined EB Garamond', async () => {
    await s.load({ realFont: true });
    const font = await s.page.evaluate(async () => {
      await document.fonts.ready;
      const face = Array.from(document.fonts).find((f) => f.family.replace(/"/g, '') === 'EB Garamond');
      return { status: face && face.status, display: face && face.display, check: document.fonts.check('17px "EB Garamond"') };
    });
    assert.deepEqual(font, { status: 'loaded', display: 'block', check: true });
    assert.equal(await style('#said', 'fontFamily'), '"EB Garamond", Garamond, Georgia, serif');
    assert.equal(await style('#said', 'fontSize'), '17px');
    assert.equal(await style('#said', 'lineHeight'), `${17 * 1.55}px`);
    assert.equal(await style('#check', 'fontFamily'), '"EB Garamond", Garamond, Georgia, serif');
    assert.equal(await style('#note', 'fontSize'), '15px');
    assert.equal(await style('#bead', 'backgroundImage').then((v) => v.startsWith('url("data:image/png;base64,iVBOR')), true);
  });

  it('has every element in order with its words and labels', async () => {
    await s.load();
    const order = await s.page.evaluate(() => Array.from(document.querySelectorAll('body *'))
      .filter((e) => e.id && e.closest('body') && e.tagName !== 'SCRIPT')
      .map((e) => e.id));
    assert.deepEqual(order, ['sky', 'home', 'bead', 'hold', 'beadName', 'said', 'country', 'strict', 'check', 'note',
      'signin', 'signinKey', 'companion', 'companionSaid', 'companionIn', 'companionAbout', 'companionVoice',
      'companionForget', 'companionOpen', 'signinOpen', 'walk', 'walkAsk', 'walkAskTitle', 'walkAskText', 'walkNo', 'walkYes']);
    const facts = await s.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const label = (id) => $(id).getAttribute('aria-label');
      return {
        sky: $('sky').getAttribute('aria-hidden'),
        home: label('home'),
        h1: document.querySelector('main h1.sr').textContent,
        bead: [$('bead').getAttribute('data-state'), $('bead').getAttribute('aria-describedby'), $('beadName').textContent,
          $('bead').firstElementChild.className],
        said: $('said').getAttribute('aria-live'),
        country: label('country'),
        strict: $('strict').parentElement.textContent,
        check: $('check').textContent,
        note: [$('note').className, $('note').textContent === '' || $('note').textContent.startsWith('While')],
        signinKey: [$('signinKey').getAttribute('autocomplete'), $('signinKey').getAttribute('spellcheck')],
        signinSubmit: document.querySelector('#signin button[type=submit]').textContent,
        companion: label('companion'),
        companionSaid: $('companionSaid').getAttribute('aria-live'),
        companionIn: [label('companionIn'), $('companionIn').getAttribute('autocomplete')],
        voice: [$('companionVoice').checked, $('companionVoice').parentElement.textContent],
        forget: $('companionForget').textContent,
        open: [$('companionOpen').textContent, $('companionOpen').getAttribute('aria-controls'),
          $('companionOpen').getAttribute('aria-expanded')],
        footer: document.querySelector('footer').textContent.replace(/\s+/g, ' ').trim(),
        walkAsk: [$('walkAsk').tagName, $('walkAsk').open, $('walkAskTitle').textContent, $('walkNo').textContent,
          $('walkYes').textContent],
      };
    });
    assert.deepEqual(facts, {
      sky: 'true',
      home: 'Quillory: open the site',
      h1: 'Quillory',
      bead: ['off', 'said', 'The tunnel', 'grain'],
      said: 'polite',
      country: 'Country: where the tunnel comes out',
      strict: ' Strict blocking',
      check: 'Check for leaks',
      note: ['quiet', true],
      signinKey: ['off', 'false'],
      signinSubmit: 'Sign In',
      companion: 'Companion, beta',
      companionSaid: 'polite',
      companionIn: ['Tell the companion something, or ask it', 'off'],
      voice: [true, ' Speak replies'],
      forget: 'Delete what it knows',
      open: ['Companion', 'companion', 'false'],
      footer: 'Companion Sign In Walk Away Beta',
      walkAsk: ['DIALOG', false, 'Quillory', 'Cancel', 'Walk Away'],
    });
  });
});

describe('no network', () => {
  it('makes no request, and its policy blocks any fetch', async () => {
    await s.load({ realFont: true });
    await s.page.evaluate(() => {
      window.__blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__blocked.push(e.violatedDirective));
    });
    // Go through the whole page once.
    await s.click('#check');
    await s.click('#signinOpen');
    await s.enter('#signinKey', 'x');
    await s.click('#companionOpen');
    await s.enter('#companionIn', 'hello');
    await s.click('#bead');
    await s.page.clock.runFor(1000);
    assert.deepEqual(s.requests, []);
    assert.deepEqual(s.routed, []);
    assert.ok(s.page.url().startsWith(PAGE_URL));

    const tried = await s.page.evaluate(async (own) => {
      const out = [];
      for (const url of ['https://example.com/', own, 'data:text/plain,hi']) {
        try { await fetch(url); out.push('fetched'); } catch (e) { out.push(e.name); }
      }
      const img = new Image();
      await new Promise((r) => { img.onload = img.onerror = r; img.src = 'https://example.com/a.png'; });
      document.head.append(Object.assign(document.createElement('script'), { src: 'https://example.com/a.js' }));
      return out;
    }, PAGE_URL);
    assert.deepEqual(tried, ['TypeError', 'TypeError', 'TypeError']);
    await s.page.clock.runFor(10);
    const blocked = await s.page.evaluate(() => window.__blocked);
    assert.ok(blocked.includes('connect-src'), JSON.stringify(blocked));
    assert.ok(blocked.includes('img-src'), JSON.stringify(blocked));
    assert.ok(blocked.includes('script-src-elem'), JSON.stringify(blocked));
    // Chromium reports the refused image and script as requests that failed at once.
    assert.deepEqual(s.failed.map(([url]) => url), ['https://example.com/a.png', 'https://example.com/a.js']);
    for (const [, why] of s.failed) assert.match(why, /csp/i);
    assert.deepEqual(s.routed, []);
  });
});

describe('motion', () => {
  const anim = (sel) => style(sel, 'animationName');

  it('turns the grain while connecting and breathes while on; 600 ms changes', async () => {
    await s.load();
    assert.equal(await style('#bead', 'filter'), 'saturate(0.6) brightness(0.8)');
    assert.equal(await style('#bead', 'transitionDuration'), '0.6s, 0.6s');
    assert.equal(await style('#bead', 'transitionTimingFunction'), 'cubic-bezier(0.65, 0, 0.35, 1), cubic-bezier(0.65, 0, 0.35, 1)');
    await s.defer('qy_connect');
    await s.click('#bead');
    assert.equal(await anim('#bead .grain'), 'turn');
    assert.equal(await style('#bead .grain', 'animationDuration'), '2.4s');
    assert.equal(await style('#bead .grain', 'animationTimingFunction'), 'linear');
    await s.answer('qy_connect', { ok: true, up: true });
    await s.page.evaluate(() => document.getAnimations().forEach((a) => { if (a instanceof CSSTransition) a.finish(); }));
    assert.equal(await anim('#bead'), 'breathe');
    assert.equal(await style('#bead', 'animationDuration'), '4s');
    assert.equal(await anim('#bead .grain'), 'none');
    assert.match(await style('#bead', 'boxShadow'), /rgba\(232, 176, 75, 0\.7\) 0px 0px 0px 4px/);
    assert.match(await style('#bead', 'boxShadow'), /rgba\(232, 176, 75, 0\.4\) 0px 0px 34px 0px/);
  });

  it('none at all with reduced motion, 200 ms linear changes', async () => {
    await s.load({ reducedMotion: true, replies: { qy_state: { ...STATE_OFF, up: true } } });
    assert.equal(await s.bead(), 'on');
    assert.equal(await anim('#bead'), 'none');
    assert.equal(await style('#bead', 'transitionDuration'), '0.2s, 0.2s');
    assert.equal(await style('#bead', 'transitionTimingFunction'), 'linear, linear');
    await s.refreshWith({ up: false });
    await s.defer('qy_connect');
    await s.click('#bead');
    assert.equal(await s.bead(), 'connecting');
    assert.equal(await anim('#bead .grain'), 'none');
  });
});

describe('stars', () => {
  // 440 by 680 at a device pixel ratio of 1: round(440 * 680 / 2600) = 115 stars.
  const STARS = 115;

  it('sized to the window, drawn in three depths, drifting, with near stars amber while on', async () => {
    await s.load({ watchSky: true });
    const size = await s.page.evaluate(() => [document.getElementById('sky').width, document.getElementById('sky').height]);
    assert.deepEqual(size, [440, 680]);
    const first = await s.sky();
    assert.equal(first.fills, 1 + STARS, 'one clear and one square per star');
    assert.equal(first.amber, 0);
    await s.page.clock.runFor(100);
    assert.ok((await s.sky()).fills > first.fills, 'drawn again on animation frames');
    await s.refreshWith({ up: true });
    const before = await s.sky();
    await s.page.clock.runFor(50);
    const after = await s.sky();
    const frames = (after.fills - before.fills) / (1 + STARS);
    assert.ok(frames >= 1);
    // Every third star is near (z = 3), and those turn amber while on.
    assert.equal((after.amber - before.amber) / frames, Math.floor(STARS / 3));

    const squares = await s.page.evaluate(() => {
      const c = document.getElementById('sky').getContext('2d');
      const { data } = c.getImageData(0, 0, 440, 680);
      let lit = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 0) lit++;
      return lit;
    });
    assert.ok(squares > 0);
  });

  it('still with reduced motion, and not redrawn when the bead changes', async () => {
    await s.load({ watchSky: true, reducedMotion: true });
    const first = await s.sky();
    assert.equal(first.fills, 1 + STARS);
    await s.page.clock.runFor(200);
    await s.refreshWith({ up: true });
    await s.page.clock.runFor(200);
    assert.deepEqual(await s.sky(), first);
    // Resizing sizes and draws once.
    await s.page.setViewportSize({ width: 520, height: 680 });
    await s.page.waitForFunction(() => document.getElementById('sky').width === 520);
    const resized = await s.sky();
    assert.equal(resized.fills, first.fills + 1 + Math.round(520 * 680 / 2600));
    assert.equal(resized.amber - first.amber, Math.floor(Math.round(520 * 680 / 2600) / 3), 'the bead is on now');
    await s.page.setViewportSize({ width: 440, height: 680 });
  });
});

describe('accessibility', () => {
  const axeSource = fs.readFileSync(path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

  async function scan() {
    if (!(await s.page.evaluate(() => typeof window.axe === 'object'))) await s.page.addScriptTag({ content: axeSource });
    // axe waits on timers of its own: move the clock until it has finished.
    await s.page.evaluate(() => {
      window.__axeFound = null;
      window.axe.run(document, { resultTypes: ['violations'] }).then((r) => {
        window.__axeFound = r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
      }, (e) => { window.__axeFound = [{ id: 'axe failed', impact: String(e), nodes: [] }]; });
    });
    for (let step = 0; step < 500; step++) {
      const found = await s.page.evaluate(() => window.__axeFound);
      if (found) return found;
      await s.page.clock.runFor(20);
    }
    throw new Error('axe did not finish');
  }

  it('finds no violation', async (t) => {
    await s.load({ realFont: true, replies: { qy_companion_state: { notes: 2, ok: true, reminders: 1 } } });
    const views = [
      ['at start', async () => {}],
      ['with the tunnel on', () => s.refreshWith({ up: true, blocksOutside: true })],
      ['with the sign-in form open', () => s.click('#signinOpen')],
      ['with the companion open', async () => {
        await s.click('#companionOpen');
        await s.enter('#companionIn', 'hello');
      }],
      ['with something missing', () => s.refreshWith({ missing: 'WireGuard is not installed.', missingLink: 'https://www.wireguard.com/install/' })],
      ['with the walk-away question open', () => s.click('#walk')],
    ];
    for (const [name, step] of views) {
      await t.test(name, async () => {
        await step();
        assert.deepEqual(await scan(), []);
      });
    }
    await s.answerWalk(false);
    // The scan does see a fault when there is one.
    await s.page.evaluate(() => document.querySelector('main').append(document.createElement('button')));
    assert.deepEqual((await scan()).map((v) => v.id), ['button-name']);
  });
});

describe('screenshots', () => {
  it('of the four bead states, a hold and the open companion, at 440 by 680', async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const shot = async (name) => {
      const file = path.join(ARTIFACTS, `${name}.png`);
      await s.page.screenshot({ path: file, animations: 'disabled' });
      const png = fs.readFileSync(file);
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [440, 680], name);
    };
    await s.load({
      realFont: true,
      replies: {
        qy_state: { ...STATE_OFF, signedIn: true },
        qy_exits: { chosen: 'ch-1', ok: true, exits: [{ id: 'se-1', name: 'Sweden', up: true }, { id: 'ch-1', name: 'Switzerland', up: true }] },
        qy_companion_state: { notes: 2, ok: true, reminders: 1 },
      },
    });
    await s.page.evaluate(() => document.fonts.ready);
    await shot('bead-off');
    await s.defer('qy_connect');
    await s.click('#bead');
    await shot('bead-connecting');
    await s.answer('qy_connect', { ok: true, up: true });
    await s.page.clock.runFor(700);
    await shot('bead-on');
    // Half way through a press and hold, for the ring.
    const box = await s.page.locator('#bead').boundingBox();
    await s.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await s.page.mouse.down();
    await s.page.clock.runFor(1000);
    await shot('bead-hold');
    await s.page.mouse.move(5, 5);
    await s.page.mouse.up();
    assert.equal(s.dialogs.length, 0);
    await s.defer('qy_disconnect');
    await s.click('#bead');
    await s.answer('qy_disconnect', { ok: true, up: false });
    await s.set('qy_connect', { notYet: true, ok: false });
    await s.click('#bead');
    await s.page.clock.runFor(700);
    assert.equal(await s.bead(), 'unavailable');
    await shot('bead-unavailable');
    await s.set('qy_companion', { ask: '', notes: 2, ok: true, protect: false, quiet: false, reminders: 2,
      say: 'I will remind you at 17:00 to call Ada.' });
    await s.click('#companionOpen');
    await s.enter('#companionIn', 'remind me at 5 to call Ada');
    await shot('companion-open');
    await s.click('#walk');
    await shot('walk-question');
    await s.answerWalk(false);
  });
});
