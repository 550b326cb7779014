// The road of one click, driven as a person would: the real program in the bed's home
// namespace under Xvfb, clicks and typing with xdotool on its window, the reference
// service and a real WireGuard server in the service namespace. Runs inside the service
// namespace (so the service's control API is local); everything on the home side goes
// through `ip netns exec`. Started by road.sh, which makes and removes the bed.
//
//   node road.mjs road     the steps of the end-to-end test; exits non-zero on a failure
//   node road.mjs bench    click-to-tunnel-up times and the program's memory
//   node road.mjs manual   everything up, the window left to a person until it closes
//
// What the window shows is read from screenshots (kept in QY_E2E_SHOTS) and from the
// page itself through the probe (probe.c) that road.sh preloads into the program.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`road.mjs: ${name} is not set`);
  return v;
};
const APP = env('QY_E2E_APP');
const PROBE_LIB = env('QY_E2E_PROBE');
const WORK = env('QY_E2E_WORK');
const SHOTS = env('QY_E2E_SHOTS');
const HOME_NS = env('BED_HOME_NS');
const SVC_NS = env('BED_SVC_NS');
const HOME_ADDR = env('BED_HOME_ADDR');
const WG_IF = env('BED_WG_IF');
const SHIM = env('BED_SHIM');
const RESOLV = env('BED_RESOLV');
const SERVICE = JSON.parse(env('QY_E2E_SERVICE'));
const PLACE_DNS = env('QY_E2E_PLACE_DNS');
const XPROBE = process.env.QY_E2E_XPROBE || '';  // optional: window manager and "close"
// libfaketime for the program's own clock, so a reminder comes due without a minute's wait;
// QY_E2E_REAL_MINUTE=1 waits the real minute instead.
const FAKETIME = ['/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'].find((f) => fs.existsSync(f));
const CLOCK = FAKETIME && process.env.QY_E2E_REAL_MINUTE !== '1' ? path.join(env('QY_E2E_WORK'), 'clock') : '';
const mode = process.argv[2] || 'road';

const HOME = path.join(WORK, 'home');
const DATA = path.join(HOME, '.local', 'share', 'quillory');
const PROBE_DIR = path.join(WORK, 'probe');
const SAY = {
  off: 'Tunnel off. Click to connect.',
  on: 'Tunnel on. Click to disconnect. Press and hold to walk away.',
};
const FAREWELL = 'Gone. Nothing of yours is left on this computer or the server.';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = Date.now();
const stamp = () => `${((Date.now() - started) / 1000).toFixed(1).padStart(6)}s`;
const log = (...a) => console.log(stamp(), ...a);

class Failure extends Error {}
const fail = (msg) => { throw new Failure(msg); };
const expect = (cond, msg) => { if (!cond) fail(msg); };

// ---- processes -----------------------------------------------------------------------

const children = [];
let display = '';

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 30000, ...opts });
  return { code: r.status, out: r.stdout || '', err: r.stderr || '' };
}
const inHome = (args, opts) => run('ip', ['netns', 'exec', HOME_NS, ...args], opts);
const inSvc = (args, opts) => run('ip', ['netns', 'exec', SVC_NS, ...args], opts);
const x = (args) => inHome(['env', `DISPLAY=${display}`, ...args]);

async function waitFor(what, fn, timeoutMs, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last && last.ok !== false) return last;
    if (Date.now() > deadline) fail(`${what}: not within ${timeoutMs} ms (last: ${JSON.stringify(last && last.seen !== undefined ? last.seen : last)})`);
    await sleep(everyMs);
  }
}

async function startDisplay() {
  if (process.env.QY_E2E_DISPLAY) {
    display = process.env.QY_E2E_DISPLAY;
    return;
  }
  // The bed's xvfb.sh picks a free display number and writes it to fd 3 (Xvfb's own
  // -displayfd would take a number the machine's namespace already uses).
  const xvfbSh = path.join(path.dirname(SHIM), 'xvfb.sh');
  const xvfb = spawn('ip', ['netns', 'exec', HOME_NS, 'bash', xvfbSh, '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', fs.openSync(path.join(WORK, 'xvfb.log'), 'w'), 'pipe'] });
  children.push(xvfb);
  let got = '';
  xvfb.stdio[3].on('data', (d) => { got += d; });
  await waitFor('Xvfb to start', () => ({ ok: /\n/.test(got) }), 10000, 50);
  display = `:${got.trim()}`;
  if (XPROBE) {
    // A window manager of the simplest kind, so the window is managed as on a desktop.
    const wmLog = path.join(WORK, 'wm.log');
    const wm = spawn('ip', ['netns', 'exec', HOME_NS, 'env', `DISPLAY=${display}`, XPROBE, 'wm'],
      { stdio: ['ignore', fs.openSync(wmLog, 'w'), 'ignore'] });
    children.push(wm);
    await waitFor('the window manager', () => ({ ok: fs.readFileSync(wmLog, 'utf8').includes('ready') }), 5000, 50);
  }
}

let app = null;
function startApp() {
  fs.rmSync(PROBE_DIR, { recursive: true, force: true });
  fs.mkdirSync(PROBE_DIR, { mode: 0o700 });
  run('mkfifo', ['-m', '600', path.join(PROBE_DIR, 'in')]);
  fs.mkdirSync(HOME, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(WORK, 'xdg'), { recursive: true, mode: 0o700 });
  // wg-quick runs with a fixed search path, so the bed's resolvconf is laid over /usr/sbin
  // in this process's own mount namespace (ip netns exec makes one; nothing reaches the
  // machine's); it writes the home namespace's resolv.conf, never the machine's.
  // wireguard-go's control sockets live in /run/wireguard, which all namespaces share: a
  // private tmpfs there keeps this run's "quillory" apart from any other.
  const script = `mount -t overlay qy-e2e-sbin -o lowerdir=${SHIM}:/usr/sbin /usr/sbin || exit 97; ` +
    'mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 qy-e2e-wg /run/wireguard || exit 97; exec "$@"';
  const vars = [
    `HOME=${HOME}`, `DISPLAY=${display}`, `PATH=${SHIM}:/usr/bin:/bin:/usr/sbin:/sbin`,
    `XDG_RUNTIME_DIR=${path.join(WORK, 'xdg')}`, `BED_RESOLV=${RESOLV}`, 'LANG=C.UTF-8',
    `LD_PRELOAD=${PROBE_LIB}${CLOCK ? `:${FAKETIME}` : ''}`, `QY_PROBE_DIR=${PROBE_DIR}`,
  ];
  if (CLOCK) {
    fs.writeFileSync(CLOCK, '+0\n');
    vars.push(`FAKETIME_TIMESTAMP_FILE=${CLOCK}`, 'FAKETIME_CACHE_DURATION=1', 'FAKETIME_DONT_FAKE_MONOTONIC=1');
  }
  for (const keep of ['WEBKIT_DISABLE_DMABUF_RENDERER', 'WEBKIT_DISABLE_COMPOSITING_MODE', 'LIBGL_ALWAYS_SOFTWARE']) {
    if (process.env[keep]) vars.push(`${keep}=${process.env[keep]}`);
  }
  const out = fs.openSync(path.join(WORK, 'app.log'), 'a');
  app = spawn('ip', ['netns', 'exec', HOME_NS, '/bin/sh', '-c', script, 'qy-e2e', 'env', '-i', ...vars, APP],
    { stdio: ['ignore', out, out] });
  app.exited = null;
  app.on('exit', (code, sig) => { app.exited = { code, sig }; });
  children.push(app);
  return app;
}

function stopChildren() {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) {
      try { c.kill('SIGTERM'); } catch { /* gone */ }
    }
  }
}

// ---- the page, through the probe -----------------------------------------------------

let seq = 0;
let outSeen = 0;
const answers = new Map();

function readAnswers() {
  const file = path.join(PROBE_DIR, 'out');
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch { return; }
  const lines = text.slice(outSeen).split('\n');
  const done = lines.pop();
  outSeen = text.length - done.length;
  for (const l of lines) {
    if (!l) continue;
    const [id, r] = JSON.parse(l);
    answers.set(id, r);
  }
}

// Evaluates an expression in the page (awaited); its value, or a failure when it threw.
async function page(expr, timeoutMs = 15000) {
  const id = ++seq;
  if (app && app.exited) fail(`the program ended (${JSON.stringify(app.exited)})`);
  fs.appendFileSync(path.join(PROBE_DIR, 'in'), `${id}\t${expr.replace(/\n/g, ' ')}\n`);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    readAnswers();
    if (answers.has(id)) {
      const r = answers.get(id);
      answers.delete(id);
      if (!r.ok) fail(`the page could not evaluate ${expr}: ${r.v}`);
      return r.v;
    }
    if (app && app.exited) fail(`the program ended (${JSON.stringify(app.exited)})`);
    if (Date.now() > deadline) fail(`the page did not answer ${expr} within ${timeoutMs} ms`);
    await sleep(20);
  }
}

const said = () => page('document.getElementById("said").textContent');
const textOf = (id) => page(`document.getElementById(${JSON.stringify(id)}).textContent`);

async function waitSaid(what, test, timeoutMs) {
  const r = await waitFor(what, async () => {
    const s = await said();
    return { ok: test(s), seen: s };
  }, timeoutMs, 50);
  return r.seen;
}

// ---- the window, as a person uses it -------------------------------------------------

let win = null;  // the window's id and the page's origin on the screen

async function findWindow() {
  await waitFor('the window "Quillory"', () => {
    const r = x(['xdotool', 'search', '--onlyvisible', '--name', '^Quillory$']);
    const ids = r.out.split('\n').filter(Boolean);
    if (!ids.length) return { ok: false };
    win = { id: ids[ids.length - 1] };
    return { ok: true };
  }, 20000, 100);
  const g = x(['xdotool', 'getwindowgeometry', '--shell', win.id]).out;
  const val = (k) => Number(new RegExp(`^${k}=(-?\\d+)`, 'm').exec(g)[1]);
  win.x = val('X'); win.y = val('Y'); win.w = val('WIDTH'); win.h = val('HEIGHT');
  // The web view fills the window but for a title bar GTK may draw above it.
  const inner = await page('[innerWidth, innerHeight]');
  win.dx = Math.max(0, win.w - inner[0]);
  win.dy = Math.max(0, win.h - inner[1]);
  log(`window ${win.id} at ${win.x},${win.y} size ${win.w}x${win.h}, page ${inner[0]}x${inner[1]}`);
}

// The screen point at the centre of an element, as the page lays it out now.
async function centre(id) {
  const r = await page(`(()=>{const b=document.getElementById(${JSON.stringify(id)}).getBoundingClientRect();return [b.left,b.top,b.width,b.height]})()`);
  expect(r[2] > 0 && r[3] > 0, `#${id} is not shown`);
  return [Math.round(win.x + win.dx + r[0] + r[2] / 2), Math.round(win.y + win.dy + r[1] + r[3] / 2)];
}

// (No --sync on the moves: xdotool then waits for a motion that never comes when the
// pointer is already there.)
async function click(id) {
  const [cx, cy] = await centre(id);
  const r = x(['xdotool', 'mousemove', String(cx), String(cy), 'sleep', '0.05', 'click', '1']);
  expect(r.code === 0, `xdotool could not click #${id}: ${r.err}`);
}

function type(text) {
  const r = x(['xdotool', 'type', '--delay', '8', '--', text]);
  expect(r.code === 0, `xdotool could not type: ${r.err}`);
}
const key = (name) => x(['xdotool', 'key', name]);

let shotCount = 0;
function shot(name) {
  const file = path.join(SHOTS, `${String(++shotCount).padStart(2, '0')}-${name}.png`);
  const r = x(['import', '-window', win ? win.id : 'root', file]);
  if (r.code !== 0) log(`(screenshot ${name} failed: ${r.err.trim()})`);
  return file;
}

// Mean brightness (0-255) of a box of a screenshot, in window coordinates.
function brightness(file, [bx, by, bw, bh]) {
  const r = run('convert', [file, '-crop', `${bw}x${bh}+${bx}+${by}`, '+repage', '-colorspace', 'gray', '-format', '%[fx:255*mean]', 'info:']);
  return Number(r.out);
}

// The page's own walk-away question: a modal dialog titled "Quillory" that opens with the
// focus on Cancel, so a stray Return loses nothing. It is found through the probe and
// answered from the keyboard, Tab to Walk Away and Return, as a person without a mouse would.
async function confirmOk(name) {
  const q = await waitFor('the walk-away question', async () => {
    const seen = await page('(()=>{const d=document.getElementById("walkAsk");' +
      'return d&&d.open?[document.getElementById("walkAskTitle").textContent,document.activeElement.id]:null})()');
    return { ok: !!seen, seen };
  }, 15000, 100);
  expect(q.seen[0] === 'Quillory', `the question is titled "${q.seen[0]}"`);
  expect(q.seen[1] === 'walkNo', `the question opened with the focus on #${q.seen[1]}`);
  const file = shot(name);
  const t = key('Tab');
  expect(t.code === 0, `xdotool could not press Tab: ${t.err}`);
  await waitFor('Walk Away to take the focus', async () => ({ ok: (await page('document.activeElement.id')) === 'walkYes' }), 5000);
  const r = key('Return');
  expect(r.code === 0, `xdotool could not press Return: ${r.err}`);
  await waitFor('the question to close', async () => ({ ok: !(await page('document.getElementById("walkAsk").open')) }), 5000);
  return file;
}

// ---- the service and the tunnel, as the machine sees them -------------------------------

function control(method, p, body) {
  const url = new URL(SERVICE.base + p);
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: url.hostname, port: url.port, path: url.pathname + url.search, method,
      ca: fs.readFileSync(SERVICE.ca), headers: { authorization: `Bearer ${SERVICE.token}`, 'content-type': 'application/json' },
    }, (res) => {
      let t = '';
      res.on('data', (d) => { t += d; });
      res.on('end', () => { try { resolve(JSON.parse(t)); } catch (e) { reject(e); } });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
const record = async () => (await control('GET', '/_test/record')).requests.map((q) => ({ method: q.method, path: q.path, address: q.address, body: q.body }));
const clearRecord = () => control('POST', '/_test/clear', {});
const brief = (reqs) => reqs.map((q) => `${q.method} ${q.path}`).join(', ') || 'none';

function tunnelAddress() {
  const r = inHome(['ip', '-4', '-o', 'addr', 'show', 'dev', 'quillory']);
  const m = /inet (10\.66\.\d+\.\d+)\//.exec(r.out);
  return m ? m[1] : '';
}
const interfaceThere = () => inHome(['ip', 'link', 'show', 'dev', 'quillory']).code === 0;

// Puts the program's and the service's one fake clock `before` ms short of the next UTC
// midnight and waits for the service to take it; gives the offset in seconds.
async function clockBeforeMidnight(before) {
  const now = Date.now();
  const midnight = Math.ceil(now / 86400000) * 86400000;
  let offset = Math.floor((midnight - before - now) / 1000);
  if (offset < 0) offset += 86400;
  fs.writeFileSync(CLOCK, `+${offset}\n`);
  await waitFor('the service to take the clock', async () => {
    const c = await control('GET', '/_test/clock');
    return { ok: Math.abs(c.nowMs - Date.now() - offset * 1000) < 3000, seen: c };
  }, 5000, 200);
  return offset;
}

// The server's peers with their last handshake (Unix seconds, 0 for none) and preshared key.
function serverPeers() {
  const peers = {};
  for (const line of inSvc(['wg', 'show', WG_IF, 'latest-handshakes']).out.split('\n')) {
    const [k, t] = line.split('\t');
    if (k) peers[k] = { handshake: Number(t) };
  }
  for (const line of inSvc(['wg', 'show', WG_IF, 'preshared-keys']).out.split('\n')) {
    const [k, psk] = line.split('\t');
    if (k && peers[k]) peers[k].psk = psk;
  }
  return peers;
}
// Our end, seen from inside the program's namespaces (its wireguard-go socket is private).
function clientPeer() {
  const wg = (what) => run('nsenter', ['-t', String(app.pid), '-m', '-n', 'wg', 'show', 'quillory', what]).out.trim();
  const pub = wg('public-key');
  const psk = wg('preshared-keys').split('\t')[1] || '';
  const hs = Number(wg('latest-handshakes').split('\t')[1] || 0);
  return { pub, psk, handshake: hs };
}
function nameserver() {
  const m = /^nameserver\s+(\S+)/m.exec(fs.readFileSync(RESOLV, 'utf8'));
  return m ? m[1] : '';
}
const dataFiles = () => (fs.existsSync(DATA) ? fs.readdirSync(DATA).sort() : null);
// The DNS line of the running configuration; the file holds the private key, so only
// that one line is read out of it.
function configDns() {
  try {
    const m = /^DNS = (.*)$/m.exec(fs.readFileSync(path.join(DATA, 'quillory.conf'), 'utf8'));
    return m ? m[1] : '';
  } catch { return ''; }
}

// ---- steps -----------------------------------------------------------------------------

const results = [];
// A failed step ends the run, unless it leaves nothing the later steps stand on (alone).
async function step(name, fn, { alone = false } = {}) {
  const t0 = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push({ name, ok: false, why: e.message });
    log(`FAIL ${name}: ${e.message}`);
    try { shot(`failed-${name.replace(/[^a-z0-9]+/gi, '-')}`); } catch { /* no window */ }
    if (!alone || !(e instanceof Failure)) throw e;
  }
}

// Clicks the bead and waits for the line; gives the milliseconds to it, and (when the line
// is the "on" one) those to the moment the interface carried its 10.66 address.
async function clickBeadUntil(line, timeoutMs) {
  const t0 = Date.now();
  let addressAt = 0;
  await click('bead');
  const seen = await waitSaid(`the bead to say "${line}"`, (s) => {
    if (line === SAY.on && !addressAt && tunnelAddress()) addressAt = Date.now() - t0;
    return s === line || s.startsWith('The tunnel could not') || s.startsWith('The tunnel is still on');
  }, timeoutMs);
  expect(seen === line, `the bead said "${seen}"`);
  const ms = Date.now() - t0;
  if (line === SAY.on) log(`  click to address ${addressAt || ms} ms, to "Tunnel on." ${ms} ms`);
  return ms;
}

async function leakCheck() {
  await click('check');
  return waitSaid('the leak check', (s) => s !== 'Checking.' && (s.startsWith('No leak') || s.startsWith('Not protected') || s.startsWith('The check could not')), 20000);
}

async function companionSays(line, test, what) {
  type(line);
  key('Return');
  const r = await waitFor(what, async () => {
    const s = await textOf('companionSaid');
    return { ok: s !== '\u2026' && s !== '' && test(s), seen: s };
  }, 10000, 50);
  return r.seen;
}

async function startRoad() {
  await startDisplay();
  startApp();
  await waitFor('the probe in the program', () => ({ ok: fs.existsSync(path.join(PROBE_DIR, 'out')) }), 20000, 50);
  // An expression sent before the page is in place is lost with the blank page it ran in.
  await waitFor('the page to load', async () => {
    try {
      return { ok: await page('document.readyState === "complete" && !!document.getElementById("said")', 1000) };
    } catch (e) {
      if (app.exited) throw e;
      return { ok: false, seen: e.message };
    }
  }, 30000, 100);
  await waitSaid('the page to start', (s) => s === SAY.off, 20000);
  await findWindow();
  // The first refresh and the exit list have run once the chooser is filled.
  await waitFor('the exits to load', async () => ({ ok: (await page('document.getElementById("country").options.length')) > 0 }), 15000);
}

async function road() {
  let grant = '';

  await step('start: the window and its first words', async () => {
    await startRoad();
    expect(await said() === SAY.off, 'bead line');
    expect(await page('document.getElementById("bead").dataset.state') === 'off', 'bead state');
    // Painted: a black page, and the bead lighter than the page around it.
    const [bx, by] = await centre('bead');
    let f;
    await waitFor('the window to paint the page', () => {
      f = shot('start');
      const page0 = brightness(f, [win.w - 70, 80, 60, 60]);
      const bead0 = brightness(f, [bx - win.x - 40, by - win.y - 40, 80, 80]);
      shotCount--;
      return { ok: page0 < 30 && bead0 > page0 + 10, seen: { page: page0, bead: bead0 } };
    }, 30000, 250);
    shotCount++;
    expect(dataFiles() === null || !dataFiles().includes('quillory.conf'), 'a configuration exists before any connect');
  });

  // WebKit hands Tab past the page's last control to the window, where a hidden text field
  // took it and Tab typed tab characters from then on: the page keeps it going round.
  await step('the keyboard goes round the page and never leaves it', async () => {
    const ids = await page('Array.from(document.querySelectorAll("button, select, input, textarea, a[href]"))' +
      '.filter((e)=>!e.disabled&&e.getClientRects().length>0&&!e.closest("dialog")).map((e)=>e.id||e.textContent.trim())');
    expect(ids.length > 2, `the page shows ${ids.length} controls`);
    const focused = () => page('(()=>{const e=document.activeElement;if(!document.hasFocus()||!e)return null;' +
      'return e===document.body?"the document":e.id||e.textContent.trim()})()');
    const press = async (name, want) => {
      const r = key(name);
      expect(r.code === 0, `xdotool could not press ${name}: ${r.err}`);
      await waitFor(`${name} to bring the focus to ${want}`, async () => { const f = await focused(); return { ok: f === want, seen: f }; }, 5000, 50);
    };
    const first = await focused();
    expect(first === 'the document' || ids.includes(first), `the window opened with the focus on ${first}`);
    await page(`(()=>{const all=Array.from(document.querySelectorAll("button, select, input, textarea, a[href]")).filter((e)=>!e.disabled&&e.getClientRects().length>0&&!e.closest("dialog"));all[all.length-1].focus();return true})()`);
    await waitFor('the last control to take the focus', async () => ({ ok: await focused() === ids[ids.length - 1] }), 5000);
    await press('Tab', ids[0]);
    await press('shift+Tab', ids[ids.length - 1]);
    await press('shift+Tab', ids[ids.length - 2]);
    log(`  Tab order: ${ids.join(' → ')} → ${ids[0]}`);
  });

  await step('leak check with the tunnel off', async () => {
    const s = await leakCheck();
    shot('leak-off');
    expect(s === `Not protected: the internet sees your own address, ${HOME_ADDR}. Turn the tunnel on.`, `leak check said "${s}"`);
  });

  await step('companion: a note and its recall', async () => {
    await click('companionOpen');
    await waitFor('the companion to open', async () => ({ ok: await page('document.activeElement && document.activeElement.id === "companionIn"') }), 5000);
    const first = await companionSays('Remember that my keys are in the drawer', () => true, 'the note to be kept');
    log(`  companion: "${first}"`);
    const answer = await companionSays('Where are my keys?', (s) => s.startsWith('You told me'), 'the recall');
    shot('companion');
    expect(answer === 'You told me: my keys are in the drawer', `companion said "${answer}"`);
    await click('companionOpen');  // closes the sheet again
    await waitFor('the companion to close', async () => ({ ok: !(await page('document.getElementById("companion").classList.contains("open")')) }), 5000);
  });

  await step('connect: grant, join, real handshake', async () => {
    await clearRecord();
    const ms = await clickBeadUntil(SAY.on, 60000);
    shot('on');
    expect(await page('document.getElementById("bead").dataset.state') === 'on', 'the bead is not in its "on" state');
    const address = tunnelAddress();
    expect(address, 'the interface "quillory" carries no 10.66 address');
    const reqs = await record();
    log(`  connected in ${ms} ms at ${address}; requests: ${brief(reqs)}`);
    expect(reqs.some((q) => q.method === 'POST' && q.path === '/v1/vpn/grant'), 'no grant was asked for');
    const join = reqs.find((q) => q.method === 'POST' && q.path === '/v1/tunnel/peers');
    expect(join, 'no join was sent');
    grant = JSON.parse(join.body).grant;
    expect(nameserver() === PLACE_DNS, `resolv.conf names ${nameserver()}, not the place's ${PLACE_DNS}`);
  });

  await step('leak check with the tunnel on', async () => {
    const s = await leakCheck();
    shot('leak-on');
    const m = /^No leak: the internet sees you at (10\.66\.\d+\.\d+), which is our tunnel, and every name you look up goes through it\.$/.exec(s);
    expect(m, `leak check said "${s}"`);
    expect(m[1] === tunnelAddress(), `the service saw ${m[1]}, the interface has ${tunnelAddress()}`);
    // The check went through the tunnel, so both ends have shaken hands, which they only
    // can when our decapsulated preshared key equals the one the service encapsulated.
    const c = clientPeer();
    const s0 = serverPeers()[c.pub];
    expect(s0, 'the server has no peer with our public key');
    expect(s0.handshake > 0 && c.handshake > 0, 'no WireGuard handshake');
    expect(c.psk && c.psk === s0.psk, 'the preshared keys differ');
    const secret = (await control('GET', `/_test/secret?grant=${encodeURIComponent(grant)}`)).secret;
    expect(secret === c.psk, 'the preshared key is not the secret the service encapsulated');
    log(`  handshake at ${new Date(s0.handshake * 1000).toISOString()}`);
  });

  await step('disconnect', async () => {
    await clearRecord();
    await clickBeadUntil(SAY.off, 30000);
    shot('off');
    expect(!interfaceThere(), 'the interface is still there');
    expect(!dataFiles().includes('quillory.conf'), 'the configuration file outlived the tunnel');
    expect((await record()).length === 0, 'disconnecting called the service');
  });

  await step('second connect the same day: no request before the tunnel is up', async () => {
    await clearRecord();
    const ms = await clickBeadUntil(SAY.on, 30000);
    const reqs = await record();
    shot('on-again');
    expect(tunnelAddress(), 'the interface carries no 10.66 address');
    expect(reqs.length === 0, `the service was called: ${brief(reqs)}`);
    log(`  reconnected in ${ms} ms without a request`);
    await clickBeadUntil(SAY.off, 30000);
  });

  await step('strict blocking: DNS 10.66.4.1', async () => {
    await click('strict');
    const s = await waitSaid('strict blocking to be confirmed', (t) => t.startsWith('Strict blocking'), 10000);
    expect(s === "Strict blocking is on: makers' and apps' own reporting home is refused too.", `said "${s}"`);
    // A refresh asked for before the change may answer after it and clear the box for
    // one period; the next refresh sets it again.
    const flick = !(await page('document.getElementById("strict").checked'));
    if (flick) log('  the box was cleared again by a refresh that crossed the change');
    await waitFor('the box to show strict blocking on', async () => ({ ok: await page('document.getElementById("strict").checked') }), 7000, 100);
    await clickBeadUntil(SAY.on, 30000);
    shot('strict-on');
    expect(configDns() === '10.66.4.1', `the configuration's DNS is ${configDns()}`);
    expect(nameserver() === '10.66.4.1', `resolv.conf names ${nameserver()}`);
  });

  await step('a reminder a minute ahead comes due', async () => {
    await click('companionOpen');
    await waitFor('the companion to open', async () => ({ ok: await page('document.activeElement && document.activeElement.id === "companionIn"') }), 5000);
    const setAt = Date.now();
    const r = await companionSays('Remind me to stretch in a minute', (t) => t.startsWith("I'll remind"), 'the reminder to be set');
    const due = new Date(setAt + 60000);
    const hhmm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    expect(r === `I'll remind you at ${hhmm(due)}. I'll speak up then, with the window open or closed.` ||
           r === `I'll remind you at ${hhmm(new Date(Date.now() + 60000))}. I'll speak up then, with the window open or closed.`, `companion said "${r}"`);
    shot('reminder-set');
    if (CLOCK) {
      // The program's clock moves on 75 s (its own process only; the web engine's and the
      // tunnel's processes keep the real time), so the ticker finds the reminder due.
      fs.writeFileSync(CLOCK, '+75\n');
      log('  the program\'s clock moved on 75 s');
    } else {
      log('  waiting for the real minute to pass');
    }
    const left = setAt + 60000 - Date.now();
    const seen = await waitFor('the reminder', async () => {
      const s2 = await textOf('companionSaid');
      return { ok: s2.startsWith('Reminder:'), seen: s2 };
    }, (CLOCK ? 0 : Math.max(left, 0)) + 15000, 200);
    shot('reminder');
    expect(seen.seen === 'Reminder: stretch', `the sheet said "${seen.seen}"`);
    expect(await page('document.getElementById("companion").classList.contains("open")'), 'the sheet is not open');
    if (!CLOCK) expect(Date.now() >= setAt + 55000, 'the reminder came early');
    key('Escape');  // any key press settles the window
    await click('companionOpen');
    await waitFor('the companion to close', async () => ({ ok: !(await page('document.getElementById("companion").classList.contains("open")')) }), 5000);
  });

  await step('press and hold two seconds, confirm: walk away', async () => {
    await clearRecord();
    expect(await page('document.getElementById("bead").dataset.state') === 'on', 'the tunnel is not on');
    const [cx, cy] = await centre('bead');
    x(['xdotool', 'mousemove', String(cx), String(cy), 'sleep', '0.05']);
    x(['xdotool', 'mousedown', '1']);
    await sleep(1000);
    const mid = shot('holding');
    await sleep(1300);
    x(['xdotool', 'mouseup', '1']);
    await confirmOk('confirm');
    log(`  hold ring at one second: brightness ${brightness(mid, [cx - win.x - 4, cy - win.y - 96, 8, 8]).toFixed(0)} at its top`);
    const s = await waitSaid('the farewell', (t) => t === FAREWELL, 30000);
    shot('gone');
    expect(s === FAREWELL, `said "${s}"`);
    expect(!interfaceThere(), 'the interface is still there');
    const reqs = await record();
    log(`  requests: ${brief(reqs)}`);
    const leave = reqs.find((q) => q.method === 'DELETE' && q.path === '/v1/tunnel/peers');
    expect(leave && JSON.parse(leave.body).grant === grant, 'the service received no leave for our grant');
    const files = dataFiles() || [];
    for (const f of ['bead', 'companion', 'quillory.conf']) expect(!files.includes(f), `the data folder still holds "${f}" (${files.join(', ')})`);
    expect(Object.keys(serverPeers()).length === 0, 'the server still holds a peer');
  });

  await step('after walking away, one click on the bead connects afresh', async () => {
    // The press that walked away was released over the confirmation box, so the page
    // never saw it end; the next click must still count.
    await clearRecord();
    await click('bead');
    const s = await waitSaid('the bead to answer the click', (t) => t !== FAREWELL, 5000).catch(() => FAREWELL);
    expect(s !== FAREWELL, 'the first click after walking away did nothing (the bead still shows the farewell)');
    const end = await waitSaid('a new first connect', (t) => t === SAY.on || t.startsWith('The tunnel could not'), 60000);
    expect(end === SAY.on, `the bead said "${end}"`);
    expect((await record()).some((q) => q.path === '/v1/tunnel/peers'), 'no new join');
    await clickBeadUntil(SAY.off, 30000);
  }, { alone: true });

  // Closed while a connect runs: the connect ends (the window already gone) and the tunnel
  // it brought up is kept by the keeper without a window in the same process; turning the
  // tunnel off from the command line ends that within a beat.
  await step('closed during a connect, the tunnel comes up and the keeper goes on; a disconnect from the command line ends it', async () => {
    if (!XPROBE) {
      await clickBeadUntil(SAY.on, 60000);
      log('  (no xprobe to ask the window to close: the program is ended with SIGTERM)');
      stopApp();
      await waitFor('the program to end', () => ({ ok: !!app.exited }), 10000);
      return;
    }
    const exe = () => { try { return fs.readlinkSync(`/proc/${app.pid}/exe`); } catch { return ''; } };
    // wg-quick up takes three seconds more, so that the close comes while it runs.
    fs.writeFileSync(`${RESOLV}.slow`, '3\n');
    await click('bead');
    const before = await waitSaid('the bead to start connecting', (t) => t === 'Connecting.' || t === SAY.on, 10000);
    const inFlight = before === 'Connecting.';
    x([XPROBE, 'close', 'Quillory']);
    log(`  the window was asked to close ${inFlight ? 'while the connect ran' : 'after the connect'}`);
    let asked = Date.now();
    await waitFor('the keeper to take over', () => {
      // GTK now and then drops a close request: it is asked again every two seconds.
      if (Date.now() - asked > 2000) { x([XPROBE, 'close', 'Quillory']); asked = Date.now(); }
      let cmd = '';
      try {
        cmd = fs.readFileSync(`/proc/${app.pid}/cmdline`, 'utf8').replace(/\0/g, ' ').trim();
        cmd += ' ' + fs.readFileSync(`/proc/${app.pid}/wchan`, 'utf8') + ' ' + fs.readFileSync(`/proc/${app.pid}/stack`, 'utf8').replace(/\n/g, ' | ');
      } catch { /* gone */ }
      return { ok: exe().endsWith('/quillory-keeper'), seen: `${exe()} (${cmd})` || JSON.stringify(app.exited) };
    }, 20000, 100);
    await waitFor('WebKit\'s processes to end', () => {
      const kids = run('ps', ['-o', 'pid=', '--ppid', String(app.pid)]).out.trim();
      return { ok: kids === '', seen: kids };
    }, 20000, 250);
    const pssKb = Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${app.pid}/smaps_rollup`, 'utf8'))[1]);
    fs.rmSync(`${RESOLV}.slow`, { force: true });
    expect(inFlight, 'the connect had ended before the window was asked to close');
    expect(tunnelAddress(), 'the tunnel is not up after the close');
    log(`  the keeper: ${pssKb} kB PSS, no child processes; the tunnel at ${tunnelAddress()}`);
    const off = inHome(['env', '-i', `HOME=${HOME}`, `XDG_RUNTIME_DIR=${path.join(WORK, 'xdg')}`,
      'PATH=/usr/bin:/bin', 'LANG=C.UTF-8', APP, 'disconnect']);
    expect(off.code === 0, `quillory disconnect: ${off.code} ${off.out} ${off.err}`);
    const t0 = Date.now();
    await waitFor('the keeper to end', () => ({ ok: !!app.exited }), 15000);
    log(`  the keeper ended ${Date.now() - t0} ms after the disconnect`);
    expect(app.exited.code === 0, `the keeper ended with ${JSON.stringify(app.exited)}`);
  });
  if (results.some((r) => !r.ok)) throw new Failure('a step failed');
}

function stopApp() {
  if (app && !app.exited) app.kill('SIGTERM');
}

// ---- bench -----------------------------------------------------------------------------

// Proportional set size (kB) of the program and every process below it.
function pss(rootPid) {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const ppid = Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${d}/status`, 'utf8'))[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* ended meanwhile */ }
  }
  const rows = [];
  const walk = (pid) => {
    try {
      const kb = Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      rows.push({ pid, name, kb });
    } catch { /* ended */ }
    for (const k of kids.get(pid) || []) walk(k);
  };
  walk(rootPid);
  return rows;
}

function appPid() {
  // The program runs under ip netns exec, sh and env, each exec'ing the next: the same pid.
  return app.pid;
}

async function untilUp(t0) {
  for (;;) {
    if (tunnelAddress()) return Date.now() - t0;
    if (Date.now() - t0 > 60000) fail('the tunnel did not come up');
    // Each look starts a process; looking more often would take the CPU from the road.
    await sleep(20);
  }
}

// Notes in the page the wall-clock time of the first animation frame after "Tunnel on."
// is set: the frame in which it is drawn.
async function watchOn() {
  await page(`(() => {
    window.__onAt = 0;
    const el = document.getElementById("said");
    const o = new MutationObserver(() => {
      if (el.textContent !== ${JSON.stringify(SAY.on)}) return;
      o.disconnect();
      requestAnimationFrame(() => { window.__onAt = Date.now(); });
    });
    o.observe(el, { childList: true, characterData: true, subtree: true });
    return 1;
  })()`);
}

async function bench() {
  const rounds = Number(process.env.QY_BENCH_ROUNDS || 5);
  await startRoad();
  const first = [];
  const reuse = [];
  const onPage = { first: [], reuse: [] };
  for (let i = 0; i < rounds; i++) {
    // First connect: no key, no place: key made, grant, join with a fresh ML-KEM key.
    await clearRecord();
    let t0 = Date.now();
    await click('bead');
    first.push(await untilUp(t0));
    await waitSaid('on', (s) => s === SAY.on, 30000);
    onPage.first.push(Date.now() - t0);
    expect((await record()).some((q) => q.path === '/v1/tunnel/peers'), 'the first connect sent no join');
    await clickBeadUntil(SAY.off, 30000);
    // Reuse: the stored key and place, no service call. Timed from the press itself (the
    // pointer is over the bead first) to the frame that draws "Tunnel on.", as the page's
    // own clock sees it, so the probe's polling adds nothing.
    await clearRecord();
    await watchOn();
    const [bx, by] = await centre('bead');
    x(['xdotool', 'mousemove', String(bx), String(by)]);
    await sleep(100);
    t0 = Date.now();
    expect(x(['xdotool', 'click', '1']).code === 0, 'xdotool could not click the bead');
    reuse.push(await untilUp(t0));
    await waitSaid('on', (s) => s === SAY.on, 30000);
    onPage.reuse.push((await page('window.__onAt')) - t0);
    expect((await record()).length === 0, 'the reuse path called the service');
    if (i === 0) {
      const rows = pss(appPid());
      const total = rows.reduce((a, r) => a + r.kb, 0);
      console.log(`memory with the tunnel on: ${(total / 1024).toFixed(1)} MB PSS over ${rows.length} processes`);
      for (const r of rows) console.log(`  ${String(r.pid).padStart(7)} ${r.name.padEnd(20)} ${(r.kb / 1024).toFixed(1)} MB`);
    }
    // Walk away through the Walk Away button, so the next round starts from nothing.
    await click('walk');
    await confirmOk('walk-confirm');
    await waitSaid('the farewell', (s) => s === FAREWELL, 30000);
    const kb = pss(appPid()).reduce((a, r) => a + r.kb, 0);
    console.log(`round ${i + 1}: first ${first[i]} ms, reuse ${reuse[i]} ms to the address; memory after walking away ${(kb / 1024).toFixed(1)} MB PSS`);
  }
  const stats = (a) => {
    const s = [...a].sort((p, q) => p - q);
    return `median ${s[Math.floor(s.length / 2)]} ms, min ${s[0]} ms, max ${s[s.length - 1]} ms`;
  };
  console.log(`click to tunnel up, first connect (key, grant, join, ML-KEM): ${stats(first)} [${first.join(' ')}]`);
  console.log(`click to tunnel up, reuse (no service call):                  ${stats(reuse)} [${reuse.join(' ')}]`);
  console.log(`click to "Tunnel on." on the page, first connect:             ${stats(onPage.first)}`);
  console.log(`click to "Tunnel on." on the page, reuse:                     ${stats(onPage.reuse)}`);
  const rows = pss(appPid());
  const total = rows.reduce((a, r) => a + r.kb, 0);
  console.log(`memory at the end (tunnel off): ${(total / 1024).toFixed(1)} MB PSS over ${rows.length} processes`);
}

// By hand: the bed, the service and the program stay up until the program ends or the
// run is interrupted; the window is on QY_E2E_DISPLAY (or the private Xvfb named here).
async function manual() {
  await startRoad();
  console.log(`the program runs on display ${display} in namespace ${HOME_NS}; its page answers through ${PROBE_DIR}`);
  console.log(`for example: ip netns exec ${HOME_NS} env DISPLAY=${display} import -window root /tmp/shot.png`);
  console.log('end it by closing the window or with Ctrl-C');
  await new Promise((resolve) => {
    const t = setInterval(() => { if (app.exited) { clearInterval(t); resolve(); } }, 500);
  });
}

// ---- main ------------------------------------------------------------------------------

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { stopChildren(); process.exit(130); });
}
let status = 0;
try {
  fs.mkdirSync(SHOTS, { recursive: true });
  if (mode === 'bench') await bench();
  else if (mode === 'manual') await manual();
  else if (mode === 'cli') {
    // The same road driven by the command line (cli_road.mjs), with these helpers.
    await (await import('./cli_road.mjs')).cliRoad({
      step, fail, expect, log, waitFor, run, inHome, children, results, WORK, HOME, DATA, HOME_NS,
      SHIM, RESOLV, APP, SAY, FAREWELL, clearRecord, record, brief, tunnelAddress, interfaceThere,
      serverPeers, dataFiles, startRoad, waitSaid, page, shot, display: () => display, appProc: () => app,
    });
  }
  else if (mode === 'midnight' || mode === 'midnight-closed' || mode === 'dead') {
    await (await import('./keep_road.mjs')).keepRoad({
      step, fail, expect, log, waitFor, run, inHome, inSvc, children, results, WORK, HOME, HOME_NS, WG_IF, APP, SAY,
      CLOCK, control, clockBeforeMidnight, clearRecord, record, brief, tunnelAddress, serverPeers, clientPeer,
      startRoad, said, waitSaid,
      clickBeadUntil, keep: {}, x, XPROBE, appProc: () => app,
    }, mode);
  }
  else if (mode === 'user') {
    await (await import('./user_road.mjs')).userRoad({
      step, fail, expect, log, waitFor, run, children, results, WORK, HOME_NS, SHIM, RESOLV, APP, CLOCK, FAKETIME,
      CA: env('QY_E2E_CA'), CGROUP: process.env.QY_E2E_CGROUP || '', clockBeforeMidnight, clearRecord, record,
      serverPeers, interfaceThere, keep: {},
    });
  }
  else await road();
} catch (e) {
  status = 1;
  if (!(e instanceof Failure)) console.error(e);
  try {
    const log2 = fs.readFileSync(path.join(WORK, 'app.log'), 'utf8').trim();
    if (log2) console.log(`program output:\n${log2.split('\n').slice(-30).map((l) => `  ${l}`).join('\n')}`);
  } catch { /* none */ }
} finally {
  stopChildren();
}
if (mode !== 'bench') {
  const passed = results.filter((r) => r.ok).length;
  console.log(`${passed} of ${results.length} steps passed; screenshots in ${SHOTS}`);
  for (const r of results.filter((q) => !q.ok)) console.log(`  failed: ${r.name}: ${r.why}`);
}
process.exit(status);
