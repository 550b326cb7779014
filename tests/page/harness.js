// Loads the page in Debian's Chromium with the native bindings replaced by stubs
// that the test answers, and gives the tests a few short helpers.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');

const ROOT = path.resolve(__dirname, '..', '..');
const { chromium } = require(path.join(ROOT, 'node_modules', 'playwright-core'));

// Under CTest the page comes configured by the build (QY_PAGE_HTML, with the site
// address QY_SITE_URL written in); run by hand, the test writes the site in itself.
const SITE = process.env.QY_SITE_URL || 'https://quillory.example/';
const TEMPLATE = process.env.QY_PAGE_HTML || path.join(ROOT, 'app', 'page', 'page.html');
const PAGE_URL = 'https://quillory.test/';
const ARTIFACTS = path.join(ROOT, 'artifacts', 'page');
const START = new Date('2025-03-04T09:00:00Z').getTime();

const SAY = {
  off: 'Tunnel off. Click to connect.',
  connecting: 'Connecting.',
  on: 'Tunnel on. Click to disconnect. Press and hold to walk away.',
  unavailable: "The tunnel's server is not switched on yet. Nothing is connected.",
};
const ABOUT = 'Beta. It remembers what you tell it, and reminds you over whatever is open while this window is open. ' +
  'What it knows stays on this computer. Other questions go to Corvane as text and are not kept. English for now.';

const BINDINGS = [
  'qy_state', 'qy_connect', 'qy_disconnect', 'qy_walk_away', 'qy_exits', 'qy_choose', 'qy_strict',
  'qy_check', 'qy_sign_in', 'qy_companion', 'qy_companion_state', 'qy_companion_forget', 'qy_ask',
  'qy_settle', 'qy_open',
];

const STATE_OFF = {
  blocksOutside: false, builtIn: false, missing: '', missingLink: '', signedIn: false, strict: false, up: false,
};

function defaultReplies() {
  return {
    qy_state: { value: STATE_OFF },
    qy_connect: { value: { ok: true, up: true } },
    qy_disconnect: { value: { ok: true, up: false } },
    qy_walk_away: { value: { ok: true } },
    qy_exits: {
      value: {
        chosen: '', ok: true,
        exits: [{ id: 'se-1', name: 'Sweden', up: true }, { id: 'ch-1', name: 'Switzerland', up: true }],
      },
    },
    qy_choose: { value: { ok: true } },
    qy_strict: { value: { ok: true } },
    qy_check: { value: { address: '203.0.113.7', ok: true, tunnel: true } },
    qy_sign_in: { value: true },
    qy_companion: { value: { ask: '', notes: 0, ok: true, protect: false, quiet: false, reminders: 0, say: 'Noted.' } },
    qy_companion_state: { value: { notes: 0, ok: true, reminders: 0 } },
    qy_companion_forget: { value: { ok: true } },
    qy_ask: { value: { ok: true, say: 'Paris.' } },
    qy_settle: { value: null },
    qy_open: { value: null },
  };
}

// The real font from fonts-ebgaramond-extra, found through dpkg.
function fontPath() {
  const usual = '/usr/share/fonts/truetype/ebgaramond/EBGaramond12-Regular.ttf';
  if (fs.existsSync(usual)) return usual;
  const listed = execFileSync('dpkg', ['-L', 'fonts-ebgaramond-extra'], { encoding: 'utf8' })
    .split('\n').find((p) => p.endsWith('/EBGaramond12-Regular.ttf'));
  if (!listed) throw new Error('EBGaramond12-Regular.ttf is not installed (fonts-ebgaramond-extra)');
  return listed;
}

// Fills the placeholders the way start-up and the build do: the first of each, once.
function fillOnce(text, placeholder, value) {
  const at = text.indexOf(placeholder);
  return at < 0 ? text : text.slice(0, at) + value + text.slice(at + placeholder.length);
}

const pageCache = new Map();
// The page as start-up assembles it. Most tests do without the font (the text then
// falls back to the next face at once); the look tests take the real one.
function pageHtml(realFont = false) {
  if (pageCache.has(realFont)) return pageCache.get(realFont);
  let html = fs.readFileSync(TEMPLATE, 'utf8');
  html = html.split('@QY_SITE_URL@').join(SITE);
  html = fillOnce(html, '{{PSI}}', fs.readFileSync(path.join(ROOT, 'app', 'page', 'emblem.png')).toString('base64'));
  html = fillOnce(html, '{{FONT}}', realFont ? fs.readFileSync(fontPath()).toString('base64') : '');
  pageCache.set(realFont, html);
  return html;
}

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Runs in the page before its own script. Every binding is a function returning a
// promise of the parsed reply, as the window's bindings are; the test's set-up comes in
// the address's query, so one browser page serves every test of a file.
function installStubs(names) {
  const given = new URLSearchParams(location.search).get('c');
  if (!given) return;
  const { replies, voices, watchSky, windowSky, windowSpeaks } = JSON.parse(given);
  const q = { calls: [], replies, waiting: {}, sky: [], announced: [] };
  window.__qy = q;
  // The window that draws the field gives the page qy_sky before its script runs.
  if (windowSky) window.qy_sky = (state) => { q.sky.push(String(state)); };
  // And, where its toolkit can, qy_announce: it says a text to assistive technology.
  if (windowSpeaks) window.qy_announce = (text) => { q.announced.push(String(text)); };
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  for (const name of names) {
    window[name] = (...args) => {
      q.calls.push({ name, args: copy(args) });
      const how = q.replies[name] || { value: null };
      if (how.defer) return new Promise((resolve, reject) => (q.waiting[name] ||= []).push({ resolve, reject }));
      if (how.reject) return Promise.reject(new Error(how.reject));
      return Promise.resolve(copy(how.value));
    };
  }
  // Closing a modal dialog hands the focus back at once, but its close event, where the
  // page acts on the answer, comes in a later task: the walk-away question's openings and
  // close events are counted so that a test can wait for the event itself.
  q.asks = { opened: 0, closed: 0 };
  new MutationObserver((records) => {
    for (const r of records) if (r.target.id === 'walkAsk' && r.oldValue === null) q.asks.opened++;
  }).observe(document, { subtree: true, attributeFilter: ['open'], attributeOldValue: true });
  document.addEventListener('close', (e) => { if (e.target.id === 'walkAsk') q.asks.closed++; }, true);
  q.answer = (name, value) => q.waiting[name].shift().resolve(copy(value));
  q.fail = (name, message) => q.waiting[name].shift().reject(new Error(message));

  const speech = { spoken: [], cancels: 0, voices: voices || [] };
  window.__speech = speech;
  if (voices === null) {
    Object.defineProperty(window, 'speechSynthesis', { value: undefined, configurable: true, writable: true });
  } else {
    Object.defineProperty(window, 'speechSynthesis', {
      configurable: true,
      writable: true,
      value: {
        getVoices: () => speech.voices.map((v) => ({ ...v })),
        cancel: () => { speech.cancels++; },
        speak: (u) => speech.spoken.push({ text: u.text, voice: u.voice && u.voice.name, lang: u.lang, rate: u.rate }),
      },
    });
    window.SpeechSynthesisUtterance = class {
      constructor(text) { this.text = text; this.voice = null; this.lang = ''; this.rate = 1; }
    };
  }

  // What the star field draws: every filled rectangle, and how many of them amber.
  const sky = { fills: 0, amber: 0 };
  window.__sky = sky;
  if (!watchSky) return;
  const fillRect = CanvasRenderingContext2D.prototype.fillRect;
  CanvasRenderingContext2D.prototype.fillRect = function (...args) {
    sky.fills++;
    const colour = String(this.fillStyle);
    if (colour === '#e8b04b' || colour.startsWith('rgba(232, 176, 75')) sky.amber++;
    return fillRect.apply(this, args);
  };
}

// One browser page for a test file, under a controlled clock that stands still
// unless a test moves it (clock.runFor).
async function session(browser) {
  const context = await browser.newContext({ viewport: { width: 440, height: 680 } });
  await context.clock.install({ time: START });
  // Time flows between these two calls; a minute is far more than a slow machine takes.
  await context.clock.pauseAt(START + 60000);
  const page = await context.newPage();
  // Every request the page starts, how each that failed failed, and those that got
  // past the page's own policy to where the network would be.
  const requests = [];
  const failed = [];
  const routed = [];
  // The page asks its questions in a dialog of its own; a script dialog of the browser
  // engine (titled by the engine, not the app) is recorded and turned down.
  const dialogs = [];
  const s = { page, context, requests, failed, routed, dialogs, realFont: false };
  page.on('request', (r) => { if (!r.url().startsWith(PAGE_URL)) requests.push(r.url()); });
  page.on('requestfailed', (r) => failed.push([r.url(), r.failure() && r.failure().errorText]));
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    await d.dismiss();
  });
  await context.route('**/*', (route) => {
    if (route.request().url().startsWith(PAGE_URL)) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHtml(s.realFont) });
    }
    routed.push(route.request().url());
    return route.abort();
  });
  await page.addInitScript(installStubs, BINDINGS);

  // Loads the page afresh. Options: replies (merged over the defaults), voices
  // (null: no speech synthesis), reducedMotion, realFont, watchSky (count the star field's drawing),
  // windowSky (a window that draws the field itself, as the program's does), windowSpeaks
  // (a window that announces for the page).
  s.load = async (options = {}) => {
    const replies = { ...defaultReplies() };
    for (const [name, value] of Object.entries(options.replies || {})) replies[name] = { value };
    const voices = options.voices === undefined ? [] : options.voices;
    s.realFont = !!options.realFont;
    for (const list of [requests, failed, routed, dialogs]) list.length = 0;
    await page.emulateMedia({ reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference' });
    await page.goto(PAGE_URL + '?c=' + encodeURIComponent(JSON.stringify({ replies, voices, watchSky: !!options.watchSky, windowSky: !!options.windowSky, windowSpeaks: !!options.windowSpeaks })));
    return s;
  };

  s.set = (name, value) => page.evaluate(([n, v]) => { window.__qy.replies[n] = { value: v }; }, [name, value]);
  s.defer = (name) => page.evaluate((n) => { window.__qy.replies[n] = { defer: true }; }, name);
  s.rejectWith = (name, message) => page.evaluate(([n, m]) => { window.__qy.replies[n] = { reject: m }; }, [name, message]);
  s.answer = (name, value) => page.evaluate(([n, v]) => window.__qy.answer(n, v), [name, value]);
  s.fail = (name, message) => page.evaluate(([n, m]) => window.__qy.fail(n, m), [name, message]);
  s.calls = (name) => page.evaluate((n) => window.__qy.calls.filter((c) => !n || c.name === n), name);
  s.names = async () => (await s.calls()).map((c) => c.name);
  s.clearCalls = () => page.evaluate(() => { window.__qy.calls.length = 0; });
  // A real mouse click at the element's centre, without waiting for animations to settle.
  s.click = async (selector) => {
    const at = await page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      if (!r.width || !r.height) throw new Error(sel + ' is not shown');
      return [r.x + r.width / 2, r.y + r.height / 2];
    }, selector);
    await page.mouse.click(at[0], at[1]);
  };
  // Types into a field and presses Enter in it, as a person submits the form.
  s.enter = async (selector, text) => {
    await page.evaluate(([sel, t]) => { const f = document.querySelector(sel); f.focus(); f.value = t; }, [selector, text]);
    await page.keyboard.press('Enter');
  };
  // The walk-away question: its title, text and focused button while it is open, else null.
  s.asked = () => page.evaluate(() => {
    const d = document.getElementById('walkAsk');
    if (!d.open) return null;
    return { title: document.getElementById(d.getAttribute('aria-labelledby')).textContent,
      text: document.getElementById(d.getAttribute('aria-describedby')).textContent,
      focus: document.activeElement.id };
  });
  // Answers it from the keyboard, as most people would: Tab from the focused Cancel to
  // Walk Away and Enter (yes), or Escape (no).
  s.answerWalk = async (yes) => {
    assert.ok(await s.asked(), 'the walk-away question is not open');
    if (yes) await page.keyboard.press('Tab');
    await page.keyboard.press(yes ? 'Enter' : 'Escape');
    await s.answered();
  };
  // The dialog's close event comes in a task of its own, after the key: waits for it
  // (the page then puts the focus on the bead). The focus alone says nothing: closing
  // gives it back to the bead when a press on the bead opened the question.
  s.answered = async () => {
    for (let i = 0; i < 200; i++) {
      if (await page.evaluate(() => !document.getElementById('walkAsk').open && window.__qy.asks.closed === window.__qy.asks.opened &&
        document.activeElement.id === 'bead')) return;
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error('the walk-away question was not answered');
  };
  s.setVoices = (voices) => page.evaluate((v) => { window.__speech.voices = v; }, voices);
  s.text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  s.said = () => s.text('said');
  s.bead = () => page.getAttribute('#bead', 'data-state');
  s.speech = () => page.evaluate(() => window.__speech);
  s.sky = () => page.evaluate(() => window.__sky);
  // Brings the page to a state through the timed refresh.
  s.refreshWith = async (reply) => {
    await s.set('qy_state', { ...STATE_OFF, ...reply });
    await page.clock.fastForward(5000);
  };
  s.close = () => context.close();
  return s;
}

module.exports = {
  ROOT, SITE, TEMPLATE, PAGE_URL, ARTIFACTS, SAY, ABOUT, BINDINGS, STATE_OFF, launch, session, pageHtml, fillOnce,
};
