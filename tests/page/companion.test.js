// The companion sheet: counts, opening, what a typed line leads to, forgetting,
// reminders from the native side, and speaking with local voices only.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, session, ABOUT, SAY } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const LOCAL_EN = { name: 'English (local)', lang: 'en-GB', localService: true };
const reply = (r) => ({ ask: '', notes: 0, ok: true, protect: false, quiet: false, reminders: 0, say: '', ...r });

const type = (text) => s.enter('#companionIn', text);
async function openSheet() {
  await s.click('#companionOpen');
  assert.equal(await s.page.isVisible('#companion'), true);
}

describe('counts', () => {
  const cases = [
    [{ notes: 0, ok: true, reminders: 0 }, ABOUT],
    [{ notes: 2, ok: true, reminders: 0 }, ABOUT + ' Notes kept: 2. Reminders waiting: 0.'],
    [{ notes: 0, ok: true, reminders: 3 }, ABOUT + ' Notes kept: 0. Reminders waiting: 3.'],
    [{ error: 'could not read companion', ok: false }, ABOUT],
  ];
  for (const [state, about] of cases) {
    it(`at start, from ${JSON.stringify(state)}`, async () => {
      await s.load({ replies: { qy_companion_state: state } });
      assert.equal(await s.text('companionAbout'), about);
    });
  }
});

describe('opening', () => {
  it('toggles the sheet, its expanded state and the focus, and hushes on closing', async () => {
    await s.load({ voices: [LOCAL_EN] });
    assert.equal(await s.page.isVisible('#companion'), false);
    assert.equal(await s.page.getAttribute('#companionOpen', 'aria-expanded'), 'false');
    await openSheet();
    assert.equal(await s.page.getAttribute('#companionOpen', 'aria-expanded'), 'true');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'companionIn');
    const before = (await s.speech()).cancels;
    await s.click('#companionOpen');
    assert.equal(await s.page.isVisible('#companion'), false);
    assert.equal(await s.page.getAttribute('#companionOpen', 'aria-expanded'), 'false');
    assert.equal((await s.speech()).cancels, before + 1);
  });
});

describe('a typed line', () => {
  it('an empty or blank line does nothing', async () => {
    await s.load();
    await openSheet();
    await s.clearCalls();
    await type('   ');
    assert.deepEqual(await s.calls(), []);
    assert.equal(await s.text('companionSaid'), '');
  });

  it('is trimmed, shows an ellipsis while waiting, then the reply, spoken', async () => {
    await s.load({ voices: [LOCAL_EN] });
    await openSheet();
    await s.defer('qy_companion');
    await type('  remind me at 5 to call Ada  ');
    assert.deepEqual(await s.calls('qy_companion'), [{ name: 'qy_companion', args: ['remind me at 5 to call Ada'] }]);
    assert.equal(await s.page.inputValue('#companionIn'), '');
    assert.equal(await s.text('companionSaid'), '\u2026');
    await s.answer('qy_companion', reply({ say: 'I will remind you at 17:00.', reminders: 1 }));
    assert.equal(await s.text('companionSaid'), 'I will remind you at 17:00.');
    assert.equal(await s.text('companionAbout'), ABOUT + ' Notes kept: 0. Reminders waiting: 1.');
    assert.deepEqual((await s.speech()).spoken.map((x) => x.text), ['I will remind you at 17:00.']);
  });

  it('a failure says it could not be done and leaves the counts', async () => {
    await s.load({ replies: { qy_companion_state: { notes: 1, ok: true, reminders: 0 } } });
    await openSheet();
    await s.set('qy_companion', { error: 'could not write companion', ok: false });
    await type('note milk');
    assert.equal(await s.text('companionSaid'), 'That could not be done: could not write companion');
    assert.equal(await s.text('companionAbout'), ABOUT + ' Notes kept: 1. Reminders waiting: 0.');
  });

  it('quiet empties what it said and updates the counts', async () => {
    await s.load({ voices: [LOCAL_EN] });
    await openSheet();
    await s.set('qy_companion', reply({ say: 'Noted.', notes: 4 }));
    await type('note bread');
    await s.set('qy_companion', reply({ quiet: true, say: 'ignored', notes: 4, reminders: 2 }));
    await type('shh');
    assert.equal(await s.text('companionSaid'), '');
    assert.equal(await s.text('companionAbout'), ABOUT + ' Notes kept: 4. Reminders waiting: 2.');
    assert.deepEqual((await s.speech()).spoken.map((x) => x.text), ['Noted.']);
  });

  it('a question goes to qy_ask and its answer is told', async () => {
    await s.load({ voices: [LOCAL_EN] });
    await openSheet();
    await s.set('qy_companion', reply({ ask: 'What is the capital of France?', say: 'not this' }));
    await s.defer('qy_ask');
    await type('what is the capital of france');
    assert.deepEqual(await s.calls('qy_ask'), [{ name: 'qy_ask', args: ['What is the capital of France?'] }]);
    assert.equal(await s.text('companionSaid'), '\u2026');
    await s.answer('qy_ask', { ok: true, say: 'Paris.' });
    assert.equal(await s.text('companionSaid'), 'Paris.');
    assert.deepEqual((await s.speech()).spoken.map((x) => x.text), ['Paris.']);
  });

  it('a question that cannot be answered says so', async () => {
    await s.load();
    await openSheet();
    await s.set('qy_companion', reply({ ask: 'Why?' }));
    for (const how of [{ value: { ok: false } }, { reject: 'the call went nowhere' }]) {
      await s.page.evaluate((h) => { window.__qy.replies.qy_ask = h; }, how);
      await type('why');
      assert.equal(await s.text('companionSaid'), "I can't reach Corvane just now.");
      await s.set('qy_companion', reply({ ask: 'Why?' }));
    }
  });

  it('asking for protection connects exactly as a click, and only when not on', async () => {
    await s.load();
    await openSheet();
    await s.set('qy_companion', reply({ protect: true, say: 'Turning the tunnel on.' }));
    await s.defer('qy_connect');
    await type('protect me');
    assert.equal(await s.text('companionSaid'), 'Turning the tunnel on.');
    assert.equal(await s.bead(), 'connecting');
    assert.equal(await s.said(), SAY.connecting);
    // Busy: a second request does not connect again.
    await type('protect me');
    assert.equal((await s.calls('qy_connect')).length, 1);
    await s.answer('qy_connect', { ok: true, up: true });
    assert.equal(await s.bead(), 'on');
    await type('protect me');
    assert.equal((await s.calls('qy_connect')).length, 1);
    assert.equal((await s.calls('qy_disconnect')).length, 0);
  });

  it('asking for protection from unavailable connects too', async () => {
    await s.load({ replies: { qy_state: { blocksOutside: false, builtIn: false, missing: 'Not yet.', missingLink: '',
      signedIn: false, strict: false, up: false } } });
    await openSheet();
    await s.set('qy_companion', reply({ protect: true, say: 'Turning the tunnel on.' }));
    await type('protect me');
    assert.equal((await s.calls('qy_connect')).length, 1);
  });
});

describe('forgetting', () => {
  it('says "Deleted." and shows the description without counts', async () => {
    await s.load({ voices: [LOCAL_EN], replies: { qy_companion_state: { notes: 3, ok: true, reminders: 1 } } });
    await openSheet();
    const before = (await s.speech()).cancels;
    await s.click('#companionForget');
    assert.deepEqual(await s.calls('qy_companion_forget'), [{ name: 'qy_companion_forget', args: [] }]);
    assert.equal(await s.text('companionSaid'), 'Deleted.');
    assert.equal(await s.text('companionAbout'), ABOUT);
    assert.equal((await s.speech()).cancels, before + 1);
    assert.equal(await s.page.isVisible('#companion'), true, 'the button does not submit the form');
    assert.deepEqual(await s.calls('qy_companion'), []);
  });

  it('a failure is said with its text and leaves the counts', async () => {
    await s.load({ replies: { qy_companion_state: { notes: 3, ok: true, reminders: 1 } } });
    await openSheet();
    await s.set('qy_companion_forget', { error: 'could not write companion', ok: false });
    await s.click('#companionForget');
    assert.equal(await s.text('companionSaid'), 'That could not be done: could not write companion');
    assert.equal(await s.text('companionAbout'), ABOUT + ' Notes kept: 3. Reminders waiting: 1.');
    await s.rejectWith('qy_companion_forget', 'the call went nowhere');
    await s.click('#companionForget');
    assert.equal(await s.text('companionSaid'), 'That could not be done: the call went nowhere');
  });
});

describe('qyDue', () => {
  it('opens the sheet, tells the lines joined by a space, and settles at the next touch', async () => {
    await s.load({ voices: [LOCAL_EN] });
    await s.clearCalls();
    await s.set('qy_companion_state', { notes: 0, ok: true, reminders: 1 });
    await s.page.evaluate(() => window.qyDue(['Call Ada.', 'Water the plants.']));
    assert.equal(await s.page.isVisible('#companion'), true);
    assert.equal(await s.page.getAttribute('#companionOpen', 'aria-expanded'), 'true');
    assert.equal(await s.text('companionSaid'), 'Call Ada. Water the plants.');
    assert.deepEqual((await s.speech()).spoken.map((x) => x.text), ['Call Ada. Water the plants.']);
    assert.deepEqual(await s.names(), ['qy_companion_state']);
    assert.equal(await s.text('companionAbout'), ABOUT + ' Notes kept: 0. Reminders waiting: 1.');

    await s.page.keyboard.press('Shift');
    assert.deepEqual(await s.names(), ['qy_companion_state', 'qy_settle']);
    await s.page.keyboard.press('Shift');
    await s.page.mouse.click(5, 300);
    assert.deepEqual(await s.names(), ['qy_companion_state', 'qy_settle'], 'only the first touch settles');
  });

  it('takes the keyboard focus only when the window already has it', async () => {
    await s.load();
    await s.page.focus('#check');
    // Another window in front: the page really loses the focus (not emulated away).
    const cdp = await s.context.newCDPSession(s.page);
    await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    const other = await s.context.newPage();
    try {
      await other.setContent('<input id="elsewhere" aria-label="Somewhere else">');
      await other.bringToFront();
      await other.focus('#elsewhere');
      await other.keyboard.type('my pass');
      assert.equal(await s.page.evaluate(() => document.hasFocus()), false);
      await s.page.evaluate(() => window.qyDue(['Call Ada.']));
      assert.equal(await s.page.isVisible('#companion'), true);
      assert.equal(await s.text('companionSaid'), 'Call Ada.');
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'check', 'the focus stayed where it was');
      await other.keyboard.type('word');
      assert.equal(await other.inputValue('#elsewhere'), 'my password');
      assert.equal(await s.page.inputValue('#companionIn'), '');

      // Back in this window, a reminder puts the focus in the companion's field.
      await s.click('#companionOpen');
      await s.page.bringToFront();
      assert.equal(await s.page.evaluate(() => document.hasFocus()), true);
      await s.page.evaluate(() => window.qyDue(['Water the plants.']));
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'companionIn');
    } finally {
      await other.close();
      await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: true });
      await cdp.detach();
    }
  });

  it('each call waits on its own; a pointer press settles too', async () => {
    await s.load();
    await s.page.evaluate(() => { window.qyDue(['One.']); window.qyDue(['Two.']); });
    assert.equal(await s.text('companionSaid'), 'Two.');
    assert.equal((await s.calls('qy_settle')).length, 0);
    await s.page.mouse.click(5, 300);
    assert.equal((await s.calls('qy_settle')).length, 2);
  });
});

describe('speaking', () => {
  const NET_EN = { name: 'English (online)', lang: 'en-US', localService: false };
  const LOCAL_DE = { name: 'Deutsch', lang: 'de-DE', localService: true };
  const LOCAL_EN_UPPER = { name: 'English (upper)', lang: 'EN-us', localService: true };
  const cases = [
    { name: 'the first local English voice', voices: [NET_EN, LOCAL_DE, LOCAL_EN, LOCAL_EN_UPPER], voice: LOCAL_EN },
    { name: 'English in any case', voices: [LOCAL_DE, LOCAL_EN_UPPER], voice: LOCAL_EN_UPPER },
    { name: 'else the first local voice', voices: [NET_EN, LOCAL_DE], voice: LOCAL_DE },
    { name: 'never a network voice', voices: [NET_EN], voice: null },
    { name: 'silent with no voice', voices: [], voice: null },
  ];
  it('takes a local voice, English first, at rate 0.95', async (t) => {
    await s.load();
    for (const c of cases) {
      await t.test(c.name, async () => {
        await s.setVoices(c.voices);
        await s.page.evaluate(() => { window.__speech.spoken.length = 0; window.qyDue(['Call Ada.']); });
        assert.equal(await s.text('companionSaid'), 'Call Ada.');
        const { spoken } = await s.speech();
        if (!c.voice) assert.deepEqual(spoken, []);
        else assert.deepEqual(spoken, [{ text: 'Call Ada.', voice: c.voice.name, lang: c.voice.lang, rate: 0.95 }]);
      });
    }
  });

  it('cancels what is being spoken before speaking again', async () => {
    await s.load({ voices: [LOCAL_EN] });
    await s.page.evaluate(() => window.qyDue(['One.']));
    const first = (await s.speech()).cancels;
    await s.page.evaluate(() => window.qyDue(['Two.']));
    assert.equal((await s.speech()).cancels, first + 1);
  });

  it('nothing is spoken with "Speak replies" cleared', async () => {
    await s.load({ voices: [LOCAL_EN] });
    await openSheet();
    assert.equal(await s.page.isChecked('#companionVoice'), true);
    await s.click('#companionVoice');
    const before = await s.speech();
    await type('note milk');
    assert.equal(await s.text('companionSaid'), 'Noted.');
    const after = await s.speech();
    assert.deepEqual(after.spoken, []);
    // Hushing before the call is all: speaking itself does nothing, not even cancel.
    assert.equal(after.cancels, before.cancels + 1);
  });

  it('without speech synthesis the words are still shown', async () => {
    await s.load({ voices: null });
    await openSheet();
    await type('note milk');
    assert.equal(await s.text('companionSaid'), 'Noted.');
    await s.click('#companionOpen');
    await s.page.evaluate(() => window.qyDue(['Call Ada.']));
    assert.equal(await s.text('companionSaid'), 'Call Ada.');
  });
});
