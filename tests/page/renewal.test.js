// A running tunnel that the window keeps: the state line when it carries nothing or could
// not be renewed, and back to the usual line once it is mended.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, session, SAY } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const DEAD = 'Tunnel on, but nothing has come back through it for over three minutes. Renewing it.';

describe('a running tunnel kept by the window', () => {
  it('says a dead tunnel, a failed renewal, and goes back to the usual line', async () => {
    await s.load();
    const on = { up: true, renews: true };
    const rows = [
      [{ ...on }, SAY.on],
      [{ ...on, dead: true }, DEAD],
      [{ ...on, dead: true, renewError: 'our server could not be reached' }, DEAD],
      [{ ...on, renewError: 'our server could not be reached' }, 'The tunnel could not be renewed: our server could not be reached'],
      [{ ...on }, SAY.on],
      [{ up: false, renewError: 'our server could not be reached' }, SAY.off],
    ];
    for (const [reply, line] of rows) {
      await s.refreshWith(reply);
      assert.equal(await s.said(), line, JSON.stringify(reply));
      assert.equal(await s.bead(), reply.up ? 'on' : 'off');
    }
  });

  it('says a tunnel the window has just found dead at once, until a refresh finds it mended', async () => {
    await s.load();
    await s.refreshWith({ up: true, renews: true });
    await s.page.evaluate(() => window.qyTunnelDead());
    assert.equal(await s.said(), DEAD);
    assert.equal(await s.bead(), 'on');
    await s.refreshWith({ up: true, renews: true });
    assert.equal(await s.said(), SAY.on);
    // Off, the window has nothing to say about a tunnel.
    await s.refreshWith({ up: false });
    await s.page.evaluate(() => window.qyTunnelDead());
    assert.equal(await s.said(), SAY.off);
  });

  it('keeps the words of a failed click over a refresh that has nothing to add', async () => {
    await s.load();
    await s.set('qy_connect', { ok: false, error: 'the password was not given' });
    await s.click('#bead');
    await s.page.waitForFunction(() => document.getElementById('said').textContent.startsWith('The tunnel could not'));
    await s.refreshWith({ up: false });
    assert.equal(await s.said(), 'The tunnel could not connect: the password was not given');
  });
});
