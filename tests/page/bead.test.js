// The bead: start order, refresh, toggle, walking away and press-and-hold.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, session, SAY, STATE_OFF } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const NOTE_OPEN = 'While the tunnel is on, everything goes through it. If it drops, this computer goes back to its own network.';
const NOTE_BLOCKS = 'While the tunnel is on, nothing leaves this computer outside it.';
const WALK = 'Walk away? Your key and your place on the server are deleted at once, and the tunnel is taken down.';
const GONE = 'Gone. Nothing of yours is left on this computer or the server.';

async function beadCentre() {
  const box = await s.page.locator('#bead').boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}
const ringOpacity = () => s.page.evaluate(() => getComputedStyle(document.getElementById('hold')).opacity);
const focused = () => s.page.evaluate(() => document.activeElement && document.activeElement.id);
const ringP = () => s.page.evaluate(() => Number(document.getElementById('hold').style.getPropertyValue('--p') || 0));

describe('start', () => {
  it('asks for the companion, then the state, then the exits, shows off, and refreshes every 5 s', async () => {
    await s.load();
    assert.deepEqual(await s.names(), ['qy_companion_state', 'qy_state', 'qy_exits']);
    assert.equal(await s.bead(), 'off');
    assert.equal(await s.said(), SAY.off);
    assert.equal(await s.text('note'), NOTE_OPEN);
    await s.page.clock.fastForward(4900);
    assert.equal((await s.calls('qy_state')).length, 1);
    await s.page.clock.fastForward(100);
    assert.equal((await s.calls('qy_state')).length, 2);
    await s.page.clock.fastForward(5000);
    assert.equal((await s.calls('qy_state')).length, 3);
  });

  it('loads the exits even when the first state names something missing', async () => {
    await s.load({ replies: { qy_state: { ...STATE_OFF, missing: 'WireGuard is not installed.' } } });
    assert.deepEqual(await s.names(), ['qy_companion_state', 'qy_state', 'qy_exits']);
  });
});

describe('refresh', () => {
  it('shows what the state reply says', async () => {
    await s.load();
    await s.refreshWith({ up: true, strict: true, signedIn: true, blocksOutside: true, builtIn: false });
    assert.equal(await s.bead(), 'on');
    assert.equal(await s.said(), SAY.on);
    assert.equal(await s.page.isChecked('#strict'), true);
    assert.equal(await s.text('signinOpen'), 'Signed In');
    assert.equal(await s.text('note'), NOTE_BLOCKS);
    assert.equal(await s.page.evaluate(() => document.body.className), '');

    await s.refreshWith({ up: false, builtIn: true });
    assert.equal(await s.bead(), 'off');
    assert.equal(await s.said(), SAY.off);
    assert.equal(await s.page.isChecked('#strict'), false);
    assert.equal(await s.text('signinOpen'), 'Sign In');
    assert.equal(await s.text('note'), NOTE_OPEN);
    assert.equal(await s.page.evaluate(() => document.body.classList.contains('builtin')), true);
    // The built-in tunnel has no exits to choose and no strict switch of its own.
    assert.equal(await s.page.isVisible('#country'), false);
    assert.equal(await s.page.isVisible('label:has(#strict)'), false);
    assert.equal(await s.page.isVisible('#check'), true);
  });

  // Every row of the state table that a refresh drives.
  const rows = [
    { from: { up: false }, to: { missing: 'WireGuard is not installed.' }, bead: 'unavailable', line: 'WireGuard is not installed.' },
    { from: { up: true }, to: { missing: 'WireGuard is not installed.' }, bead: 'unavailable', line: 'WireGuard is not installed.' },
    { from: { up: false }, to: { up: true }, bead: 'on', line: SAY.on },
    { from: { missing: 'gone' }, to: { up: true }, bead: 'on', line: SAY.on },
    { from: { up: true }, to: { up: false }, bead: 'off', line: SAY.off },
    { from: { missing: 'gone' }, to: { up: false }, bead: 'off', line: SAY.off },
  ];
  it('moves the bead as the state table says', async (t) => {
    await s.load();
    for (const row of rows) {
      await t.test(`${JSON.stringify(row.from)} then ${JSON.stringify(row.to)} shows ${row.bead}`, async () => {
        await s.refreshWith(row.from);
        await s.refreshWith(row.to);
        assert.equal(await s.bead(), row.bead);
        assert.equal(await s.said(), row.line);
      });
    }
  });

  it('with something missing updates nothing else', async () => {
    await s.load({ replies: { qy_state: { ...STATE_OFF, strict: true, signedIn: true, blocksOutside: true } } });
    await s.refreshWith({ missing: 'No tools.', strict: false, signedIn: false, blocksOutside: false, builtIn: true });
    assert.equal(await s.page.isChecked('#strict'), true);
    assert.equal(await s.text('signinOpen'), 'Signed In');
    assert.equal(await s.text('note'), NOTE_BLOCKS);
    assert.equal(await s.page.evaluate(() => document.body.className), '');
  });

  it('that finds the same state keeps an error line', async () => {
    await s.load();
    await s.set('qy_connect', { error: 'our server could not be reached', ok: false });
    await s.click('#bead');
    const line = 'The tunnel could not connect: our server could not be reached';
    assert.equal(await s.said(), line);
    await s.refreshWith({ up: false });
    assert.equal(await s.said(), line);
    // A real change of state replaces it.
    await s.refreshWith({ up: true });
    assert.equal(await s.said(), SAY.on);
  });
});

describe('toggle', () => {
  const cases = [
    { name: 'connect, up', from: 'off', reply: { ok: true, up: true }, bead: 'on', line: SAY.on },
    { name: 'connect, not up', from: 'off', reply: { ok: true, up: false }, bead: 'off', line: SAY.off },
    { name: 'connect, error', from: 'off', reply: { error: 'WireGuard is not installed.', ok: false }, bead: 'off',
      line: 'The tunnel could not connect: WireGuard is not installed.' },
    { name: 'connect, not yet', from: 'off', reply: { notYet: true, ok: false }, bead: 'unavailable', line: SAY.unavailable },
    { name: 'connect from unavailable', from: 'unavailable', reply: { ok: true, up: true }, bead: 'on', line: SAY.on },
    { name: 'disconnect, down', from: 'on', reply: { ok: true, up: false }, bead: 'off', line: SAY.off },
    { name: 'disconnect, still up', from: 'on', reply: { ok: true, up: true }, bead: 'on', line: SAY.on },
    { name: 'disconnect, error', from: 'on', reply: { error: 'wg-quick failed', ok: false }, bead: 'on',
      line: 'The tunnel is still on. wg-quick failed' },
    { name: 'disconnect, not yet', from: 'on', reply: { notYet: true, ok: false }, bead: 'on', line: 'The tunnel is still on. ' },
  ];
  it('shows each reply of connect and disconnect', async (t) => {
    await s.load();
    for (const c of cases) {
      await t.test(c.name, async () => {
        await s.refreshWith(c.from === 'on' ? { up: true } : c.from === 'unavailable' ? { missing: 'Later.' } : {});
        assert.equal(await s.bead(), c.from);
        await s.clearCalls();
        const call = c.from === 'on' ? 'qy_disconnect' : 'qy_connect';
        await s.defer(call);
        await s.click('#bead');
        assert.equal(await s.bead(), c.from === 'on' ? 'off' : 'connecting');
        assert.equal(await s.said(), c.from === 'on' ? 'Disconnecting.' : SAY.connecting);
        await s.answer(call, c.reply);
        assert.equal(await s.bead(), c.bead);
        assert.equal(await s.said(), c.line);
        assert.deepEqual(await s.calls(), [{ name: call, args: [] }]);
      });
    }
  });

  it('a call that fails shows off with the failure', async () => {
    await s.load();
    for (const from of ['off', 'on']) {
      await s.refreshWith({ up: from === 'on' });
      await s.rejectWith(from === 'on' ? 'qy_disconnect' : 'qy_connect', 'the call went nowhere');
      await s.click('#bead');
      assert.equal(await s.bead(), 'off');
      assert.equal(await s.said(), 'The tunnel could not connect: the call went nowhere');
      // Not left busy: the next click is served.
      await s.set('qy_connect', { ok: true, up: true });
      await s.click('#bead');
      assert.equal(await s.bead(), 'on');
    }
  });
});

describe('while busy', () => {
  it('ignores clicks of the bead and the timed refresh', async () => {
    await s.load();
    await s.defer('qy_connect');
    await s.click('#bead');
    await s.click('#bead');
    assert.equal((await s.calls('qy_connect')).length, 1);
    await s.clearCalls();
    await s.page.clock.fastForward(5000);
    await s.page.clock.fastForward(5000);
    assert.deepEqual(await s.names(), []);
    assert.equal(await s.bead(), 'connecting');
    await s.answer('qy_connect', { ok: true, up: true });
    await s.refreshWith({ up: true });
    assert.deepEqual(await s.names(), ['qy_state']);
  });

  it('drops a state reply that was asked for before a connect began', async () => {
    await s.load();
    await s.defer('qy_state');
    await s.page.clock.fastForward(5000);
    await s.defer('qy_connect');
    await s.click('#bead');
    // The tunnel was still down when the state was read; the page is connecting now.
    await s.answer('qy_state', STATE_OFF);
    assert.equal(await s.bead(), 'connecting');
    assert.equal(await s.said(), SAY.connecting);
    await s.answer('qy_connect', { ok: true, up: true });
    assert.equal(await s.bead(), 'on');
  });
});

describe('walk away', () => {
  it("asks in the page's own dialog titled Quillory: declined does nothing; confirmed deletes and says goodbye", async () => {
    await s.load({ replies: { qy_state: { ...STATE_OFF, up: true, signedIn: true } } });
    await s.click('#walk');
    assert.deepEqual(await s.asked(), { title: 'Quillory', text: WALK, focus: 'walkNo' });
    assert.equal(await s.page.getByRole('dialog', { name: 'Quillory' }).count(), 1);
    await s.answerWalk(false);
    assert.equal(await s.asked(), null);
    assert.equal(await focused(), 'bead', 'the focus goes back to the bead');
    assert.equal((await s.calls('qy_walk_away')).length, 0);
    assert.equal(await s.bead(), 'on');

    await s.defer('qy_walk_away');
    await s.clearCalls();
    await s.click('#walk');
    await s.answerWalk(true);
    assert.equal(await focused(), 'bead');
    assert.equal(await s.bead(), 'connecting');
    assert.equal(await s.said(), 'Walking away.');
    await s.click('#bead');
    await s.page.clock.fastForward(5000);
    assert.deepEqual(await s.names(), ['qy_walk_away'], 'busy: no toggle, no refresh');
    await s.answer('qy_walk_away', { ok: true });
    assert.equal(await s.bead(), 'off');
    assert.equal(await s.said(), GONE);
    assert.equal(await s.text('signinOpen'), 'Sign In');
    assert.deepEqual(await s.names(), ['qy_walk_away', 'qy_exits']);
    assert.deepEqual(s.dialogs, [], 'no script dialog of the browser engine');
  });

  // The buttons are Cancel, which has the focus when the question opens (Enter alone never
  // walks away), then Walk Away.
  const keys = [
    { keys: ['Enter'], walks: false },
    { keys: ['Space'], walks: false },
    { keys: ['Escape'], walks: false },
    { keys: ['Tab', 'Enter'], walks: true },
    { keys: ['Tab', 'Space'], walks: true },
    { keys: ['Shift+Tab', 'Enter'], walks: true },
    { keys: ['Tab', 'Tab', 'Enter'], walks: false },
  ];
  it('is answered with the keyboard alone, the focus kept in the question', async (t) => {
    await s.load();
    for (const c of keys) {
      await t.test(c.keys.join(' '), async () => {
        await s.clearCalls();
        await s.page.focus('#walk');
        await s.page.keyboard.press('Enter');
        assert.equal((await s.asked()).focus, 'walkNo');
        for (const k of c.keys) {
          await s.page.keyboard.press(k);
          const asked = await s.asked();
          if (asked) assert.match(asked.focus, /^walk(Yes|No)$/, `${k} took the focus out of the question`);
        }
        await s.answered();
        assert.equal((await s.calls('qy_walk_away')).length, c.walks ? 1 : 0);
      });
    }
  });

  it('keeps the focus in the question however far Tab goes', async () => {
    await s.load();
    await s.click('#walk');
    const seen = new Set();
    for (let i = 0; i < 6; i++) {
      await s.page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      await s.page.keyboard.press('Tab');
      seen.add(await focused());
    }
    assert.deepEqual([...seen].filter((id) => !/^walk(Yes|No)$/.test(id)), []);
    await s.answerWalk(false);
  });

  it('a failure says that not everything was deleted, with its text, over the tunnel as it now is', async (t) => {
    const cases = [
      { name: 'a failure reply, tunnel down', reply: { value: { error: 'could not delete bead', ok: false } }, up: false,
        bead: 'off', line: 'Not everything was deleted: could not delete bead' },
      { name: 'a call that fails, tunnel still up', reply: { reject: 'the call went nowhere' }, up: true,
        bead: 'on', line: 'Not everything was deleted: the call went nowhere' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await s.load({ replies: { qy_state: { ...STATE_OFF, up: true, signedIn: true } } });
        await s.page.evaluate((how) => { window.__qy.replies.qy_walk_away = how; }, c.reply);
        await s.set('qy_state', { ...STATE_OFF, up: c.up, signedIn: true });
        await s.click('#walk');
        await s.answerWalk(true);
        assert.equal(await s.bead(), c.bead);
        assert.equal(await s.said(), c.line);
        assert.equal(await s.text('signinOpen'), 'Signed In');
        assert.equal((await s.calls('qy_exits')).length, 1, 'the exits are not loaded again');
        // A refresh that finds the same state leaves the line; the bead is not busy.
        await s.page.clock.fastForward(5000);
        assert.equal(await s.said(), c.line);
        await s.click('#bead');
        assert.equal((await s.calls(c.up ? 'qy_disconnect' : 'qy_connect')).length, 1);
      });
    }
  });
});

describe('press and hold', () => {
  async function pressOn() {
    await s.load({ replies: { qy_state: { ...STATE_OFF, up: true } } });
    const at = await beadCentre();
    await s.page.mouse.move(at.x, at.y);
    await s.page.mouse.down();
    return at;
  }

  it('shows the ring after 8%, walks away at 2 s, and the click that ends it does not toggle', async () => {
    await pressOn();
    await s.page.clock.runFor(100);
    assert.equal(await ringOpacity(), '0');
    await s.page.clock.runFor(60);
    assert.ok(await ringP() <= 0.08 + 1e-9);
    assert.equal(await ringOpacity(), '0', 'still invisible at 160 ms');
    await s.page.clock.runFor(40);
    assert.equal(await ringOpacity(), '1');
    assert.ok(Math.abs(await ringP() - 0.1) < 0.02, String(await ringP()));
    await s.page.clock.runFor(1000);
    assert.ok(Math.abs(await ringP() - 0.6) < 0.02);
    assert.equal((await s.calls('qy_walk_away')).length, 0);
    await s.page.clock.runFor(820);
    assert.equal((await s.asked()).text, WALK);
    assert.equal(await ringOpacity(), '0');
    assert.equal((await s.calls('qy_walk_away')).length, 0, 'nothing before the answer');
    await s.answerWalk(true);
    assert.equal((await s.calls('qy_walk_away')).length, 1);
    assert.equal(await s.said(), GONE);
    await s.page.mouse.up();
    assert.equal((await s.calls('qy_connect')).length, 0);
    assert.equal((await s.calls('qy_disconnect')).length, 0);
    assert.equal(await s.bead(), 'off');
    // The click after that is an ordinary one again.
    await s.click('#bead');
    assert.equal((await s.calls('qy_connect')).length, 1);
  });

  it('declined at the end: nothing is deleted and the ending click does not toggle', async () => {
    await pressOn();
    await s.page.clock.runFor(2100);
    await s.answerWalk(false);
    await s.page.mouse.up();
    assert.deepEqual((await s.names()).filter((n) => n !== 'qy_state'), ['qy_companion_state', 'qy_exits']);
    assert.equal(await s.bead(), 'on');
    assert.equal(await focused(), 'bead');
  });

  it('a release that never reaches the bead does not swallow the next click', async () => {
    // The question takes the pointer, so the hold may end without a click.
    const at = await pressOn();
    await s.page.clock.runFor(2100);
    await s.answerWalk(true);
    assert.equal((await s.calls('qy_walk_away')).length, 1);
    // The walk away's reply is handled in a task of its own; until then the bead is busy.
    for (let i = 0; i < 200 && (await s.said()) === 'Walking away.'; i++) await new Promise((r) => setTimeout(r, 10));
    await s.page.mouse.move(at.x, 20);
    await s.page.mouse.up();
    await s.click('#bead');
    assert.equal((await s.calls('qy_connect')).length, 1);
  });

  it('released before 2 s is an ordinary click', async () => {
    await pressOn();
    await s.page.clock.runFor(1500);
    assert.equal(await ringOpacity(), '1');
    await s.page.mouse.up();
    assert.equal(await ringOpacity(), '0');
    assert.equal((await s.calls('qy_disconnect')).length, 1);
    await s.page.clock.runFor(1000);
    assert.equal(await s.asked(), null);
    assert.equal((await s.calls('qy_walk_away')).length, 0);
  });

  it('leaving the bead stops the timing', async () => {
    await pressOn();
    await s.page.clock.runFor(1000);
    await s.page.mouse.move(10, 10);
    assert.equal(await ringOpacity(), '0');
    await s.page.clock.runFor(2000);
    assert.equal(await s.asked(), null);
    await s.page.mouse.up();
    assert.deepEqual((await s.names()).filter((n) => n !== 'qy_state'), ['qy_companion_state', 'qy_exits']);
  });

  it('a press while not on, or while busy, starts nothing', async () => {
    for (const first of [{}, { missing: 'Later.' }]) {
      await s.load({ replies: { qy_state: { ...STATE_OFF, ...first } } });
      await s.defer('qy_connect');
      const at = await beadCentre();
      await s.page.mouse.move(at.x, at.y);
      await s.page.mouse.down();
      await s.page.clock.runFor(2100);
      assert.equal(await ringOpacity(), '0');
      await s.page.mouse.up();
      assert.equal(await s.asked(), null);
      // That press was a click: it connects, and the page is now busy.
      assert.equal(await s.bead(), 'connecting');
      await s.page.mouse.down();
      await s.page.clock.runFor(2100);
      await s.page.mouse.up();
      assert.equal(await ringOpacity(), '0');
      assert.equal(await s.asked(), null);
      assert.equal((await s.calls('qy_connect')).length, 1);
      assert.equal((await s.calls('qy_walk_away')).length, 0);
    }
  });

  it('only the main button holds: not the right or middle one; a pen does', async () => {
    await s.load({ replies: { qy_state: { ...STATE_OFF, up: true } } });
    const at = await beadCentre();
    await s.page.mouse.move(at.x, at.y);
    for (const button of ['right', 'middle']) {
      await s.page.mouse.down({ button });
      await s.page.clock.runFor(2100);
      assert.equal(await ringOpacity(), '0', button);
      assert.equal(await s.asked(), null, button);
      await s.page.mouse.up({ button });
    }
    assert.deepEqual((await s.names()).filter((n) => n !== 'qy_state'), ['qy_companion_state', 'qy_exits'],
      'no walk away, and no toggle either');
    // The pen's own pointer type, through the browser's input.
    await s.load({ replies: { qy_state: { ...STATE_OFF, up: true } } });
    const { x, y } = await beadCentre();
    const cdp = await s.context.newCDPSession(s.page);
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, pointerType: 'pen' });
    await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount: 1, pointerType: 'pen' });
    await s.page.clock.runFor(2100);
    assert.equal((await s.asked()).text, WALK);
    await s.answerWalk(false);
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', buttons: 0, clickCount: 1, pointerType: 'pen' });
    await cdp.detach();
  });
});
