// A tunnel left on: across a UTC midnight (a new key and place, switched over while pings
// run through it) and with its server dropping the peer (the tunnel said dead, then
// renewed). Run by road.mjs in its "midnight" and "dead" modes, with the bed, the reference
// service (under the same fake clock as the program for midnight) and road.mjs's helpers.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const DEAD = 'Tunnel on, but nothing has come back through it for over three minutes. Renewing it.';
const SERVER = '10.66.4.1';  // the tunnel server's own address, reached only through the tunnel
const LIMIT_S = 180;         // WireGuard's REJECT_AFTER_TIME

export async function keepRoad(r, which) {
  const { step, expect, log, waitFor, run, inSvc } = r;
  // midnight-closed: the window is closed before midnight, and the keeper renews.
  const closed = which === 'midnight-closed';
  const acrossMidnight = which === 'midnight' || closed;
  const keeperRuns = () => {
    try { return fs.readlinkSync(`/proc/${r.appProc().pid}/exe`).endsWith('/quillory-keeper'); } catch { return false; }
  };
  const here = path.dirname(new URL(import.meta.url).pathname);

  // Echoes to the server's tunnel address are answered only when they come through the
  // tunnel: the same address over the veth is refused, so a ping proves the tunnel.
  const nft = (rule) => inSvc(['nft', ...rule]);
  nft(['add', 'table', 'inet', 'qyping']);
  nft(['add', 'chain', 'inet', 'qyping', 'in', '{ type filter hook input priority 0 ; }']);
  const ruled = nft(['add', 'rule', 'inet', 'qyping', 'in', 'iifname', '!=', r.WG_IF, 'ip', 'daddr', SERVER,
    'icmp', 'type', 'echo-request', 'drop']);
  expect(ruled.code === 0, `nft: ${ruled.err}`);

  // The pinger in the home namespace, 10 echoes a second, its lines in a file.
  const pingLog = path.join(r.WORK, `pings-${which}.jsonl`);
  let pinger = null;
  const startPings = () => {
    const out = fs.openSync(pingLog, 'w');
    pinger = spawn('ip', ['netns', 'exec', r.HOME_NS, 'python3', path.join(here, 'pings.py'), SERVER, '--rate', '10'],
      { stdio: ['ignore', out, 'ignore'] });
    r.children.push(pinger);
  };
  const pingLines = () => fs.readFileSync(pingLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const stopPings = async () => {
    pinger.kill('SIGTERM');
    return (await waitFor('the pinger to sum up', () => {
      const last = pingLines().pop();
      return { ok: !!last && last.lost !== undefined, seen: last };
    }, 10000, 100)).seen;
  };
  const lastReply = () => pingLines().filter((l) => l.back !== undefined).pop();

  const routesOf = (reqs) => reqs.map((q) => `${q.method} ${q.path}`);
  const bodyOf = (reqs, method, p) => {
    const q = reqs.find((x) => x.method === method && x.path === p);
    return q ? JSON.parse(q.body) : null;
  };

  // The program's commands, carried out by its open window (same user, same runtime folder).
  const status = () => {
    const vars = [`HOME=${r.HOME}`, `XDG_RUNTIME_DIR=${path.join(r.WORK, 'xdg')}`, 'LANG=C.UTF-8', 'PATH=/usr/bin:/bin'];
    const res = r.inHome(['env', '-i', ...vars, r.APP, 'status'], { timeout: 60000 });
    return res.out + res.err;
  };

  await step('start, and the tunnel on', async () => {
    await r.startRoad();
    if (acrossMidnight) {
      // One fake clock for the program and the service: 25 s before the next UTC midnight
      // (40 s when the window is to be closed first).
      r.keep.offsetS = await r.clockBeforeMidnight(closed ? 40000 : 25000);
      log(`  fake clock: ${r.keep.offsetS} s ahead of the real one`);
    }
    await r.clearRecord();
    await r.clickBeadUntil(r.SAY.on, 60000);
    r.keep.grant = bodyOf(await r.record(), 'POST', '/v1/tunnel/peers').grant;
    r.keep.key = r.clientPeer().pub;
    startPings();
    await waitFor('pings through the tunnel', () => ({ ok: !!lastReply() }), 10000, 100);
  });

  if (closed) {
    await step('the window closes with the tunnel on: the keeper goes on without it', async () => {
      let asked = 0;
      await waitFor('the keeper to take over', () => {
        // GTK now and then drops a close request: it is asked again every two seconds.
        if (Date.now() - asked > 2000) { r.x([r.XPROBE, 'close', 'Quillory']); asked = Date.now(); }
        return { ok: keeperRuns() };
      }, 20000, 100);
      const s = status();
      log(`  status: ${s.split('\n').filter((l) => l.startsWith('Kept') || l.startsWith('Tunnel')).join(' ')}`);
      expect(s.includes('Kept current in the background: the window is closed.'), `status said: ${s}`);
    });
  }

  if (acrossMidnight) {
    await step('across midnight: a new key and place, switched over while pings go on', async () => {
      const fakeNow = () => Date.now() + r.keep.offsetS * 1000;
      const midnight = Math.ceil(fakeNow() / 86400000) * 86400000;
      const realMidnight = midnight - r.keep.offsetS * 1000;
      await r.clearRecord();
      // Leave, grant and join, at the first look after midnight.
      const seen = await waitFor('the renewal', async () => {
        const reqs = await r.record();
        const routes = routesOf(reqs);
        return { ok: routes.includes('DELETE /v1/tunnel/peers'), seen: reqs };
      }, midnight - fakeNow() + 30000, 200);
      const reqs = seen.seen;
      expect(Date.now() >= realMidnight, 'renewed before midnight');
      expect(routesOf(reqs).join(', ') === 'POST /v1/vpn/grant, POST /v1/tunnel/peers, DELETE /v1/tunnel/peers',
        `requests: ${r.brief(reqs)}`);
      const key2 = r.clientPeer().pub;
      expect(key2 && key2 !== r.keep.key, 'the tunnel still runs on the old key');
      expect(bodyOf(reqs, 'POST', '/v1/vpn/grant').key === key2, 'the grant was not for the running key');
      expect(bodyOf(reqs, 'DELETE', '/v1/tunnel/peers').grant === r.keep.grant, 'the old grant was not given back');
      const hs = await waitFor('the new peer\'s handshake at the server', () => {
        const peers = r.serverPeers();
        return { ok: !!(peers[key2] && peers[key2].handshake > 0 && !peers[r.keep.key]), seen: peers };
      }, 15000, 200);
      // Let the pings run on a little past the switch.
      await new Promise((res) => setTimeout(res, 5000));
      const sum = await stopPings();
      const handshakeAfterS = hs.seen[key2].handshake - Math.floor(realMidnight / 1000);
      log(`  MIDNIGHT: ${sum.lost} of ${sum.sent} pings lost (longest gap ${sum.longestGapMs} ms); ` +
        `new handshake ${handshakeAfterS} s after midnight; requests ${r.brief(reqs)}`);
      expect(sum.lost < 10, `${sum.lost} pings lost: a break of a second or more`);
      if (closed) {
        expect(keeperRuns(), 'the keeper is gone');
        expect(r.x(['xdotool', 'search', '--onlyvisible', '--name', '^Quillory$']).code !== 0, 'a window opened');
      } else {
        expect(await r.said() === r.SAY.on, `the page says "${await r.said()}"`);
      }
      expect(r.tunnelAddress(), 'the interface lost its address');
    });
  }
  if (closed) {
    await step('a disconnect from the command line ends the keeper', async () => {
      const vars = [`HOME=${r.HOME}`, `XDG_RUNTIME_DIR=${path.join(r.WORK, 'xdg')}`, 'LANG=C.UTF-8', 'PATH=/usr/bin:/bin'];
      const off = r.inHome(['env', '-i', ...vars, r.APP, 'disconnect'], { timeout: 60000 });
      expect(off.code === 0, `quillory disconnect: ${off.code} ${off.out} ${off.err}`);
      await waitFor('the keeper to end', () => ({ ok: !!r.appProc().exited }), 15000);
    });
  }
  if (which === 'dead') {
    await step('the server drops the peer: the tunnel is said dead, then renewed', async () => {
      const dropped = Date.now();
      const d = await r.control('POST', '/_test/drop', { grant: r.keep.grant });
      expect(d.dropped === true, `drop: ${JSON.stringify(d)}`);
      await new Promise((res) => setTimeout(res, 1500));
      const heardLast = lastReply().back;
      // Said in the page, then in the status line, before the renewal the look after.
      let pageAt = 0;
      let statusAt = 0;
      await waitFor('the page and the status to say the tunnel is dead', async () => {
        if (!pageAt && (await r.said()) === DEAD) pageAt = Date.now();
        // The status runs a process each time: only near the limit.
        if (!statusAt && Date.now() - heardLast > (LIMIT_S - 5) * 1000 && status().includes('The tunnel carries nothing')) {
          statusAt = Date.now();
        }
        return { ok: !!(pageAt && statusAt), seen: { pageAt, statusAt } };
      }, (LIMIT_S + 60) * 1000, 250);
      const detectS = (pageAt - heardLast) / 1000;
      log(`  DEAD: the page said it ${detectS.toFixed(1)} s after the last answer (${((pageAt - dropped) / 1000).toFixed(1)} s ` +
        `after the drop), quillory status ${((statusAt - heardLast) / 1000).toFixed(1)} s after it`);
      expect(detectS > LIMIT_S, `said dead after only ${detectS} s`);
      expect(detectS <= LIMIT_S + 15, `said dead only after ${detectS} s`);

      await r.clearRecord();
      const back = await waitFor('pings to come back', () => {
        const l = lastReply();
        return { ok: !!(l && l.back > pageAt), seen: l };
      }, 60000, 200);
      const reqs = await r.record();
      log(`  DEAD: traffic back ${((back.seen.back - pageAt) / 1000).toFixed(1)} s after it was said; ` +
        `requests ${r.brief(reqs)}`);
      expect(routesOf(reqs).slice(0, 3).join(', ') === 'DELETE /v1/tunnel/peers, POST /v1/vpn/grant, POST /v1/tunnel/peers',
        `requests: ${r.brief(reqs)}`);
      await r.waitSaid('the page to say the tunnel is on', (s) => s === r.SAY.on, 15000);
      await stopPings();
    });
  }
}
