// The tunnel as a normal user has it from the installed program: the program as an account
// of its own, in the installed layout (/usr/local here, the build's prefix), every change
// of the tunnel made by the administrator helper through the machine's set-uid pkexec and
// its polkitd with the installed policy, in a login session that polkit takes for the
// active local one (tests/tunnel/polkit_bed.sh; no password agent runs, so any question
// would be a failure). The command line turns the tunnel on and leaves the keeper in the
// background; across a UTC midnight on the fake clock the keeper switches the tunnel to a
// new key and place. The twin: the same connect from an inactive session, as its user
// sees it. Run by road.mjs in its "user" mode.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const USER = 'qy-road-user';

export async function userRoad(r) {
  const { step, fail, expect, log, waitFor, run } = r;
  const here = path.dirname(new URL(import.meta.url).pathname);
  const src = path.resolve(here, '../..');
  const build = path.resolve(path.dirname(r.APP), '..');
  const policy = path.join(build, 'tunnel', 'example.quillory.tunnel.policy');
  const prefix = /exec\.path">([^<]+)\/lib\/quillory\/quillory-tunnel</.exec(fs.readFileSync(policy, 'utf8'))[1];
  if (!fs.existsSync('/usr/bin/pkexec') || !(fs.statSync('/usr/bin/pkexec').mode & 0o4000)) {
    fail('pkexec is not installed set-uid (Debian: pkexec; tools/setup.sh installs it)');
  }

  // The account, with a home of its own outside the run's private folder.
  run('userdel', ['-r', USER]);
  const home = fs.mkdtempSync('/tmp/qy-road-user-');
  const made = run('useradd', ['-M', '-U', '-d', home, '-s', '/bin/sh', USER]);
  if (made.code !== 0) fail(`useradd: ${made.err}`);
  const cleanup = () => {
    run('pkill', ['-KILL', '-u', USER]);
    run('userdel', [USER]);
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    const ids = run('id', ['-u', USER]).out.trim();
    run('chown', [`${USER}:${USER}`, home]);
    fs.chmodSync(home, 0o700);
    // The user reaches the fake clock's file in the run's folder, and nothing else there.
    fs.chmodSync(r.WORK, 0o711);
    fs.writeFileSync(r.CLOCK, '+0\n', { mode: 0o644 });

    // The installed layout, laid over the prefix in the run's mount namespace only.
    const stage = path.join(r.WORK, 'stage');
    for (const [from, to] of [[r.APP, 'bin/quillory'], [path.join(path.dirname(r.APP), 'quillory-keeper'), 'lib/quillory/quillory-keeper'],
      [path.join(build, 'tunnel', 'quillory-tunnel'), 'lib/quillory/quillory-tunnel']]) {
      fs.mkdirSync(path.dirname(path.join(stage, to)), { recursive: true, mode: 0o755 });
      fs.copyFileSync(from, path.join(stage, to));
      fs.chmodSync(path.join(stage, to), 0o755);
    }
    // pkexec hands the helper a fixed environment: its resolvconf is the bed's, told where
    // the home namespace's resolv.conf is by the file itself.
    const sbin = path.join(r.WORK, 'sbin');
    fs.mkdirSync(sbin, { mode: 0o755 });
    fs.writeFileSync(path.join(sbin, 'resolvconf'),
      `#!/bin/sh\nBED_RESOLV='${r.RESOLV}' exec '${path.join(r.SHIM, 'resolvconf')}' "$@"\n`, { mode: 0o755 });
    const ca = path.join(r.WORK, 'ca.pem');
    fs.copyFileSync(r.CA, ca);

    // What the user runs in the session: the connect, then waits for the test's word,
    // then the disconnect; each line of what happened goes to a file of the test's.
    const said = path.join(r.WORK, 'user-said');
    fs.writeFileSync(said, '', { mode: 0o666 });
    fs.chmodSync(said, 0o666);
    const doneFile = path.join(home, 'done');
    const env = [`HOME=${home}`, `XDG_RUNTIME_DIR=${home}/run`, 'PATH=/usr/bin:/bin', 'LANG=C.UTF-8',
      `LD_PRELOAD=${r.FAKETIME}`, `FAKETIME_TIMESTAMP_FILE=${r.CLOCK}`, 'FAKETIME_CACHE_DURATION=1',
      'FAKETIME_DONT_FAKE_MONOTONIC=1'];
    const script = [
      'mkdir -m 700 -p "$XDG_RUNTIME_DIR"',
      `say() { echo "$1" >> '${said}'; }`,
      `q() { out=$(${prefix}/bin/quillory "$1" 2>&1); say "$1 $? $(echo "$out" | tr '\\n' ' ')"; }`,
      // Another's tunnel up: what status and renew say, and whether a keeper stays.
      `if [ "$1" = foreign ]; then q status; q renew; sleep 1; pgrep -u "$(id -u)" -f quillory-keeper >/dev/null && say keeper; exit 0; fi`,
      `out=$(${prefix}/bin/quillory connect 2>&1); say "connect $? $(echo "$out" | tr '\\n' ' ')"`,
      `[ "$1" = stay ] || exit 0`,
      `while [ ! -e '${doneFile}' ]; do sleep 0.2; done`,
      `out=$(${prefix}/bin/quillory disconnect 2>&1); say "disconnect $? $(echo "$out" | tr '\\n' ' ')"`,
      `for _ in $(seq 100); do pgrep -u "$(id -u)" -f quillory-keeper >/dev/null || break; sleep 0.1; done`,
      `say "ended"`,
    ].join('\n');
    const userScript = path.join(r.WORK, 'user.sh');
    fs.writeFileSync(userScript, `${script}\n`, { mode: 0o755 });

    // Root's side: the mounts, then the polkit bed, which runs the script as the user.
    // The home namespace's own /sys (its interfaces' counters), with the machine's cgroup
    // hierarchy for systemd mounted in it again, where the session's cgroup is made.
    const cgroup = {
      cgroup2fs: ['mount -t cgroup2 qy-user-cg /sys/fs/cgroup'],
      'tmpfs+cgroup2fs': ['mount -t tmpfs -o mode=755 qy-user-cg /sys/fs/cgroup', 'mkdir /sys/fs/cgroup/unified',
        'mount -t cgroup2 qy-user-cg2 /sys/fs/cgroup/unified'],
      'tmpfs+none': ['mount -t tmpfs -o mode=755 qy-user-cg /sys/fs/cgroup', 'mkdir /sys/fs/cgroup/systemd',
        'mount -t cgroup -o none,name=systemd qy-user-cg1 /sys/fs/cgroup/systemd'],
    }[r.CGROUP];
    if (!cgroup) fail(`no cgroup hierarchy for systemd on this machine (${r.CGROUP})`);
    const mounts = [
      'mount -t sysfs qy-user-sys /sys', ...cgroup,
      `mount -t overlay qy-user-local -o lowerdir=${stage}:${prefix} ${prefix}`,
      `mount -t overlay qy-user-sbin -o lowerdir=${sbin}:/usr/sbin /usr/sbin`,
      // A /run of its own: the helper's folder, wireguard-go's sockets and the bed's bus
      // stay in here; the program's CA at its fixed path.
      'mount -t tmpfs -o mode=755 qy-user-run /run',
      'mkdir -p /run/dbus /run/systemd /run/wireguard', `mkdir -p ${path.dirname(r.CA)}`,
      `cp ${ca} ${r.CA}`, `chmod 644 ${r.CA}`,
    ].map((m) => `${m} || exit 97`).join('; ');
    const bed = (which, extra) => {
      const out = path.join(r.WORK, `bed-${which}.log`);
      const child = spawn('nsenter', [`--net=/run/netns/${r.HOME_NS}`, 'unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c',
        `${mounts}; exec bash "$0" "$@"`, path.join(src, 'tests/tunnel/polkit_bed.sh'), policy, USER, ...extra, '--',
        'env', ...env, 'sh', userScript, { inactive: 'once', active: 'stay' }[which] || which],
      { stdio: ['ignore', fs.openSync(out, 'w'), fs.openSync(out, 'a')] });
      child.exited = null;
      child.on('exit', (code, sig) => { child.exited = { code, sig }; });
      r.children.push(child);
      return { child, log: () => fs.readFileSync(out, 'utf8') };
    };
    const lines = () => fs.readFileSync(said, 'utf8').split('\n').filter(Boolean);
    const keeperPid = () => fs.readdirSync('/proc').filter((p) => /^[0-9]+$/.test(p)).find((p) => {
      try {
        return fs.readlinkSync(`/proc/${p}/exe`) === `${prefix}/lib/quillory/quillory-keeper` &&
          fs.statSync(`/proc/${p}`).uid === Number(ids);
      } catch { return false; }
    });
    const wgShow = (pid, what) => run('nsenter', ['-t', pid, '-m', '-n', 'wg', 'show', 'quillory', what]).out.trim();
    const bodyOf = (reqs, method, p) => {
      const q = reqs.find((x) => x.method === method && x.path === p);
      return q ? JSON.parse(q.body) : null;
    };

    let grant = '';
    await step('as a user in an inactive session: the connect is refused in words, nothing left up', async () => {
      await r.clearRecord();
      const b = bed('inactive', ['--inactive']);
      await waitFor('the bed to end', () => ({ ok: !!b.child.exited, seen: b.log() }), 60000, 200);
      const said1 = lines().pop() || '';
      log(`  ${b.log().split('\n').filter((l) => l.startsWith('polkit saw')).join('\n  ')}`);
      log(`  the user saw: ${said1}`);
      expect(said1.startsWith('connect 1 ') && said1.includes('no password dialog could be shown'),
        `connect: ${said1} (${b.log()})`);
      expect(!r.interfaceThere(), 'an interface is up');
      // The place it joined is kept for the next connect (the same UTC day).
      const join = bodyOf(await r.record(), 'POST', '/v1/tunnel/peers');
      grant = join ? join.grant : '';
      fs.writeFileSync(said, '');
    });

    let b = null;
    let keeper = '';
    let key1 = '';
    await step('as a user at the desk: connect through pkexec with no password, the keeper left in the background', async () => {
      // 40 s before the next UTC midnight on the fake clock of the program and the service.
      r.keep.offsetS = await r.clockBeforeMidnight(40000);
      await r.clearRecord();
      b = bed('active', []);
      const c = await waitFor('the connect', () => ({ ok: lines().length > 0 || !!b.child.exited, seen: b.log() }), 60000, 100);
      const said1 = lines()[0] || c.seen;
      log(`  ${b.log().split('\n').filter((l) => l.startsWith('polkit saw')).join('\n  ')}`);
      expect(said1.startsWith('connect 0 Tunnel on.'), `connect: ${said1} (${b.log()})`);
      keeper = (await waitFor('the keeper', () => ({ ok: !!keeperPid(), seen: keeperPid() }), 10000, 100)).seen;
      key1 = wgShow(keeper, 'public-key');
      expect(key1 && r.serverPeers()[key1], 'the server does not know the tunnel\'s key');
      const join = bodyOf(await r.record(), 'POST', '/v1/tunnel/peers');
      if (join) grant = join.grant;
      expect(grant, 'no place was joined');
      const cg = fs.readFileSync(`/proc/${keeper}/cgroup`, 'utf8').trim().split('\n').pop();
      log(`  the keeper: pid ${keeper}, user ${USER}, cgroup ${cg}`);
    });

    await step('across midnight with no window: the keeper switches the tunnel through pkexec, no password asked', async () => {
      if (!keeper) fail('no keeper');
      const fakeNow = () => Date.now() + r.keep.offsetS * 1000;
      const midnight = Math.ceil(fakeNow() / 86400000) * 86400000;
      const realMidnight = midnight - r.keep.offsetS * 1000;
      const seen = await waitFor('the renewal', async () => {
        const reqs = await r.record();
        return { ok: reqs.some((q) => q.method === 'DELETE' && q.path === '/v1/tunnel/peers'), seen: reqs };
      }, midnight - fakeNow() + 40000, 250);
      const reqs = seen.seen.filter((q) => q.path !== '/v1/vpn/exits');
      const routes = reqs.map((q) => `${q.method} ${q.path}`).join(', ');
      expect(routes.endsWith('POST /v1/vpn/grant, POST /v1/tunnel/peers, DELETE /v1/tunnel/peers'), `requests: ${routes}`);
      const key2 = wgShow(keeper, 'public-key');
      expect(key2 && key2 !== key1, 'the tunnel still runs on the old key');
      expect(bodyOf(reqs, 'DELETE', '/v1/tunnel/peers').grant === grant, 'the old grant was not given back');
      const hs = await waitFor('the new key\'s handshake', () => {
        const peers = r.serverPeers();
        return { ok: !!(peers[key2] && peers[key2].handshake > 0), seen: peers };
      }, 15000, 200);
      log(`  renewed in place by the keeper (pid ${keeper}); new handshake ` +
        `${hs.seen[key2].handshake - Math.floor(realMidnight / 1000)} s after midnight`);
      expect(keeperPid() === keeper, 'the keeper is not the same process');
    });

    await step('the disconnect from the command line ends the keeper', async () => {
      if (!b) fail('no session');
      fs.writeFileSync(doneFile, '');
      await waitFor('the bed to end', () => ({ ok: !!b.child.exited, seen: lines() }), 30000, 200);
      const all = lines();
      expect(all.some((l) => l.startsWith('disconnect 0 Tunnel off.')), `the user saw: ${all.join(' | ')}`);
      expect(all.includes('ended'), 'the keeper did not end');
      expect(!r.interfaceThere(), 'the interface is still there');
      // What polkit saw of the keeper's own pkexec runs: its session, local and active.
      const ofKeeper = b.log().split('\n').filter((l) => l.startsWith('polkit saw later') && l.includes(`pid=${keeper} `));
      for (const l of ofKeeper) log(`  ${l}`);
      expect(ofKeeper.length > 0 && ofKeeper.every((l) => l.includes('local=true active=true')),
        `polkit's subjects: ${b.log()}`);
    });

    // An administrator's interface of the same name, with an address like the tunnel's:
    // shown as it is, never renewed, and no keeper stays for it.
    await step('another\'s interface named quillory: shown, never renewed, nothing kept for it', async () => {
      const inHome = (args) => run('ip', ['netns', 'exec', r.HOME_NS, ...args]);
      const made = [
        ['ip', 'link', 'add', 'quillory', 'type', 'veth', 'peer', 'name', 'qy-other'],
        ['ip', 'addr', 'add', '10.66.9.9/32', 'dev', 'quillory'],
        ['ip', 'link', 'set', 'quillory', 'up'],
      ];
      for (const args of made) {
        const res = inHome(args);
        if (res.code !== 0) fail(`${args.join(' ')}: ${res.err}`);
      }
      try {
        fs.writeFileSync(said, '');
        await r.clearRecord();
        const b2 = bed('foreign', []);
        await waitFor('the bed to end', () => ({ ok: !!b2.child.exited, seen: b2.log() }), 60000, 200);
        const all = lines();
        log(`  the user saw: ${all.join(' | ')}`);
        const notOurs = 'This tunnel was not brought up by your Quillory';
        const status = all.find((l) => l.startsWith('status ')) || '';
        expect(status.startsWith('status 0 Tunnel on.') && status.includes(notOurs), `status: ${status}`);
        const renew = all.find((l) => l.startsWith('renew ')) || '';
        expect(renew.startsWith('renew 1 ') && renew.includes(notOurs), `renew: ${renew}`);
        expect(!all.includes('keeper'), 'a keeper stayed for another\'s tunnel');
        const reqs = (await r.record()).filter((q) => q.path !== '/v1/vpn/exits');
        expect(reqs.length === 0, `the service was asked: ${reqs.map((q) => `${q.method} ${q.path}`).join(', ')}`);
      } finally {
        inHome(['ip', 'link', 'del', 'quillory']);
      }
    });
  } finally {
    cleanup();
  }
  if (!r.results.every((x) => x.ok)) fail('a step failed');
}
