// What a run of Quillory leaves in a fresh home folder. Run by home_test.sh in a private
// mount and network namespace of its own: a private /tmp and /run/wireguard, no /run/user,
// the bed's resolvconf over /usr/sbin, and the reference service on the loopback under the
// API's own name, trusted through the namespace's CA bundle. Each user, root (who raises the
// tunnel for real, in this namespace) and a throwaway one (who has no way to), goes through:
// a start with no display (must leave nothing at all), `quillory status`, the window (sign
// in, a note and a reminder, connect, disconnect, walk away from the page, then
// `quillory strict on` and `quillory walk-away --yes` carried out by the window, close),
// then the same two commands alone. Afterwards the home must hold what it held plus the
// data folder, empty; the instance's folder must be gone.
//   node home_test.mjs runtime|no-runtime APP XPROBE PROBE_LIB SHIM API_BASE CA_BUNDLE
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const [, , CASE, APP, XPROBE, PROBE_LIB, SHIM, API_BASE, CA_BUNDLE = ''] = process.argv;
const SRC = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const RUNTIME = CASE === 'runtime';
const GONE = 'Gone. Nothing of yours is left on this computer or the server.';
const ON = 'Tunnel on. Click to disconnect. Press and hold to walk away.';
const OFF = 'Tunnel off. Click to connect.';

class Failure extends Error {}
const fail = (why) => { throw new Failure(why); };
const expect = (ok, why) => { if (!ok) fail(why); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', ...opts });
const children = [];

async function waitFor(what, test, ms, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await test();
    if (last.ok) return last;
    if (Date.now() > deadline) fail(`${what}: not within ${ms} ms (last seen: ${JSON.stringify(last.seen)})`);
    await sleep(every);
  }
}

// ---- the namespace ------------------------------------------------------------------

let service;
let display;
let connectChecked = true;

async function setUp() {
  // The program, its helpers and the checkout may live under /tmp, which is replaced here:
  // what of it they need comes back into the new one, reached through a descriptor of the
  // old.
  const keep = [...new Set([APP, XPROBE, PROBE_LIB, SRC].filter((p) => p.startsWith('/tmp/'))
    .map((p) => p.split('/')[2]))];
  const oldTmp = fs.openSync('/tmp', 'r');
  run('mount', ['-t', 'tmpfs', '-o', 'mode=1777', 'qy-home-tmp', '/tmp']);
  for (const name of keep) {
    fs.mkdirSync(path.join('/tmp', name));
    const old = `/proc/${process.pid}/fd/${oldTmp}/${name}`;
    run('mount', ['--no-canonicalize', '--rbind', old, path.join('/tmp', name)]);
  }
  fs.closeSync(oldTmp);
  // No login manager's folder: without XDG_RUNTIME_DIR there is no runtime folder at all.
  if (fs.existsSync('/run/user')) run('mount', ['-t', 'tmpfs', '-o', 'mode=0755', 'qy-home-run', '/run/user']);
  fs.mkdirSync('/run/wireguard', { recursive: true });
  run('mount', ['-t', 'tmpfs', '-o', 'mode=0700', 'qy-home-wg', '/run/wireguard']);
  run('mount', ['-t', 'overlay', 'qy-home-sbin', '-o', `lowerdir=${SHIM}:/usr/sbin`, '/usr/sbin']);
  run('ip', ['link', 'set', 'lo', 'up']);

  // The service where the program looks for it: its address on the loopback, or its name
  // pointed there.
  const api = new URL(API_BASE);
  const host = api.hostname.replace(/^\[|\]$/g, '');
  let listen = '127.0.0.1';
  const names = [];
  if (net.isIPv4(host)) {
    if (host !== listen) run('ip', ['addr', 'add', `${host}/32`, 'dev', 'lo']);
    listen = host;
  } else {
    names.push('--name', host);
    fs.writeFileSync('/tmp/hosts', `${fs.readFileSync('/etc/hosts', 'utf8')}\n127.0.0.1 ${host}\n`);
    run('mount', ['--bind', '/tmp/hosts', '/etc/hosts']);
  }
  const srv = spawn('node', [path.join(SRC, 'tools/refservice/server.js'), '--listen', listen,
    '--port', api.port || '443', ...names, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(srv);
  let out = '';
  srv.stdout.on('data', (d) => { out += d; });
  await waitFor('the reference service', async () => ({ ok: out.includes('\n'), seen: out }), 30000);
  service = JSON.parse(out.split('\n')[0]);
  if (!CA_BUNDLE) {
    const system = '/etc/ssl/certs/ca-certificates.crt';
    fs.writeFileSync('/tmp/cas.pem', fs.readFileSync(system, 'utf8') + fs.readFileSync(service.ca, 'utf8'));
    run('mount', ['--bind', '/tmp/cas.pem', system]);
  } else if (fs.existsSync(CA_BUNDLE)) {
    run('mount', ['--bind', service.ca, CA_BUNDLE]);
  } else {
    connectChecked = false;
    console.log(`the build trusts only ${CA_BUNDLE}, which is not there: the service cannot be reached`);
  }

  const xvfbOut = '/tmp/xvfb.display';
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', fs.openSync(xvfbOut, 'w')] });
  children.push(xvfb);
  await waitFor('Xvfb', async () => ({ ok: fs.readFileSync(xvfbOut, 'utf8').includes('\n') }), 30000, 50);
  display = `:${fs.readFileSync(xvfbOut, 'utf8').trim()}`;
  const wmLog = '/tmp/wm.log';
  children.push(spawn(XPROBE, ['wm'], { env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', fs.openSync(wmLog, 'w'), 'ignore'] }));
  await waitFor('the window manager',
    async () => ({ ok: fs.readFileSync(wmLog, 'utf8').includes('ready') }), 10000, 50);
}

// ---- one user's run ------------------------------------------------------------------

// Every path under dir with what tells a change: type, mode, owner, size, modification time.
function listing(dir) {
  const rows = [];
  const walk = (d) => {
    for (const name of fs.readdirSync(d).sort()) {
      const p = path.join(d, name);
      const st = fs.lstatSync(p);
      const type = st.isDirectory() ? 'd' : st.isFile() ? 'f' : st.isSymbolicLink() ? 'l' : 's';
      rows.push(`${path.relative(dir, p)} ${type} ${(st.mode & 0o7777).toString(8)} uid=${st.uid} ` +
        `${type === 'd' ? '' : `${st.size} bytes `}mtime=${st.mtimeMs}`);
      if (type === 'd') walk(p);
    }
  };
  walk(dir);
  return rows;
}
const paths = (rows) => rows.map((r) => r.split(' ')[0]);

function freeUid() {
  for (let uid = 61000 + (process.pid % 900); ; uid++) {
    if (spawnSync('getent', ['passwd', String(uid)]).status === 2) return uid;
  }
}

async function journey(who) {
  const uid = who === 'root' ? 0 : freeUid();
  const home = `/tmp/home-${who}`;
  const data = path.join(home, '.local/share/quillory');
  const xdg = `/tmp/run-${who}`;
  const instance = RUNTIME ? path.join(xdg, 'quillory') : `/tmp/quillory-${uid}`;
  const own = (p) => fs.chownSync(p, uid, uid);
  fs.mkdirSync(home, { mode: 0o700 });
  own(home);
  // Something of the user's own, which must stay as it is.
  fs.writeFileSync(path.join(home, '.profile'), '# the user\'s own\n');
  own(path.join(home, '.profile'));
  if (RUNTIME) {
    fs.mkdirSync(xdg, { mode: 0o700 });
    own(xdg);
  }
  const before = listing(home);
  const tag = `${who}${uid ? ` uid ${uid}` : ''}, ${RUNTIME ? 'with' : 'without'} XDG_RUNTIME_DIR`;
  const log = (line) => console.log(`[${tag}] ${line}`);
  const env = [`HOME=${home}`, 'PATH=/usr/bin:/bin:/usr/sbin:/sbin', 'LANG=C.UTF-8',
    `BED_RESOLV=/tmp/resolv-${who}.conf`];
  if (RUNTIME) env.push(`XDG_RUNTIME_DIR=${xdg}`);
  const as = uid ? ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--'] : [];
  const argv = (args, more = []) => [...as, 'env', '-i', ...env, ...more, APP, ...args];
  const quillory = (args) => {
    const [cmd, ...rest] = argv(args);
    const r = spawnSync(cmd, rest, { encoding: 'utf8', timeout: 120000 });
    log(`quillory ${args.join(' ')} -> ${r.status}: ${JSON.stringify((r.stdout + r.stderr).trim().slice(0, 120))}`);
    return r;
  };
  const dataFiles = () => (fs.existsSync(data) ? fs.readdirSync(data).sort() : null);
  const emptyData = (when) => expect(JSON.stringify(dataFiles()) === '[]', `${when} the data folder holds ${dataFiles()}`);

  // A start that cannot open a window writes nothing, not even the data folder.
  const none = quillory([]);
  expect(none.status === 1 && /^Quillory could not open its window: .+\n$/.test(none.stderr),
    `a start with no display: ${none.status} "${none.stderr}"`);
  expect(JSON.stringify(listing(home)) === JSON.stringify(before),
    `a start with no display changed the home: ${listing(home).join('; ')}`);
  expect(!fs.existsSync(instance), `a start with no display left ${instance}`);

  const status = quillory(['status']);
  expect((status.status === 0 || status.status === 3) && status.stdout.startsWith('Tunnel off.\n'),
    `status: ${status.status} "${status.stdout}" "${status.stderr}"`);
  expect(!fs.existsSync(instance), `status left ${instance}`);

  // The window, with the probe to read the page and call its bindings.
  const probe = `/tmp/probe-${who}`;
  fs.mkdirSync(probe, { mode: 0o700 });
  own(probe);
  run('mkfifo', ['-m', '600', path.join(probe, 'in')]);
  own(path.join(probe, 'in'));
  const [cmd, ...rest] = argv([], [`DISPLAY=${display}`, `LD_PRELOAD=${PROBE_LIB}`, `QY_PROBE_DIR=${probe}`]);
  const appLog = `/tmp/app-${who}.log`;
  const app = spawn(cmd, rest, { stdio: ['ignore', fs.openSync(appLog, 'w'), fs.openSync(appLog, 'a')] });
  children.push(app);
  app.exited = null;
  app.on('exit', (code, sig) => { app.exited = { code, sig }; });
  const seen = new Set();
  const watch = () => {
    for (const [dir, tag] of [[home, '~'], [instance, instance]]) {
      try { for (const p of paths(listing(dir))) seen.add(`${tag}/${p}`); } catch { /* not there */ }
    }
  };
  const watcher = setInterval(watch, 150);

  let seq = 0;
  let outSeen = 0;
  const answers = new Map();
  const page = async (expr, ms = 60000) => {
    const id = ++seq;
    fs.appendFileSync(path.join(probe, 'in'), `${id}\t${expr}\n`);
    await waitFor(`the page's answer to ${expr}`, async () => {
      if (app.exited) fail(`the program ended: ${JSON.stringify(app.exited)}; ${fs.readFileSync(appLog, 'utf8')}`);
      try {
        const text = fs.readFileSync(path.join(probe, 'out'), 'utf8');
        const lines = text.slice(outSeen).split('\n');
        outSeen = text.length - lines.pop().length;
        for (const l of lines) if (l) { const [i, v] = JSON.parse(l); answers.set(i, v); }
      } catch { /* not yet */ }
      return { ok: answers.has(id) };
    }, ms, 50);
    const v = answers.get(id);
    if (!v.ok) fail(`the page could not evaluate ${expr}: ${v.v}`);
    return v.v;
  };
  const said = () => page('document.getElementById("said").textContent');
  const waitSaid = (what, test, ms = 120000) =>
    waitFor(what, async () => { const s = await said(); return { ok: test(s), seen: s }; }, ms, 200);

  try {
    await waitFor('the probe in the program', async () => {
      if (app.exited) fail(`the program ended: ${fs.readFileSync(appLog, 'utf8')}`);
      return { ok: fs.existsSync(path.join(probe, 'out')) };
    }, 180000);
    // An expression sent before the page is in place is lost with the blank page it ran in.
    await waitFor('the page to load', async () => {
      try {
        return { ok: await page('document.readyState === "complete" && !!document.getElementById("said")', 1000) };
      } catch (e) {
        if (app.exited || !(e instanceof Failure)) throw e;
        return { ok: false, seen: e.message };
      }
    }, 180000);
    await waitSaid('the page', (s) => s !== '', 180000);
    expect(fs.existsSync(path.join(instance, 'instance.sock')), `no channel in ${instance} while the window is open`);
    expect(await page(`qy_sign_in(${JSON.stringify(service.fileKey)})`) === true, 'the service\'s key was not taken');
    for (const line of ['remember that the spare key is under the blue pot', 'remind me to stretch in 20 minutes']) {
      const r = await page(`qy_companion(${JSON.stringify(line)})`);
      expect(r && r.ok === true, `the companion: ${JSON.stringify(r)}`);
    }
    await page('document.getElementById("bead").click()');
    const after = await waitSaid('the connect to end', (s) => s !== 'Connecting.' && s !== OFF && s !== '');
    log(`connect: "${after.seen}"; data folder: ${dataFiles().join(' ')}`);
    if (who === 'root' && connectChecked) {
      expect(after.seen === ON, `the tunnel did not come up: "${after.seen}"`);
      expect(dataFiles().includes('quillory.conf'), 'no configuration in the data folder while the tunnel is up');
      await page('document.getElementById("bead").click()');
      await waitSaid('the disconnect', (s) => s === OFF);
      log(`disconnect: data folder: ${dataFiles().join(' ')}`);
    } else {
      expect(after.seen !== ON, 'the tunnel came up without a way to raise it');
    }
    // Walking away from the page: the Walk Away button and the page's question.
    await page('document.getElementById("walk").click()');
    await waitFor('the question', async () => ({ ok: await page('document.getElementById("walkAsk").open') }), 30000);
    await page('document.getElementById("walkYes").click()');
    await waitSaid('the farewell', (s) => s === GONE);
    emptyData('after walking away from the page');
    // The page's refresh, the reminder ticker and the window's keeper go on: they write nothing.
    await sleep(6000);
    emptyData('a while after walking away');
    // The command line's walk-away, carried out by the open window.
    expect(quillory(['strict', 'on']).status === 0, 'strict on, through the window, failed');
    expect(dataFiles().includes('bead'), 'strict on, through the window, wrote no store');
    const walked = quillory(['walk-away', '--yes']);
    expect(walked.status === 0 && walked.stdout === `${GONE}\n`,
      `walk-away through the window: ${walked.status} "${walked.stderr}"`);
    emptyData('after walk-away through the window');

    await waitFor('the window to close', async () => {
      if (!app.exited) spawnSync(XPROBE, ['close', 'Quillory'], { env: { ...process.env, DISPLAY: display } });
      return { ok: !!app.exited, seen: app.exited };
    }, 60000, 2000);
    expect(app.exited.code === 0, `the window ended with ${JSON.stringify(app.exited)}`);
  } finally {
    clearInterval(watcher);
    if (!app.exited) app.kill('SIGKILL');
  }
  watch();
  expect(!fs.existsSync(instance), `${instance} is still there after the window closed`);
  emptyData('after the window closed');

  // Walking away from the command line, after something to delete.
  expect(quillory(['strict', 'on']).status === 0, 'strict on failed');
  expect(dataFiles().includes('bead'), 'strict on wrote no store');
  const walk = quillory(['walk-away', '--yes']);
  expect(walk.status === 0 && walk.stdout === `${GONE}\n`, `walk-away: ${walk.status} "${walk.stdout}" "${walk.stderr}"`);
  emptyData('after walk-away');
  expect(!fs.existsSync(instance), `walk-away left ${instance}`);

  const end = listing(home);
  log(`home before: ${before.join('; ')}`);
  log(`home after:  ${end.join('; ')}`);
  log(`seen under the home and the instance's folder during the window's run: ${[...seen].sort().join(' ')}`);
  const added = paths(end).filter((p) => !paths(before).includes(p));
  expect(JSON.stringify(added) === JSON.stringify(['.local', '.local/share', '.local/share/quillory']),
    `the home gained ${added.join(' ')}`);
  const kept = end.filter((r) => paths(before).includes(r.split(' ')[0]));
  expect(JSON.stringify(kept) === JSON.stringify(before), `the user's own files changed: ${kept.join('; ')}`);
  const ours = (p) => ['~/.profile', '~/.local', '~/.local/share', '~/.local/share/quillory'].includes(p) ||
    p.startsWith('~/.local/share/quillory/');
  expect([...seen].every((p) => !p.startsWith('~/') || ours(p)),
    `written under the home during the run: ${[...seen].filter((p) => p.startsWith('~/') && !ours(p)).join(' ')}`);
  log('ok: the home holds what it held and the empty data folder');
}

let status = 0;
try {
  await setUp();
  await journey('root');
  // A checkout in a folder only root may enter (/root) keeps other users from the program.
  const reach = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '--',
    APP, '--version'], { encoding: 'utf8' });
  if (reach.status === 0) await journey('user');
  else console.log(`SKIPPED the throwaway user's run: another user cannot start ${APP} (${reach.stderr.trim()})`);
} catch (e) {
  status = 1;
  console.log(`FAIL (${CASE}): ${e instanceof Failure ? e.message : e.stack}`);
  for (const f of fs.readdirSync('/tmp').filter((n) => n.startsWith('app-'))) {
    console.log(`${f}:\n${fs.readFileSync(path.join('/tmp', f), 'utf8').split('\n').slice(-20).join('\n')}`);
  }
} finally {
  for (const c of children.reverse()) c.kill('SIGTERM');
}
process.exit(status);
