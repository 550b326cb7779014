#!/usr/bin/env node
// The reference service: a real HTTPS server that speaks the service's side and
// the tunnel server's join and leave, records what it receives, and misbehaves on
// request so the client's every refusal can be tested against something real.
// Usage and the test-control API: README.md beside this file.
'use strict';

const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const kPeersPath = '/v1/tunnel/peers';
const kMaxRequest = 256 * 1024;
const kMiB = 1024 * 1024;

function usage(message) {
  process.stderr.write(`refservice: ${message}\n` +
    'usage: node server.js [--listen ADDR] [--port N] [--name DNS]... [--only-names]\n' +
    '                      [--endpoint HOST:PORT] [--dns ADDR] [--days N] [--places N]\n' +
    '                      [--wg-interface NAME] [--exit-with-stdin]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const o = {
    listen: '127.0.0.1', port: 0, names: [], onlyNames: false, endpoint: '',
    dns: '10.66.4.1', days: 30, places: 200, wgInterface: '', exitWithStdin: false,
  };
  const value = (i) => {
    if (i + 1 >= argv.length) usage(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--listen') o.listen = value(i++);
    else if (a === '--port') o.port = Number(value(i++));
    else if (a === '--name') o.names.push(value(i++));
    else if (a === '--only-names') o.onlyNames = true;
    else if (a === '--endpoint') o.endpoint = value(i++);
    else if (a === '--dns') o.dns = value(i++);
    else if (a === '--days') o.days = Number(value(i++));
    else if (a === '--places') o.places = Number(value(i++));
    else if (a === '--wg-interface') o.wgInterface = value(i++);
    else if (a === '--exit-with-stdin') o.exitWithStdin = true;
    else usage(`unknown argument ${a}`);
  }
  if (!net.isIPv4(o.listen) && !net.isIPv6(o.listen)) usage('--listen takes an IP address');
  if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) usage('bad --port');
  if (!Number.isInteger(o.places) || o.places < 0 || o.places > 60000) usage('bad --places');
  if (!Number.isInteger(o.days) || o.days < 0) usage('bad --days');
  for (const n of o.names) if (!/^[A-Za-z0-9.-]{1,253}$/.test(n)) usage(`bad --name ${n}`);
  if (o.wgInterface && !/^[A-Za-z0-9_.-]{1,15}$/.test(o.wgInterface)) usage('bad --wg-interface');
  if (o.onlyNames && o.names.length === 0) usage('--only-names needs a --name');
  return o;
}

// ---- certificates --------------------------------------------------------------

function openssl(dir, args) {
  childProcess.execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// Dates of both certificates: wide, so that a client or a service under a test clock
// (libfaketime, days or years away) still takes them. Nothing else is ever signed: the
// CA's key is deleted as soon as the server's certificate is.
const kCertFrom = '20000101000000Z';
const kCertTo = '20991231235959Z';

// A throw-away CA and a server certificate naming the addresses the service answers on.
function makeCertificates(dir, o) {
  const hostIp = (o.listen === '0.0.0.0' || o.listen === '::') ? '127.0.0.1' : o.listen;
  const names = o.onlyNames ? o.names.map((n) => `DNS:${n}`)
    : [`IP:${hostIp}`, 'DNS:localhost', ...o.names.map((n) => `DNS:${n}`)];
  if (!o.onlyNames && hostIp !== '127.0.0.1') names.push('IP:127.0.0.1');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  // `openssl ca` is the one signer here that takes a start date.
  fs.writeFileSync(path.join(dir, 'ca.cnf'),
    '[ca]\ndefault_ca = test\n' +
    '[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\n' +
    'policy = any\nunique_subject = no\n' +
    '[any]\ncommonName = supplied\n' +
    '[authority]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n' +
    'subjectKeyIdentifier = hash\n' +
    '[server]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n' +
    `extendedKeyUsage = serverAuth\nsubjectAltName = ${names.join(',')}\n` +
    'subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n');
  fs.writeFileSync(path.join(dir, 'index.txt'), '');
  fs.writeFileSync(path.join(dir, 'serial'), `${crypto.randomBytes(8).toString('hex')}\n`);
  const sign = (extensions, args) => openssl(dir, ['ca', '-batch', '-notext', '-config', 'ca.cnf',
    '-startdate', kCertFrom, '-enddate', kCertTo, '-extensions', extensions, ...args]);
  openssl(dir, ['req', '-new', ...ec, '-keyout', 'ca.key', '-out', 'ca.csr',
    '-subj', '/CN=Quillory reference service test CA']);
  sign('authority', ['-selfsign', '-keyfile', 'ca.key', '-in', 'ca.csr', '-out', 'ca.pem']);
  openssl(dir, ['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=Quillory reference service']);
  sign('server', ['-cert', 'ca.pem', '-keyfile', 'ca.key', '-in', 'server.csr', '-out', 'server.pem']);
  // Nothing more is signed: the CA's key goes at once.
  fs.rmSync(path.join(dir, 'ca.key'));
  return { host: hostIp, ca: path.join(dir, 'ca.pem') };
}

// ---- small helpers -------------------------------------------------------------

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

function unb64(text, length) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.length === length && b64(bytes) === text ? bytes : null;
}

function x25519Pair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('x25519');
  const raw = (k) => Buffer.from(k.export({ format: 'jwk' })[k.type === 'public' ? 'x' : 'd'], 'base64url');
  return { publicKey: b64(raw(publicKey)), privateKey: b64(raw(privateKey)) };
}

const kDay = 86400000;

function utcDay(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

function plainAddress(address) {
  return address && address.startsWith('::ffff:') ? address.slice(7) : (address || '');
}

function inTunnelRange(address) {
  return net.isIPv4(address) && address.startsWith('10.66.');
}

function sameText(a, b) {
  const x = Buffer.from(String(a)), y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// ---- the WireGuard side (only with --wg-interface) ---------------------------------

class WireGuard {
  constructor(dir, name) {
    this.dir = dir;
    this.name = name;
  }

  run(args) {
    return childProcess.execFileSync('wg', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
  }

  // The interface's public key, giving it a private key first when it has none.
  publicKey() {
    let key = '';
    try { key = this.run(['show', this.name, 'public-key']); } catch { key = ''; }
    if (unb64(key, 32)) return key;
    const pair = x25519Pair();
    this.withSecretFile(pair.privateKey, (file) => this.run(['set', this.name, 'private-key', file]));
    return pair.publicKey;
  }

  withSecretFile(secret, use) {
    const file = path.join(this.dir, `secret-${crypto.randomBytes(8).toString('hex')}`);
    fs.writeFileSync(file, `${secret}\n`, { mode: 0o600 });
    try { return use(file); } finally { fs.rmSync(file, { force: true }); }
  }

  addPeer(publicKey, presharedKey, address) {
    this.withSecretFile(presharedKey, (file) => this.run(['set', this.name, 'peer', publicKey,
      'preshared-key', file, 'allowed-ips', `${address}/32`]));
  }

  // True when wg took them; removing a peer the interface does not have succeeds. One wg
  // call removes many, so ending a day's places stays quick.
  removePeers(keys) {
    let ok = true;
    for (let i = 0; i < keys.length; i += 500) {
      try {
        this.run(['set', this.name, ...keys.slice(i, i + 500).flatMap((k) => ['peer', k, 'remove'])]);
      } catch (e) {
        process.stderr.write(`refservice: could not remove peers from ${this.name}: ${e.message}\n`);
        ok = false;
      }
    }
    return ok;
  }

  removePeer(publicKey) { return this.removePeers([publicKey]); }
}

// ---- the service -----------------------------------------------------------------

const kDefaultExits = [
  { id: 'nl-ams', name: 'Amsterdam', country: 'NL', state: 'up' },
  { id: 'de-fra', name: 'Frankfurt', country: 'DE', state: 'up' },
  { id: 'is-rey', name: 'Reykjavik', country: 'IS', state: 'down' },
];

class Service {
  constructor(o, base, wg, mlkem) {
    this.o = o;
    this.base = base;
    this.wg = wg;
    this.mlkem = mlkem;
    this.server = wg ? { publicKey: wg.publicKey() } : x25519Pair();
    this.token = crypto.randomBytes(24).toString('hex');
    this.firstFileKey = crypto.randomBytes(32).toString('hex');
    this.endpoint = o.endpoint || `${base.host.includes(':') ? `[${base.host}]` : base.host}:51820`;
    this.timer = null;
    this.reset();
  }

  reset() {
    if (this.places && this.wg) this.wg.removePeers([...this.places.values()].map((p) => p.key));
    this.clockOffset = 0;
    this.record = [];
    this.connections = 0;
    this.rules = new Map();
    this.ready = true;
    this.fileKeys = new Set([this.firstFileKey]);
    this.exits = kDefaultExits;
    this.capacity = this.o.places;
    this.grants = new Map();   // token -> { key, exit, until, fileKey }
    this.places = new Map();   // grant token -> { address, key, presharedKey, dropped }
    this.ended = [];           // places ended by the clock: { grant, key, address, until, at }
    this.lastSecret = { grant: '', secret: '' };
    this.arm(true);
  }

  // ---- the clock and the end of places ----

  // The system's clock (so libfaketime on this process moves it) plus the offset tests set.
  now() { return Date.now() + this.clockOffset; }

  today(daysAhead = 0) { return utcDay(this.now() + daysAhead * kDay); }

  clock() {
    const now = this.now();
    return { now: new Date(now).toISOString(), nowMs: now, today: utcDay(now), offsetMs: this.clockOffset };
  }

  // A place is good through its grant's `until` day (UTC, by this clock) and over after it:
  // the tunnel's server lets the peer go, the place is free and the grant is forgotten.
  // Compared as text, as the app compares it.
  endLapsed() {
    const now = this.now();
    const today = utcDay(now);
    const gone = [];
    for (const [token, g] of this.grants) {
      if (!(g.until < today)) continue;
      const place = this.places.get(token);
      if (place) {
        gone.push(place.key);
        this.ended.push({ grant: token, key: place.key, address: place.address, until: g.until,
          at: new Date(now).toISOString() });
        this.places.delete(token);
      }
      this.grants.delete(token);
    }
    if (gone.length && this.wg) this.wg.removePeers(gone);
  }

  // While grants are held, wakes at the next UTC midnight and at least once a second: the
  // system clock (and libfaketime's) can jump while timers run on the monotonic one.
  // Nothing wakes when no grant is held. `again` re-arms a timer already set (the clock moved).
  arm(again = false) {
    if (this.timer && !again) return;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.grants.size === 0 || stopping) return;
    const toMidnight = kDay - (((this.now() % kDay) + kDay) % kDay);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.endLapsed();
      this.arm();
    }, Math.min(1000, toMidnight + 1));
    this.timer.unref();
  }

  peersUrl() { return `${this.base.url}${kPeersPath}`; }

  // 10.66.4.1 is the tunnel server's own address; users get the ones after it.
  freeAddress() {
    const taken = new Set([...this.places.values()].map((p) => p.address));
    for (let i = 2; i < 2 + 60000; i++) {
      const a = `10.66.${4 + (i >> 8)}.${i & 255}`;
      if ((i & 255) !== 0 && (i & 255) !== 255 && !taken.has(a)) return a;
    }
    return '';
  }

  // Answers { status, body, headers }; a missing answer means: never answer.
  handle(req, text, source) {
    const url = new URL(req.url, 'https://service.invalid');
    const route = `${req.method} ${url.pathname}`;
    const body = () => { try { return JSON.parse(text); } catch { return undefined; } };
    const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const json = (status, value) => ({ status, body: JSON.stringify(value), type: 'application/json' });

    switch (route) {
      case 'GET /v1/vpn/exits':
        return json(200, { exits: this.exits });

      case 'POST /v1/vpn/grant': {
        const b = body();
        if (!isObject(b) || !unb64(b.key, 32)) return json(400, { error: 'this key is not a WireGuard key' });
        if (b.exit !== undefined && !this.exits.some((e) => e && e.id === b.exit)) {
          return json(400, { error: 'we offer no such exit' });
        }
        const auth = req.headers.authorization;
        let fileKey = '';
        if (auth !== undefined) {
          const m = /^Bearer ([0-9a-f]{64})$/.exec(auth);
          if (!m || ![...this.fileKeys].some((k) => sameText(k, m[1]))) {
            return json(401, { error: 'this account key is not known' });
          }
          fileKey = m[1];
        }
        if (!this.ready) return json(404, { error: 'no tunnel server is ready for you yet' });
        const token = crypto.randomBytes(24).toString('hex');
        const until = this.today(this.o.days);
        this.grants.set(token, { key: b.key, exit: b.exit || '', until, fileKey });
        return json(200, { grant: token, until, endpoint: this.endpoint, peers: this.peersUrl() });
      }

      case `POST ${kPeersPath}`: {
        const b = body();
        const g = isObject(b) && typeof b.grant === 'string' ? this.grants.get(b.grant) : undefined;
        if (!g) return json(403, { error: 'this grant is not known' });
        const ek = isObject(b) ? unb64(b.kem, 1184) : null;
        if (!ek) return json(400, { error: 'this is not an ML-KEM-768 key' });
        const held = this.places.get(b.grant);
        if (!held && this.places.size >= this.capacity) return json(503, { error: 'full' });
        let sealed;
        try { sealed = this.mlkem.encapsulate(new Uint8Array(ek)); } catch {
          return json(400, { error: 'this is not an ML-KEM-768 key' });
        }
        const address = held ? held.address : this.freeAddress();
        const presharedKey = b64(sealed.sharedSecret);
        if (this.wg) {
          try {
            if (held) this.wg.removePeer(held.key);
            this.wg.addPeer(g.key, presharedKey, address);
          } catch {
            return json(500, { error: 'the tunnel server could not take you in' });
          }
        }
        this.places.set(b.grant, { address, key: g.key, presharedKey, dropped: false });
        this.lastSecret = { grant: b.grant, secret: presharedKey };
        return json(200, {
          address: `${address}/32`, server_public_key: this.server.publicKey, dns: this.o.dns,
          kem_ciphertext: b64(sealed.cipherText),
        });
      }

      case `DELETE ${kPeersPath}`: {
        const b = body();
        const token = isObject(b) && typeof b.grant === 'string' ? b.grant : '';
        const place = this.places.get(token);
        if (!place && !this.grants.has(token)) return json(404, { error: 'this grant holds no place' });
        if (place && this.wg) this.wg.removePeer(place.key);
        this.places.delete(token);
        this.grants.delete(token);
        return json(200, {});
      }

      case 'GET /v1/vpn/check':
        return json(200, { address: source, tunnel: inTunnelRange(source) });

      case 'GET /download/mac-vpn':
        return { status: 200, body: this.profile('mac'), type: 'application/x-apple-aspen-config' };

      case 'GET /download/linux-vpn':
        return { status: 200, body: this.profile('linux'), type: 'text/plain; charset=utf-8' };

      case 'POST /v1/chat': {
        const b = body();
        if (!isObject(b) || typeof b.said !== 'string' || !Array.isArray(b.history)) {
          return json(400, { error: 'say something' });
        }
        return json(200, { reply: this.chat(b.said) });
      }

      default:
        return json(404, { error: 'nothing here' });
    }
  }

  chat(said) {
    if (/capital of peru/i.test(said)) return 'Lima.';
    const words = said.trim().split(/\s+/).filter(Boolean).length;
    return words ? `I heard ${words} word${words === 1 ? '' : 's'}.` : 'I heard nothing.';
  }

  // The built-in path's profile: a place of its own, with its own key pair and a preshared
  // key made as a join makes it (ML-KEM-768, the service standing in for the client's half),
  // so that with --wg-interface the profile is one that connects.
  profile(kind) {
    const pair = x25519Pair();
    const kem = this.mlkem.keygen();
    const presharedKey = b64(this.mlkem.encapsulate(kem.publicKey).sharedSecret);
    const token = `profile-${crypto.randomBytes(12).toString('hex')}`;
    const address = this.freeAddress();
    if (this.wg) this.wg.addPeer(pair.publicKey, presharedKey, address);
    this.grants.set(token, { key: pair.publicKey, exit: '', until: this.today(this.o.days), fileKey: '' });
    this.places.set(token, { address, key: pair.publicKey, presharedKey, dropped: false });
    const conf = '[Interface]\n' +
      `PrivateKey = ${pair.privateKey}\nAddress = ${address}/32\nDNS = ${this.o.dns}\n\n` +
      `[Peer]\nPublicKey = ${this.server.publicKey}\nPresharedKey = ${presharedKey}\n` +
      `AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = ${this.endpoint}\nPersistentKeepalive = 25\n`;
    if (kind === 'linux') return conf;
    const xml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    return '<?xml version="1.0" encoding="UTF-8"?>\n' +
      '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
      '<plist version="1.0"><dict>\n' +
      '<key>PayloadDisplayName</key><string>Quillory Tunnel</string>\n' +
      '<key>PayloadIdentifier</key><string>example.quillory.tunnel</string>\n' +
      `<key>PayloadUUID</key><string>${crypto.randomUUID().toUpperCase()}</string>\n` +
      '<key>PayloadType</key><string>Configuration</string><key>PayloadVersion</key><integer>1</integer>\n' +
      '<key>PayloadContent</key><array><dict>\n' +
      '<key>PayloadType</key><string>com.apple.vpn.managed</string>\n' +
      '<key>PayloadIdentifier</key><string>example.quillory.tunnel.vpn</string>\n' +
      `<key>PayloadUUID</key><string>${crypto.randomUUID().toUpperCase()}</string>\n` +
      '<key>PayloadVersion</key><integer>1</integer>\n' +
      '<key>UserDefinedName</key><string>Quillory</string>\n' +
      '<key>VPNType</key><string>VPN</string><key>VPNSubType</key><string>com.wireguard.macos</string>\n' +
      `<key>VendorConfig</key><dict><key>WgQuickConfig</key><string>${xml(conf)}</string></dict>\n` +
      `<key>VPN</key><dict><key>RemoteAddress</key><string>${xml(this.endpoint)}</string>` +
      '<key>AuthenticationMethod</key><string>Password</string></dict>\n' +
      '</dict></array>\n</dict></plist>\n';
  }

  // ---- misbehaviour on request ----

  // Expands a rule from the control API into what to answer; null when it makes no sense.
  static rule(r) {
    if (r === null || typeof r !== 'object' || typeof r.path !== 'string' || !r.path.startsWith('/')) return null;
    const out = { method: typeof r.method === 'string' ? r.method : '', times: 0, status: 200, body: '',
      headers: {}, hang: false };
    if (Number.isInteger(r.times) && r.times > 0) out.times = r.times;
    if (r.headers && typeof r.headers === 'object') {
      for (const [k, v] of Object.entries(r.headers)) out.headers[k] = String(v);
    }
    const mode = r.mode || 'answer';
    if (mode === 'hang') out.hang = true;
    else if (mode === 'redirect') {
      out.status = Number.isInteger(r.status) ? r.status : 302;
      out.headers.Location = typeof r.location === 'string' ? r.location : '/v1/vpn/check';
      out.body = typeof r.body === 'string' ? r.body : 'moved';
    } else if (mode === 'size') {
      if (!Number.isInteger(r.size) || r.size < 0 || r.size > 16 * kMiB) return null;
      out.size = r.size;
    } else if (mode === 'mib') out.size = kMiB;
    else if (mode === 'mib+1') out.size = kMiB + 1;
    else if (mode === 'empty') out.body = '';
    else if (mode === 'malformed') out.body = '{"exits": [{"id": "nl-ams", "name": ';
    else if (mode === 'array') out.body = '[{"error": "an array"}]';
    else if (mode === 'answer') {
      if ('json' in r) out.body = JSON.stringify(r.json);
      else if ('error' in r) out.body = JSON.stringify({ error: r.error });
      else if (typeof r.body === 'string') out.body = r.body;
      else out.body = '{}';
    } else return null;
    if (mode !== 'redirect' && Number.isInteger(r.status)) out.status = r.status;
    if (out.status < 100 || out.status > 999) return null;
    return out;
  }

  misbehaviour(method, pathname) {
    const list = this.rules.get(pathname) || [];
    const i = list.findIndex((r) => !r.method || r.method === method);
    if (i < 0) return null;
    const r = list[i];
    if (r.times && --r.times === 0) list.splice(i, 1);
    return r;
  }

  // ---- test control ----

  control(req, text) {
    const url = new URL(req.url, 'https://service.invalid');
    let b = {};
    if (text) { try { b = JSON.parse(text); } catch { return [400, { error: 'not JSON' }]; } }
    switch (`${req.method} ${url.pathname}`) {
      case 'GET /_test/record':
        return [200, { requests: this.record, connections: this.connections }];
      case 'POST /_test/clear':
        this.record = [];
        this.connections = 0;
        return [200, {}];
      case 'POST /_test/reset':
        this.reset();
        return [200, {}];
      case 'POST /_test/misbehave': {
        const r = Service.rule(b);
        if (!r) return [400, { error: 'not a rule' }];
        if (!this.rules.has(b.path)) this.rules.set(b.path, []);
        this.rules.get(b.path).unshift(r);
        return [200, {}];
      }
      case 'POST /_test/behave':
        if (typeof b.path === 'string') this.rules.delete(b.path); else this.rules.clear();
        return [200, {}];
      case 'POST /_test/ready':
        this.ready = b.ready !== false;
        return [200, { ready: this.ready }];
      case 'POST /_test/file-keys':
        if (!Array.isArray(b.keys)) return [400, { error: 'keys must be an array' }];
        this.fileKeys = new Set(b.keys.filter((k) => typeof k === 'string'));
        return [200, {}];
      case 'POST /_test/exits':
        this.exits = b.exits;
        return [200, {}];
      case 'POST /_test/capacity':
        if (!Number.isInteger(b.places) || b.places < 0) return [400, { error: 'places must be a count' }];
        this.capacity = b.places;
        return [200, {}];
      case 'GET /_test/secret': {
        const g = url.searchParams.get('grant');
        if (g === null) return [200, this.lastSecret];
        const p = this.places.get(g);
        return [200, { grant: g, secret: p ? p.presharedKey : '' }];
      }
      case 'GET /_test/state':
        return [200, {
          grants: Object.fromEntries(this.grants),
          places: Object.fromEntries(this.places),
          ended: this.ended, clock: this.clock(),
          ready: this.ready, capacity: this.capacity, serverPublicKey: this.server.publicKey,
        }];
      case 'GET /_test/clock':
        return [200, this.clock()];
      case 'POST /_test/clock': {
        let offset;
        if (b !== null && typeof b === 'object' && Number.isSafeInteger(b.offsetMs)) offset = b.offsetMs;
        else if (b !== null && typeof b === 'object' && typeof b.now === 'string' && !Number.isNaN(Date.parse(b.now))) {
          offset = Date.parse(b.now) - Date.now();
        }
        // Dates end some 275,000 years out.
        if (offset === undefined || Number.isNaN(new Date(Date.now() + offset).getTime())) {
          return [400, { error: 'give "offsetMs" (whole milliseconds) or "now" (a date and time)' }];
        }
        this.clockOffset = offset;
        this.endLapsed();
        this.arm(true);
        return [200, this.clock()];
      }
      case 'POST /_test/drop': {
        // The peer goes from the tunnel's server while the service still holds the place,
        // as when a server loses its peers: the client's tunnel then carries nothing.
        const place = b !== null && typeof b === 'object' && typeof b.grant === 'string'
          ? this.places.get(b.grant) : undefined;
        if (!place) return [404, { error: 'this grant holds no place' }];
        if (this.wg && !this.wg.removePeer(place.key)) return [500, { error: 'wg could not remove the peer' }];
        place.dropped = true;
        return [200, { dropped: true, wireguard: Boolean(this.wg) }];
      }
      case 'POST /_test/silent':
        return openSilent().then((port) => [200, { port }]);
      case 'POST /_test/stop':
        setImmediate(stop);
        return [200, {}];
      default:
        return [404, { error: 'no such control' }];
    }
  }
}

// ---- the server --------------------------------------------------------------------

let server = null;
let service = null;
let dir = '';
const sockets = new Set();
const silents = [];
const counted = new Set();
let stopping = false;

function stop() {
  if (stopping) return;
  stopping = true;
  if (service) clearTimeout(service.timer);
  try { if (service && service.wg) service.wg.removePeers([...service.places.values()].map((p) => p.key)); } catch { /* best effort */ }
  for (const s of sockets) s.destroy();
  for (const s of silents) s.close();
  const done = () => {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  if (server) server.close(done); else done();
  setTimeout(done, 2000).unref();
}

// A listener that accepts connections and never says a word, not even TLS's hello.
function openSilent() {
  return new Promise((resolve, reject) => {
    const silent = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
    silents.push(silent);
    silent.on('error', reject);
    silent.listen(0, server.address().address, () => resolve(silent.address().port));
  });
}

function answer(res, a) {
  if (!a) return;  // never answered: the socket is destroyed at stop
  const headers = { ...a.headers };
  let body = a.body;
  if (a.size !== undefined) body = Buffer.alloc(a.size, 'x');
  if (a.type && !Object.keys(headers).some((k) => k.toLowerCase() === 'content-type')) headers['Content-Type'] = a.type;
  headers['Content-Length'] = Buffer.byteLength(body);
  res.writeHead(a.status, headers);
  res.end(body);
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const { ml_kem768: mlkem } = await import(
    path.join(__dirname, '..', '..', 'node_modules', '@noble', 'post-quantum', 'ml-kem.js'));

  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-refservice-'));
  fs.chmodSync(dir, 0o700);
  const certs = makeCertificates(dir, o);
  const wg = o.wgInterface ? new WireGuard(dir, o.wgInterface) : null;

  server = https.createServer({
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
    requestTimeout: 0,
  });
  server.keepAliveTimeout = 1000;

  server.on('connection', (socket) => {
    sockets.add(socket);
    // Counted unless the connection turns out to be the test harness's own; the TLS
    // socket a request arrives on is another object, so the peer's address names it.
    const name = `${socket.remoteAddress}|${socket.remotePort}`;
    counted.add(name);
    socket.on('close', () => {
      sockets.delete(socket);
      counted.delete(name);
    });
    if (service) service.connections++;
  });

  server.on('request', (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= kMaxRequest) chunks.push(c);
    });
    req.on('end', () => {
      const bytes = Buffer.concat(chunks);
      const text = bytes.toString('utf8');
      const source = plainAddress(req.socket.remoteAddress);
      const pathname = new URL(req.url, 'https://service.invalid').pathname;
      // Places whose day is over end before anything is answered, so nothing sees them
      // between their end and the next tick of the timer.
      service.endLapsed();

      if (pathname.startsWith('/_test/')) {
        const m = /^Bearer (.*)$/.exec(req.headers.authorization || '');
        if (m && sameText(m[1], service.token)) {
          const name = `${req.socket.remoteAddress}|${req.socket.remotePort}`;
          if (counted.delete(name)) service.connections--;
          Promise.resolve(service.control(req, text)).then(([status, value]) => {
            service.arm();
            answer(res, { status, body: JSON.stringify(value), type: 'application/json', headers: {} });
          }, (e) => {
            answer(res, { status: 500, body: JSON.stringify({ error: String(e) }), type: 'application/json', headers: {} });
          });
          return;
        }
      }

      service.record.push({
        method: req.method, path: req.url, headers: req.headers, rawHeaders: req.rawHeaders,
        body: text, bodyBase64: bytes.toString('base64'), bodySize: size,
        address: source, port: req.socket.remotePort,
      });
      if (size > kMaxRequest) {
        answer(res, { status: 413, body: '{"error":"too large"}', type: 'application/json', headers: {} });
        return;
      }
      const rule = service.misbehaviour(req.method, pathname);
      if (rule) {
        answer(res, rule.hang ? null : rule);
        return;
      }
      let a;
      try { a = service.handle(req, text, source); } catch (e) {
        process.stderr.write(`refservice: ${e && e.stack ? e.stack : e}\n`);
        a = { status: 500, body: '{"error":"the reference service failed"}', type: 'application/json' };
      }
      service.arm();
      answer(res, { headers: {}, ...a });
    });
  });

  server.on('error', (e) => {
    process.stderr.write(`refservice: ${e.message}\n`);
    process.exit(1);
  });

  server.listen(o.port, o.listen, () => {
    const port = server.address().port;
    const host = certs.host.includes(':') ? `[${certs.host}]` : certs.host;
    const url = o.onlyNames ? `https://${o.names[0]}:${port}` : `https://${host}:${port}`;
    service = new Service(o, { url, host: certs.host }, wg, mlkem);
    process.stdout.write(`${JSON.stringify({
      base: url, address: certs.host, ca: certs.ca, token: service.token, fileKey: service.firstFileKey,
      peers: service.peersUrl(), endpoint: service.endpoint, serverPublicKey: service.server.publicKey,
      dir, pid: process.pid,
    })}\n`);
  });
}

process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.on('SIGHUP', stop);
if (process.argv.includes('--exit-with-stdin')) {
  process.stdin.on('data', () => {});
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
}

main().catch((e) => {
  process.stderr.write(`refservice: ${e && e.message ? e.message : e}\n`);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  process.exit(1);
});
