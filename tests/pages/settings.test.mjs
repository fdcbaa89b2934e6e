// The settings page: section switching, events repainting sections and the overview, outside text
// drawn as text, the hotkey picker's capture, the frame, the rail widths and keyboard use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HOSTILE, ok, openPage, records, settingsAnswers } from './harness.mjs';

const active = (p) => p.page.evaluate(() => ({
  shown: [...document.querySelectorAll('[data-page]')].filter((s) => s.hasAttribute('data-active')).map((s) => s.dataset.page),
  visible: [...document.querySelectorAll('[data-page]')].filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.dataset.page),
  current: [...document.querySelectorAll('[aria-current="page"]')].map((b) => b.dataset.nav),
}));
const tileText = (p, name) => p.page.locator(`[data-tile="${name}"]`).innerText();
const captures = async (p) => (await p.calls('capture_hotkeys')).map((c) => c.args.active);

test('the rail and "qvn://navigate" switch sections; an unknown name changes nothing', async () => {
  const p = await openPage('index.html', settingsAnswers());
  await p.settle();
  assert.deepEqual(await active(p), { shown: ['overview'], visible: ['overview'], current: ['overview'] });

  await p.emit('qvn://navigate', 'hotkeys');
  assert.deepEqual(await active(p), { shown: ['hotkeys'], visible: ['hotkeys'], current: ['hotkeys'] });

  for (const wrong of ['Hotkeys', 'nowhere', '', 42, null]) {
    await p.emit('qvn://navigate', wrong);
    assert.deepEqual((await active(p)).shown, ['hotkeys'], String(wrong));
  }

  await p.page.click('[data-nav="updates"]');
  assert.deepEqual(await active(p), { shown: ['updates'], visible: ['updates'], current: ['updates'] });

  // Overview tiles and the keycap plinth lead to their sections.
  await p.page.click('[data-nav="overview"]');
  await p.page.click('[data-tile="offline"]');
  assert.deepEqual((await active(p)).shown, ['offline']);
  await p.page.click('[data-nav="overview"]');
  await p.page.click('[data-plinth]');
  assert.deepEqual((await active(p)).current, ['hotkeys']);
  await p.close();
});

test('the page fills its identity and every section from the commands', async () => {
  const p = await openPage('index.html', settingsAnswers());
  await p.settle();
  const texts = await p.page.evaluate(() => ({
    name: document.querySelector('[data-bind="name"]').textContent,
    version: [...document.querySelectorAll('[data-bind="version"]')].map((n) => n.textContent),
    short: [...document.querySelectorAll('[data-bind="shortName"]')].map((n) => n.textContent),
    switchKeys: document.querySelector('[data-bind-keys="switch-model"]').innerText.replace(/\s+/g, ''),
    modes: [...document.querySelectorAll('[data-modes] [role="radio"]')].map((r) => [r.dataset.mode, r.getAttribute('aria-checked')]),
    providers: [...document.querySelectorAll('[data-providers] [data-provider]')].map((r) => r.dataset.provider),
    radius: getComputedStyle(document.documentElement).getPropertyValue('--r-window').trim(),
  }));
  assert.equal(texts.name, records.app_info.name);
  assert.deepEqual(texts.version, [records.app_info.version, records.app_info.version]);
  assert.ok(texts.short.every((s) => s === records.app_info.shortName));
  assert.equal(texts.switchKeys, 'Ctrl+M');
  assert.deepEqual(texts.modes, records.answer_modes.map((m) => [m.id, m.selected ? 'true' : 'false']));
  assert.deepEqual(texts.providers, ['claude', 'chatgpt', 'gemini', 'ollama']);
  assert.equal(texts.radius, '8px');
  // Every container has something in it.
  const empty = await p.page.evaluate(() => ['data-overview', 'data-hotkeys', 'data-try-quiz', 'data-modes', 'data-providers', 'data-ollama',
    'data-account', 'data-earnings', 'data-startup', 'data-updates', 'data-feedback']
    .filter((hook) => !document.querySelector(`[${hook}]`).children.length));
  assert.deepEqual(empty, []);
  // Earnings asks for a fresh standing when it is opened.
  await p.page.click('[data-nav="earnings"]');
  assert.equal((await p.calls('check_affiliate')).length, 1);
  await p.close();
});

test('the sections name the program by the short name app_info gives, also when it answers last', async () => {
  const info = { ...records.app_info, shortName: 'Quor', cornerRadius: 8 };
  const p = await openPage('index.html', settingsAnswers({ app_info: { ok: info, after: 50 }, updates: ok(records['updates.ready']) }));
  await p.page.waitForFunction(() => document.querySelector('[data-bind="shortName"]').textContent === 'Quor');
  await p.settle();
  const texts = await p.page.evaluate(() => ['data-updates', 'data-startup', 'data-modes'].map((h) => document.querySelector(`[${h}]`).innerText));
  assert.match(texts[0], /installs the next time Quor starts\./);
  assert.match(texts[1], /Start Quor when you log in/);
  assert.match(texts[2], /Quor/);
  assert.ok(texts.every((t) => !t.includes('QVN')), texts.join('\n'));
  await p.close();
});

test('a command that fails shows its reason in its section and on the overview', async () => {
  const p = await openPage('index.html', settingsAnswers({ providers: undefined, updates: { err: 'Command updates not found' } }));
  await p.settle();
  assert.match(await p.page.locator('[data-providers]').innerText(), /could not be loaded: Command providers not found/);
  assert.match(await p.page.locator('[data-updates]').innerText(), /Command updates not found/);
  assert.match(await tileText(p, 'updates'), /Could not load/);
  await p.close();
});

test('each event repaints its section and the overview tile', async () => {
  const p = await openPage('index.html', settingsAnswers({ account: ok(records['account.signed_out']) }));
  await p.settle();
  assert.match(await tileText(p, 'account'), /Signed out/);
  assert.match(await tileText(p, 'earnings'), /Not joined/);
  assert.match(await tileText(p, 'updates'), /Up to date/);
  assert.match(await tileText(p, 'models'), /Claude Opus/);
  assert.match(await tileText(p, 'offline'), /On/);

  // Signed in, the referral standing not read yet: not called "Not joined".
  await p.emit('qvn://account', { ...records.account, affiliate: records['account.signed_out'].affiliate });
  assert.match(await tileText(p, 'earnings'), /Not checked yet/);
  await p.emit('qvn://account', records.account);
  assert.match(await tileText(p, 'account'), /ada@example\.com/);
  assert.match(await tileText(p, 'earnings'), /\$62\.50/);
  assert.match(await p.page.locator('[data-account]').innerText(), /Ada Lovelace/);
  assert.match(await p.page.locator('[data-earnings]').innerText(), /ADA42/);

  await p.emit('qvn://update', records['updates.ready']);
  assert.match(await tileText(p, 'updates'), /Ready to install/);
  assert.match(await tileText(p, 'updates'), new RegExp(`${records['updates.ready'].current} \u2192 ${records['updates.ready'].available}`));
  assert.match(await p.page.locator('[data-updates]').innerText(), /Install and restart/);

  const none = records.providers.map((c) => ({ ...c, selected: false }));
  await p.emit('qvn://providers', none);
  assert.match(await tileText(p, 'models'), /None chosen/);
  assert.equal(await p.page.locator('[data-providers] [aria-checked="true"]').count(), 0);
  assert.match(await p.page.locator('[data-band]').innerText(), /Pick the AI/);

  await p.emit('qvn://ollama', records['ollama.missing']);
  assert.match(await tileText(p, 'offline'), /Off/);
  assert.match(await p.page.locator('[data-ollama]').innerText(), /Install Ollama/);

  await p.emit('qvn://feedback', { ...records.feedback, sent: true });
  assert.match(await tileText(p, 'feedback'), /Sent/);
  assert.match(await p.page.locator('[data-feedback]').innerText(), /on its way/);
  await p.close();
});

test('outside text in every record is drawn as text, never as markup', async () => {
  const p = await openPage('index.html', settingsAnswers({
    app_info: ok({ ...records.app_info, tagline: HOSTILE, cornerRadius: 8 }),
    providers: ok(records['providers.hostile']),
    ollama_panel: ok(records['ollama.hostile']),
    account: ok(records['account.hostile']),
    feedback: ok(records['feedback.hostile']),
    updates: ok(records['updates.hostile']),
    answer_modes: ok(records.answer_modes.map((m) => ({ ...m, label: HOSTILE, blurb: HOSTILE, sample: HOSTILE }))),
    hotkeys: ok(records.hotkeys.map((r) => ({ ...r, label: HOSTILE, hint: HOSTILE, keys: [HOSTILE] }))),
  }));
  await p.settle();
  // Open the model list too, so its rows are drawn.
  await p.page.click('[data-nav="models"]');
  await p.page.click('[data-chip="claude"]');
  for (const hook of ['data-hotkeys', 'data-modes', 'data-providers', 'data-ollama', 'data-account', 'data-earnings', 'data-updates', 'data-feedback', 'data-overview']) {
    const found = await p.page.evaluate((h) => {
      const box = document.querySelector(`[${h}]`);
      return { text: box.textContent.includes('<img src=x onerror='), markup: box.querySelectorAll('img[src="x"], b').length };
    }, hook);
    assert.deepEqual(found, { text: true, markup: 0 }, hook);
  }
  assert.equal(await p.page.locator('[data-bind="tagline"]').textContent(), HOSTILE);
  // The account picture is a remote address: never loaded, the first letter stands in.
  assert.equal(await p.page.locator('[data-account] .avatar img').count(), 0);
  await p.close();
});

test('the hotkey picker turns capture on while recording and off on every way out', async () => {
  const p = await openPage('index.html', settingsAnswers({ set_hotkey: ok(records['hotkeys.rebound']), reset_hotkey: ok(records.hotkeys) }));
  await p.settle();
  await p.page.click('[data-nav="hotkeys"]');
  const pick = '[data-hotkeys] [data-picker="answer"]';
  const capturing = () => p.page.evaluate(() => document.querySelectorAll('[data-capturing]').length);

  // A finished combination: capture off, then the new keys are set.
  await p.page.click(pick);
  assert.equal(await capturing(), 1);
  assert.deepEqual(await captures(p), [true]);
  await p.page.keyboard.down('Control');
  await p.page.keyboard.down('Shift');
  assert.equal(await capturing(), 1, 'modifiers alone keep recording');
  await p.page.keyboard.press('KeyQ');
  await p.page.keyboard.up('Shift');
  await p.page.keyboard.up('Control');
  await p.settle();
  assert.equal(await capturing(), 0);
  assert.deepEqual(await captures(p), [true, false]);
  const set = await p.calls('set_hotkey');
  assert.deepEqual(set.map((c) => c.args), [{ id: 'answer', combo: { ctrl: true, alt: false, shift: true, meta: false, code: 'KeyQ' } }]);
  assert.equal((await p.page.locator('[data-hotkey="answer"] .keys').innerText()).replace(/\s+/g, ''), 'Ctrl+Shift+Q');
  // A rebound key offers its reset.
  assert.equal(await p.page.locator('[data-reset="answer"]').count(), 1);

  // Escape, blur, section change, page hide: each ends the recording with capture off.
  const exits = {
    escape: () => p.page.keyboard.press('Escape'),
    blur: () => p.page.evaluate(() => window.dispatchEvent(new Event('blur'))),
    focusElsewhere: () => p.page.evaluate(() => document.querySelector('[data-nav="modes"]').focus()),
    section: () => p.emit('qvn://navigate', 'account'),
    hide: () => p.page.evaluate(() => window.dispatchEvent(new Event('pagehide'))),
  };
  for (const [name, exit] of Object.entries(exits)) {
    await p.page.click('[data-nav="hotkeys"]');
    const before = (await captures(p)).length;
    await p.page.click(pick);
    await exit();
    await p.settle();
    assert.equal(await capturing(), 0, name);
    assert.deepEqual((await captures(p)).slice(before), [true, false], name);
  }
  assert.equal((await p.calls('set_hotkey')).length, 1, 'no exit set a hotkey');
  await p.close();
});

test('a refused combination is shown beside its binding', async () => {
  const p = await openPage('index.html', settingsAnswers({ set_hotkey: { err: 'Another app is already using that combination.' } }));
  await p.settle();
  await p.page.click('[data-nav="hotkeys"]');
  await p.page.click('[data-hotkeys] [data-picker="switch-model"]');
  await p.page.keyboard.press('Alt+KeyK');
  await p.settle();
  assert.match(await p.page.locator('[data-hotkey="switch-model"]').innerText(), /Another app is already using that combination\./);
  assert.deepEqual(await captures(p), [true, false]);
  await p.close();
});

test('window buttons, maximised frame and corner radius', async () => {
  const p = await openPage('index.html', settingsAnswers({ app_info: ok({ ...records.app_info, cornerRadius: 0 }) }));
  await p.settle();
  const frame = () => p.page.evaluate(() => {
    const w = document.querySelector('.window');
    const max = document.querySelector('[data-window-action="maximize"]');
    return {
      radius: getComputedStyle(w).borderTopLeftRadius,
      grips: getComputedStyle(document.querySelector('.grips')).display !== 'none' ? document.querySelectorAll('.grip').length : 0,
      glyph: getComputedStyle(max.querySelector('.glyph-restore')).display !== 'none' ? 'restore' : 'max',
      opaque: document.documentElement.hasAttribute('data-opaque'),
    };
  });
  assert.deepEqual(await frame(), { radius: '0px', grips: 8, glyph: 'max', opaque: true });
  await p.page.click('[data-window-action="maximize"]');
  await p.settle();
  assert.deepEqual(await frame(), { radius: '0px', grips: 0, glyph: 'restore', opaque: true });
  await p.page.click('[data-window-action="maximize"]');
  await p.settle();
  assert.deepEqual(await frame(), { radius: '0px', grips: 8, glyph: 'max', opaque: true });

  await p.page.click('[data-window-action="minimize"]');
  await p.page.click('[data-window-action="close"]');
  await p.page.dispatchEvent('.grip[data-edge="SouthEast"]', 'mousedown', { button: 0 });
  const ops = (await p.windowCalls()).map((c) => c.op).filter((op) => op !== 'isMaximized');
  assert.deepEqual(ops, ['toggleMaximize', 'toggleMaximize', 'minimize', 'close', 'startResizeDragging']);
  assert.deepEqual((await p.windowCalls()).find((c) => c.op === 'startResizeDragging').args, ['SouthEast']);
  await p.close();

  const round = await openPage('index.html', settingsAnswers());
  await round.settle();
  assert.equal(await round.page.evaluate(() => getComputedStyle(document.querySelector('.window')).borderTopLeftRadius), '8px');
  await round.close();
});

test('the rail is 216px below 1080px, 258px from 1080px and 300px from 1440px', async () => {
  for (const [width, rail, text] of [[1079, 216, '13.5px'], [1080, 258, '14px'], [1440, 300, '14.5px']]) {
    const p = await openPage('index.html', settingsAnswers(), { width, height: 700 });
    await p.settle();
    const got = await p.page.evaluate(() => ({
      rail: document.querySelector('.rail').getBoundingClientRect().width,
      text: getComputedStyle(document.querySelector('.rail-button')).fontSize,
    }));
    assert.deepEqual(got, { rail, text }, `width ${width}`);
    await p.close();
  }
});

test('the overview board: eight tiles in four full rows; an odd last tile spans both columns', async () => {
  const p = await openPage('index.html', settingsAnswers());
  await p.settle();
  const layout = () => p.page.evaluate(() => {
    const tiles = [...document.querySelectorAll('.tile')];
    const rows = new Set(tiles.map((t) => Math.round(t.getBoundingClientRect().top)));
    const last = tiles[tiles.length - 1].getBoundingClientRect().width;
    return { tiles: tiles.length, rows: rows.size, lastWide: last > tiles[0].getBoundingClientRect().width * 1.5 };
  });
  assert.deepEqual(await layout(), { tiles: 8, rows: 4, lastWide: false });
  await p.page.evaluate(() => document.querySelector('.tile').remove());
  assert.deepEqual(await layout(), { tiles: 7, rows: 4, lastWide: true });
  await p.close();
});

test('keyboard: tab reaches the controls, arrows move a radio group, focus is visible', async () => {
  const p = await openPage('index.html', settingsAnswers({ set_answer_mode: { select: records.answer_modes, by: 'id' } }));
  await p.settle();
  await p.page.click('[data-nav="modes"]');
  await p.page.keyboard.press('Tab');
  // Tab from the rail walks into the section: the checked mode is the group's one stop.
  const reached = [];
  for (let i = 0; i < 12; i++) {
    reached.push(await p.page.evaluate(() => document.activeElement.dataset.nav || document.activeElement.dataset.mode || document.activeElement.tagName));
    await p.page.keyboard.press('Tab');
  }
  assert.ok(reached.includes('letter-only'), reached.join(','));
  assert.ok(!reached.includes('choice'), 'a radio group is one tab stop');
  await p.page.focus('[data-mode="letter-only"]');
  await p.page.keyboard.press('ArrowDown');
  await p.settle();
  assert.deepEqual((await p.calls('set_answer_mode')).map((c) => c.args.id), ['choice']);
  assert.equal(await p.page.getAttribute('[data-mode="choice"]', 'aria-checked'), 'true');
  await p.page.keyboard.press('ArrowUp');
  await p.settle();
  assert.equal(await p.page.getAttribute('[data-mode="letter-only"]', 'aria-checked'), 'true');
  const ring = await p.page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [s.outlineStyle, s.outlineWidth];
  });
  assert.deepEqual(ring, ['solid', '2px']);
  await p.close();
});

test('feedback: a face opens the form, a chip can be cleared, the draft rating is taken once', async () => {
  const p = await openPage('index.html', settingsAnswers({ feedback: ok(records['feedback.draft']), take_feedback_draft: ok(4), submit_feedback: ok(null) }));
  await p.settle();
  await p.page.click('[data-nav="feedback"]');
  assert.equal(await p.page.getAttribute('[data-feedback] [data-rating="4"]', 'aria-checked'), 'true');
  assert.equal((await p.calls('take_feedback_draft')).length, 1);
  await p.page.click('[data-category="bug"]');
  await p.page.click('[data-category="bug"]');
  assert.equal(await p.page.getAttribute('[data-category="bug"]', 'aria-pressed'), 'false');
  await p.page.click('[data-category="feature_request"]');
  await p.page.fill('[data-feedback] textarea', 'More keys, please.');
  await p.page.click('[data-send]');
  assert.deepEqual((await p.calls('submit_feedback')).map((c) => c.args), [{ rating: 4, category: 'feature_request', message: 'More keys, please.' }]);
  await p.emit('qvn://feedback', { ...records.feedback, trouble: 'Sign in first, so we know who to reply to.' });
  assert.match(await p.page.locator('[data-feedback] .refusal').innerText(), /Sign in first/);
  // The typed text survived the repaint.
  assert.equal(await p.page.inputValue('[data-feedback] textarea'), 'More keys, please.');
  await p.close();
});

test('feedback: a face picked after the carried-over rating stands through repaints and is the one sent', async () => {
  const p = await openPage('index.html', settingsAnswers({ feedback: ok(records['feedback.draft']), take_feedback_draft: ok(4), submit_feedback: ok(null) }));
  await p.settle();
  await p.page.click('[data-nav="feedback"]');
  const checked = () => p.page.evaluate(() => [...document.querySelectorAll('[data-feedback] [aria-checked="true"]')].map((f) => Number(f.dataset.rating)));
  assert.deepEqual(await checked(), [4]);
  await p.page.click('[data-feedback] [data-rating="1"]');
  await p.page.click('[data-category="bug"]');
  await p.settle();
  assert.deepEqual(await checked(), [1]);
  assert.equal((await p.calls('take_feedback_draft')).length, 1, 'a repaint takes nothing again');
  // The program has no draft any more; an event sent before it was taken still shows it.
  await p.answer('take_feedback_draft', ok(null));
  await p.emit('qvn://feedback', records['feedback.draft']);
  assert.deepEqual(await checked(), [1]);
  await p.page.click('[data-send]');
  assert.deepEqual((await p.calls('submit_feedback')).map((c) => c.args), [{ rating: 1, category: 'bug', message: null }]);
  await p.close();
});

test('a sign-in code being typed survives the progress events', async () => {
  const p = await openPage('index.html', settingsAnswers({ providers: ok(records['providers.working']), send_sign_in_code: ok(true) }));
  await p.settle();
  await p.page.click('[data-nav="models"]');
  assert.match(await p.page.locator('[data-provider-block="chatgpt"]').innerText(), /Finish signing in with your browser\./);
  await p.page.click('[data-code] input');
  await p.page.keyboard.type('AB12');
  await p.emit('qvn://providers', records['providers.working']);
  await p.page.keyboard.type('-CD');
  assert.equal(await p.page.inputValue('[data-code] input'), 'AB12-CD');
  await p.page.keyboard.press('Enter');
  assert.deepEqual((await p.calls('send_sign_in_code')).map((c) => c.args), [{ code: 'AB12-CD' }]);
  await p.close();
});
