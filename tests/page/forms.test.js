// Sign-in, the exits, strict blocking, the leak check, the missing-piece link and home.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, session, SITE, PAGE_URL, STATE_OFF } = require('./harness');

let browser;
let s;
before(async () => {
  browser = await launch();
  s = await session(browser);
});
after(async () => { await browser?.close(); });

const KEY = '0123456789abcdef'.repeat(4);
const SIGNED_IN = 'Signed in. Your key is kept on this computer, and the tunnel now runs to the date your plan is paid to.';
const NOT_A_KEY = 'That was not a key. Nothing changed.';

const signIn = (text) => s.enter('#signinKey', text);

describe('sign-in', () => {
  it('the Sign In button opens the form with the focus in the field, and closes it', async () => {
    await s.load();
    assert.equal(await s.page.isVisible('#signin'), false);
    await s.click('#signinOpen');
    assert.equal(await s.page.isVisible('#signin'), true);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'signinKey');
    assert.equal(await s.page.getAttribute('#signinKey', 'aria-label'),
      'The key to your file, or the sign-in link from ' + new URL(SITE).hostname);
    await s.click('#signinOpen');
    assert.equal(await s.page.isVisible('#signin'), false);
  });

  it('sends only the key of a sign-in link, else the whole trimmed text', async (t) => {
    await s.load();
    await s.click('#signinOpen');
    const cases = [
      { typed: `https://quillory.example/in?k=${KEY}`, sent: KEY },
      { typed: `  https://quillory.example/in?from=mail&k=${KEY}&x=1  `, sent: KEY },
      { typed: `quillory.example/in?k=${KEY}#top`, sent: KEY },
      { typed: `https://quillory.example/in?k=${KEY.toUpperCase()}`, sent: `https://quillory.example/in?k=${KEY.toUpperCase()}` },
      { typed: `https://quillory.example/in?k=${KEY}0`, sent: `https://quillory.example/in?k=${KEY}0` },
      { typed: `https://quillory.example/in?k=${KEY.slice(1)}`, sent: `https://quillory.example/in?k=${KEY.slice(1)}` },
      { typed: `https://quillory.example/in/k=${KEY}`, sent: `https://quillory.example/in/k=${KEY}` },
      { typed: `  ${KEY}\t`, sent: KEY },
      { typed: '  my key  ', sent: 'my key' },
    ];
    for (const c of cases) {
      await t.test(JSON.stringify(c.typed), async () => {
        await s.clearCalls();
        await s.set('qy_sign_in', false);
        await signIn(c.typed);
        assert.deepEqual(await s.calls(), [{ name: 'qy_sign_in', args: [c.sent] }]);
        assert.equal(await s.page.inputValue('#signinKey'), '');
        assert.equal(await s.said(), NOT_A_KEY);
        assert.equal(await s.page.isVisible('#signin'), true);
      });
    }
  });

  it('a true reply closes the form and says signed in', async () => {
    await s.load();
    await s.click('#signinOpen');
    await signIn(KEY);
    assert.equal(await s.page.isVisible('#signin'), false);
    assert.equal(await s.text('signinOpen'), 'Signed In');
    assert.equal(await s.said(), SIGNED_IN);
    assert.equal(s.page.url().startsWith(PAGE_URL), true, 'the form is never sent anywhere');
    assert.deepEqual(s.requests, []);
  });

  it('a failure is said with its text; the form stays open, the key not left in the field', async (t) => {
    await s.load();
    await s.click('#signinOpen');
    for (const [name, how] of [
      ['a failure reply', { value: { error: 'could not write bead', ok: false } }],
      ['a call that fails', { reject: 'could not write bead' }],
    ]) {
      await t.test(name, async () => {
        await s.page.evaluate((h) => { window.__qy.replies.qy_sign_in = h; }, how);
        await signIn(KEY);
        assert.equal(await s.said(), 'The sign-in could not be done: could not write bead');
        assert.equal(await s.page.isVisible('#signin'), true);
        assert.equal(await s.page.inputValue('#signinKey'), '');
        assert.equal(await s.text('signinOpen'), 'Sign In');
      });
    }
  });
});

describe('exits', () => {
  const options = () => s.page.evaluate(() => Array.from(document.getElementById('country').options)
    .map((o) => [o.value, o.text, o.selected]));

  it('lists the exits in order, marks the down ones and selects the chosen one', async () => {
    await s.load({
      replies: {
        qy_exits: {
          chosen: 'ch-1', ok: true,
          exits: [{ id: 'se-1', name: 'Sweden', up: true }, { id: 'ch-1', name: 'Switzerland', up: false },
            { id: 'is-1', name: 'Iceland', up: true }],
        },
      },
    });
    assert.equal(await s.page.isVisible('#country'), true);
    assert.deepEqual(await options(), [
      ['se-1', 'Sweden', false], ['ch-1', 'Switzerland (down just now)', true], ['is-1', 'Iceland', false]]);
  });

  it('selects the first exit when none was chosen, or the chosen one is not offered', async () => {
    await s.load();
    assert.deepEqual(await options(), [['se-1', 'Sweden', true], ['ch-1', 'Switzerland', false]]);
    await s.load({ replies: { qy_exits: { chosen: 'is-1', ok: true, exits: [{ id: 'se-1', name: 'Sweden', up: true },
      { id: 'ch-1', name: 'Switzerland', up: true }] } } });
    assert.deepEqual(await options(), [['se-1', 'Sweden', true], ['ch-1', 'Switzerland', false]]);
    assert.equal(await s.page.inputValue('#country'), 'se-1');
  });

  for (const [name, reply] of [
    ['an empty list', { chosen: '', exits: [], ok: true }],
    ['a failure', { error: 'our server could not be reached', ok: false }],
  ]) {
    it(`hides the chooser on ${name}`, async () => {
      await s.load({ replies: { qy_exits: reply } });
      assert.equal(await s.page.isVisible('#country'), false);
      assert.deepEqual(await options(), []);
    });
  }

  it('loads again after a walk-away, showing a chooser that was hidden', async () => {
    await s.load({ replies: { qy_exits: { chosen: '', exits: [], ok: true } } });
    await s.set('qy_exits', { chosen: '', exits: [{ id: 'se-1', name: 'Sweden', up: true }], ok: true });
    await s.click('#walk');
    await s.answerWalk(true);
    assert.equal(await s.page.isVisible('#country'), true);
    assert.deepEqual(await options(), [['se-1', 'Sweden', true]]);
  });

  it('choosing says where the tunnel now comes out', async () => {
    await s.load();
    await s.page.selectOption('#country', 'ch-1');
    assert.deepEqual(await s.calls('qy_choose'), [{ name: 'qy_choose', args: ['ch-1'] }]);
    assert.equal(await s.said(), 'The tunnel now comes out in Switzerland.');
    await s.refreshWith({ up: true });
    await s.page.selectOption('#country', 'se-1');
    assert.equal(await s.said(), 'The tunnel now comes out in Sweden when you next connect.');
  });

  it('a choice that fails is said, and the chooser goes back to the kept exit', async (t) => {
    await s.load();
    for (const [name, how, text] of [
      ['a failure reply', { value: { error: 'could not write bead', ok: false } }, 'could not write bead'],
      ['a call that fails', { reject: 'the call went nowhere' }, 'the call went nowhere'],
    ]) {
      await t.test(name, async () => {
        await s.page.evaluate((h) => { window.__qy.replies.qy_choose = h; }, how);
        await s.page.selectOption('#country', 'ch-1');
        assert.equal(await s.said(), 'The country could not be changed: ' + text);
        assert.equal(await s.page.inputValue('#country'), 'se-1');
      });
    }
    await s.set('qy_choose', { ok: true });
    await s.page.selectOption('#country', 'ch-1');
    await s.set('qy_choose', { error: 'no', ok: false });
    await s.page.selectOption('#country', 'se-1');
    assert.equal(await s.page.inputValue('#country'), 'ch-1', 'back to the last one kept');
  });
});

describe('strict blocking', () => {
  it('passes the box value and says what changed', async () => {
    await s.load();
    await s.click('#strict');
    assert.deepEqual(await s.calls('qy_strict'), [{ name: 'qy_strict', args: [true] }]);
    assert.equal(await s.said(), "Strict blocking is on: makers' and apps' own reporting home is refused too.");
    await s.click('#strict');
    assert.deepEqual((await s.calls('qy_strict')).map((c) => c.args), [[true], [false]]);
    assert.equal(await s.said(), 'Strict blocking is off.');
    await s.refreshWith({ up: true });
    await s.click('#strict');
    assert.equal(await s.said(),
      "Strict blocking is on: makers' and apps' own reporting home is refused too. It takes effect when you next connect.");
    await s.click('#strict');
    assert.equal(await s.said(), 'Strict blocking is off. It takes effect when you next connect.');
  });

  it('a change that fails is said, and the box shows what is kept', async () => {
    await s.load();
    await s.set('qy_strict', { error: 'could not write bead', ok: false });
    await s.click('#strict');
    assert.equal(await s.said(), 'Strict blocking could not be changed: could not write bead');
    assert.equal(await s.page.isChecked('#strict'), false);
    await s.rejectWith('qy_strict', 'the call went nowhere');
    await s.click('#strict');
    assert.equal(await s.said(), 'Strict blocking could not be changed: the call went nowhere');
    assert.equal(await s.page.isChecked('#strict'), false);
  });
});

describe('leak check', () => {
  const cases = [
    { reply: { address: '198.51.100.4', ok: true, tunnel: true },
      line: 'No leak: the internet sees you at 198.51.100.4, which is our tunnel, and every name you look up goes through it.' },
    { reply: { address: '192.0.2.55', ok: true, tunnel: false },
      line: 'Not protected: the internet sees your own address, 192.0.2.55. Turn the tunnel on.' },
    { reply: { error: 'our server could not be reached', ok: false },
      line: 'The check could not run: our server could not be reached' },
  ];
  it('says "Checking." and then one of three outcomes', async (t) => {
    await s.load();
    for (const c of cases) {
      await t.test(c.line, async () => {
        await s.defer('qy_check');
        await s.click('#check');
        assert.equal(await s.said(), 'Checking.');
        await s.answer('qy_check', c.reply);
        assert.equal(await s.said(), c.line);
      });
    }
  });
});

describe('missing piece', () => {
  const MISSING = 'WireGuard is not installed. Install it, then open Quillory again.';

  it('shows the sentence and a link that opens the full address through qy_open', async (t) => {
    const links = [
      ['https://www.wireguard.com/install/', 'wireguard.com/install'],
      ['https://packages.debian.org/wireguard-tools', 'packages.debian.org/wireguard-tools'],
      ['https://quillory.example/download/', 'quillory.example/download'],
      ['https://www.example.org/', 'example.org'],
    ];
    await s.load();
    for (const [link, shown] of links) {
      await t.test(link, async () => {
        await s.refreshWith({ missing: MISSING, missingLink: link });
        await s.clearCalls();
        assert.equal(await s.bead(), 'unavailable');
        assert.equal(await s.said(), MISSING);
        assert.equal(await s.text('note'), shown);
        assert.equal(await s.page.getAttribute('#note a', 'href'), '#');
        await s.click('#note a');
        assert.deepEqual(await s.calls('qy_open'), [{ name: 'qy_open', args: [link] }]);
        assert.equal(s.page.url().includes('#'), false, 'the link is not followed');
      });
    }
  });

  it('without a link leaves the note alone; a later refresh replaces the link', async () => {
    await s.load({ replies: { qy_state: { ...STATE_OFF, blocksOutside: true } } });
    await s.refreshWith({ missing: MISSING });
    assert.equal(await s.said(), MISSING);
    assert.equal(await s.text('note'), 'While the tunnel is on, nothing leaves this computer outside it.');
    await s.refreshWith({ missing: MISSING, missingLink: 'https://www.wireguard.com/install/' });
    assert.equal(await s.text('note'), 'wireguard.com/install');
    await s.refreshWith({});
    assert.equal(await s.page.locator('#note a').count(), 0);
    assert.equal(await s.bead(), 'off');
  });

  it('a refresh that finds the same state rewrites nothing: the link keeps the focus', async (t) => {
    for (const [name, reply] of [
      ['something missing, with a link', { missing: MISSING, missingLink: 'https://www.wireguard.com/install/' }],
      ['nothing missing', { up: true, blocksOutside: true, signedIn: true }],
    ]) {
      await t.test(name, async () => {
        await s.load();
        await s.refreshWith(reply);
        const link = reply.missingLink ? '#note a' : '#check';
        // Tab to it, as a keyboard user does.
        await s.page.focus('#home');
        for (let i = 0; i < 20 && !(await s.page.evaluate((sel) => document.activeElement === document.querySelector(sel), link)); i++) {
          await s.page.keyboard.press('Tab');
        }
        await s.page.evaluate(() => {
          window.__changes = [];
          const seen = new MutationObserver((list) => window.__changes.push(...list.map((m) => m.type + ' ' + m.target.id)));
          for (const id of ['said', 'note', 'signinOpen']) {
            seen.observe(document.getElementById(id), { subtree: true, childList: true, characterData: true, attributes: true });
          }
        });
        for (let i = 0; i < 3; i++) await s.refreshWith(reply);
        assert.equal((await s.calls('qy_state')).length, 5);
        assert.deepEqual(await s.page.evaluate(() => window.__changes), []);
        assert.equal(await s.page.evaluate((sel) => document.activeElement === document.querySelector(sel), link), true);
        // A real change is still shown.
        await s.refreshWith({ ...reply, missing: reply.missing ? 'Something else.' : '', up: false });
        assert.notDeepEqual(await s.page.evaluate(() => window.__changes), []);
      });
    }
  });

  it('a connect refused for the missing piece shows its sentence', async () => {
    await s.load();
    await s.set('qy_connect', { error: MISSING, ok: false });
    await s.click('#bead');
    assert.equal(await s.said(), 'The tunnel could not connect: ' + MISSING);
  });
});

describe('home', () => {
  it('opens the site through qy_open', async () => {
    await s.load();
    await s.click('#home');
    assert.deepEqual(await s.calls('qy_open'), [{ name: 'qy_open', args: [SITE] }]);
  });
});
