// The road driven by the command line: first with no window and no display, the command
// owning the stores itself, then with the window open, where the commands are carried out
// by the window's process. Run by road.mjs in its "cli" mode (tests/e2e/cli_road.sh), with
// the bed, the reference service and road.mjs's helpers.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export async function cliRoad(r) {
  const { step, fail, expect, log, waitFor, run } = r;
  const STRICT_ON = "Strict blocking is on: makers' and apps' own reporting home is refused too.";
  const xdg = path.join(r.WORK, 'xdg');
  fs.mkdirSync(r.HOME, { recursive: true, mode: 0o700 });
  fs.mkdirSync(xdg, { recursive: true, mode: 0o700 });

  // One mount namespace in the home network namespace for every command of the first
  // part, kept by a sleeping process: the bed's resolvconf over /usr/sbin and a private
  // /run/wireguard, where wg-quick finds the interface that an earlier command brought up.
  const script = `mount -t overlay qy-cli-sbin -o lowerdir=${r.SHIM}:/usr/sbin /usr/sbin || exit 97; ` +
    'mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 qy-cli-wg /run/wireguard || exit 97; exec "$@"';
  const holder = spawn('ip', ['netns', 'exec', r.HOME_NS, '/bin/sh', '-c', script, 'qy-cli', 'sleep', 'infinity'],
    { stdio: 'ignore' });
  r.children.push(holder);
  await waitFor('the commands\' mount namespace', () => {
    try {
      return { ok: fs.readFileSync(`/proc/${holder.pid}/mounts`, 'utf8').includes('qy-cli-wg') };
    } catch { return { ok: false }; }
  }, 10000, 50);
  const inHolder = (args, opts) => run('nsenter', ['-t', String(holder.pid), '-m', '-n', ...args], opts);

  // Runs the program with a command. Output goes through files: a tool the command starts
  // may outlive it and must not hold a pipe of ours open.
  let count = 0;
  const quillory = (where, args, { home = r.HOME, input = '' } = {}) => {
    const base = path.join(r.WORK, `cli-${++count}`);
    const out = fs.openSync(`${base}.out`, 'w');
    const err = fs.openSync(`${base}.err`, 'w');
    const vars = [`HOME=${home}`, `XDG_RUNTIME_DIR=${xdg}`, `PATH=${r.SHIM}:/usr/bin:/bin:/usr/sbin:/sbin`,
      `BED_RESOLV=${r.RESOLV}`, 'LANG=C.UTF-8'];
    const t0 = Date.now();
    const res = where(['env', '-i', ...vars, r.APP, ...args], { input, stdio: ['pipe', out, err], timeout: 90000 });
    fs.closeSync(out);
    fs.closeSync(err);
    const got = { code: res.code, out: fs.readFileSync(`${base}.out`, 'utf8'), err: fs.readFileSync(`${base}.err`, 'utf8'), ms: Date.now() - t0 };
    log(`  quillory ${args.join(' ')} -> ${got.code} in ${got.ms} ms: ${JSON.stringify((got.out + got.err).trim().slice(0, 160))}`);
    return got;
  };
  const alone = (args, opts) => quillory(inHolder, args, opts);
  const wgShow = (what) => inHolder(['wg', 'show', 'quillory', what]).out.trim();

  // The keeper a command leaves behind when it brought a tunnel up with no window open.
  const keeperPath = path.join(path.dirname(r.APP), 'quillory-keeper');
  const keepers = () => fs.readdirSync('/proc').filter((p) => /^[0-9]+$/.test(p)).filter((p) => {
    try { return fs.readlinkSync(`/proc/${p}/exe`) === keeperPath; } catch { return false; }
  });

  let grant = '';
  await step('command line alone: status with no window and no display', async () => {
    const s = alone(['status']);
    expect(s.code === 0, `exit status ${s.code}: ${s.err}`);
    expect(s.out.startsWith('Tunnel off.\n'), `status said "${s.out}"`);
  });

  await step('command line alone: connect brings the tunnel up', async () => {
    await r.clearRecord();
    const c = alone(['connect']);
    expect(c.code === 0 && c.out === 'Tunnel on.\n', `connect: ${c.code} "${c.out}" "${c.err}"`);
    expect(r.tunnelAddress(), 'the interface "quillory" carries no 10.66 address');
    const reqs = await r.record();
    const join = reqs.find((q) => q.method === 'POST' && q.path === '/v1/tunnel/peers');
    expect(reqs.some((q) => q.path === '/v1/vpn/grant') && join, `requests: ${r.brief(reqs)}`);
    grant = JSON.parse(join.body).grant;
  });

  await step('command line alone: the tunnel it left on is kept in the background', async () => {
    const running = keepers();
    expect(running.length === 1, `keepers: ${JSON.stringify(running)}`);
    const s = alone(['status']);
    expect(s.code === 0 && s.out.includes('Kept current in the background: the window is closed.'),
      `status: ${s.code} "${s.out}"`);
  });

  await step('command line alone: check --json reports the tunnel\'s address; a real handshake', async () => {
    const c = alone(['check', '--json']);
    expect(c.code === 0, `exit status ${c.code}: ${c.err}`);
    const seen = JSON.parse(c.out);
    expect(seen.ok === true && seen.tunnel === true, `check said ${c.out}`);
    expect(seen.address === r.tunnelAddress(), `the service saw ${seen.address}, the interface has ${r.tunnelAddress()}`);
    const pub = wgShow('public-key');
    const peer = r.serverPeers()[pub];
    expect(peer && peer.handshake > 0, 'the server saw no handshake from our key');
    const psk = wgShow('preshared-keys').split('\t')[1] || '';
    expect(psk && psk === peer.psk, 'the preshared keys differ');
  });

  await step('command line alone: strict on', async () => {
    const c = alone(['strict', 'on']);
    expect(c.code === 0 && c.out === `${STRICT_ON} It takes effect when you next connect.\n`, `strict: ${c.code} "${c.out}"`);
    const s = alone(['status', '--json']);
    expect(JSON.parse(s.out).state.strict === true, `status --json: ${s.out}`);
  });

  await step('command line alone: walk-away without a terminal or --yes is refused', async () => {
    const c = alone(['walk-away']);
    expect(c.code === 2 && c.out === '' && c.err.includes('--yes'), `walk-away: ${c.code} "${c.err}"`);
    expect(r.tunnelAddress(), 'the tunnel went down');
  });

  await step('command line alone: walk-away --yes leaves an empty data folder; the service got its leave', async () => {
    await r.clearRecord();
    const c = alone(['walk-away', '--yes']);
    expect(c.code === 0 && c.out === `${r.FAREWELL}\n`, `walk-away: ${c.code} "${c.out}" "${c.err}"`);
    const files = r.dataFiles();
    expect(files && files.length === 0, `the data folder holds ${JSON.stringify(files)}`);
    expect(!r.interfaceThere(), 'the interface is still there');
    const leave = (await r.record()).find((q) => q.method === 'DELETE' && q.path === '/v1/tunnel/peers');
    expect(leave && JSON.parse(leave.body).grant === grant, 'the service received no leave for our grant');
    expect(Object.keys(r.serverPeers()).length === 0, 'the server still holds a peer');
    // No work left: the keeper ends by itself within a beat, and takes its runtime folder.
    const t0 = Date.now();
    await waitFor('the keeper to end', () => ({ ok: keepers().length === 0, seen: keepers() }), 12000, 100);
    log(`  the keeper ended ${Date.now() - t0} ms after the walk away`);
    expect(!fs.existsSync(path.join(xdg, 'quillory')), 'the runtime folder is still there');
  });

  // The second part: the window owns the stores; the commands run with a HOME of their own
  // that does not exist, so a command that opened a store would have made its data folder.
  const cliHome = path.join(r.WORK, 'cli-home');
  const client = (args) => quillory(r.inHome, args, { home: cliHome });

  await step('with the window open: connect is carried out by the window and shows there', async () => {
    await r.startRoad();
    const c = client(['connect']);
    expect(c.code === 0 && c.out === 'Tunnel on.\n', `connect: ${c.code} "${c.out}" "${c.err}"`);
    expect(r.tunnelAddress(), 'the interface "quillory" carries no 10.66 address');
    await r.waitSaid('the page to show the tunnel on', (s) => s === r.SAY.on, 12000);
    r.shot('cli-connect');
  });

  await step('with the window open: status answers from the running program, which alone writes the stores', async () => {
    const bead = path.join(r.DATA, 'bead');
    const before = fs.statSync(bead);
    const s = client(['status']);
    expect(s.code === 0 && s.out.startsWith('Tunnel on.\n'), `status: ${s.code} "${s.out}" "${s.err}"`);
    const j = client(['strict', 'on', '--json']);
    expect(j.code === 0 && j.out === '{"ok":true}\n', `strict: ${j.out}`);
    const after = fs.statSync(bead);
    expect(after.ino !== before.ino, 'the store was not rewritten by the change');
    expect(!fs.existsSync(cliHome), 'a command opened a data folder of its own');
    await waitFor('the page to show strict blocking on', async () => ({ ok: await r.page('document.getElementById("strict").checked') }), 12000, 200);
    const d = client(['disconnect']);
    expect(d.code === 0 && d.out === 'Tunnel off.\n', `disconnect: ${d.code} "${d.out}"`);
    await r.waitSaid('the page to show the tunnel off', (t) => t === r.SAY.off, 12000);
  });

  await step('with the window open: a second start ends at once and leaves the one window', async () => {
    const t0 = Date.now();
    const res = r.inHome(['env', '-i', `HOME=${r.HOME}`, `XDG_RUNTIME_DIR=${xdg}`, `DISPLAY=${r.display()}`, r.APP], { timeout: 10000 });
    expect(res.code === 0, `the second start ended with ${res.code}: ${res.err}`);
    log(`  the second start ended in ${Date.now() - t0} ms`);
    expect(!r.appProc().exited, 'the window ended');
  });

  if (!r.results.every((x) => x.ok)) fail('a step failed');
}
