// The wizard, details and rating-prompt pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HOSTILE, ok, openPage, records } from './harness.mjs';

const info = ok({ ...records.app_info, cornerRadius: 8 });
const wizardAnswers = (over = {}) => ({
  app_info: info, wizard: ok(records.wizard), account: ok(records['account.signed_out']), wizard_ready: ok(null),
  capture_hotkeys: ok(null), finish_setup: ok(null), ...over,
});

// ---- wizard ---------------------------------------------------------------------------------

test('wizard: painted, then ready; the action bar keeps its box on every step', async () => {
  const p = await openPage('wizard.html', wizardAnswers(), { width: 720, height: 604 });
  await p.settle();
  const cmds = (await p.calls()).map((c) => c.cmd);
  assert.ok(cmds.indexOf('wizard_ready') > cmds.indexOf('wizard'), cmds.join(','));
  const box = () => p.page.evaluate(() => {
    const r = document.querySelector('.actions-bar').getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  });
  const steps = [];
  const first = await box();
  for (let i = 0; i < 5; i++) {
    steps.push(await p.page.evaluate(() => ({
      step: document.querySelector('[data-stage]').dataset.step,
      now: document.querySelector('[data-state="now"]').dataset.step,
      done: document.querySelectorAll('[data-state="done"]').length,
    })));
    assert.deepEqual(await box(), first, `step ${i}`);
    if (i < 4) await p.page.click('[data-actions] .btn');
  }
  assert.deepEqual(steps.map((s) => [s.step, s.now, s.done]), [['welcome', 'welcome', 0], ['install', 'install', 1], ['connect', 'connect', 2], ['account', 'account', 3], ['keys', 'keys', 4]]);
  await p.page.click('[data-back] .btn');
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-stage]').dataset.step), 'account');
  await p.page.click('[data-actions] .btn');
  await p.page.click('[data-finish]');
  assert.equal((await p.calls('finish_setup')).length, 1);
  await p.close();
});

test('wizard: below 640px only the current step keeps its label', async () => {
  for (const [width, labels] of [[639, 1], [720, 5]]) {
    const p = await openPage('wizard.html', wizardAnswers(), { width, height: 604 });
    await p.settle();
    const shown = await p.page.evaluate(() => [...document.querySelectorAll('.step-label')].filter((l) => getComputedStyle(l).display !== 'none').length);
    assert.equal(shown, labels, `width ${width}`);
    await p.close();
  }
});

test('wizard: provider rows, the sign-in work and a pasted code across "qvn://setup"', async () => {
  const p = await openPage('wizard.html', wizardAnswers({ send_sign_in_code: ok(true), install_provider: ok(null), app_info: ok({ ...records.app_info, shortName: 'Quor' }) }), { width: 720, height: 604 });
  await p.settle();
  await p.page.click('[data-actions] .btn');
  // Install step: the tip, then the rows with their button first and the state after it.
  assert.equal(await p.page.locator('.tip').count(), 1);
  await p.page.click('[data-install="claude"]');
  assert.deepEqual((await p.calls('install_provider')).map((c) => c.args), [{ id: 'claude' }]);
  await p.page.click('[data-actions] .btn');
  assert.equal(await p.page.locator('.tip').innerText(), 'One signed-in AI is all Quor needs to answer.');
  await p.emit('qvn://setup', records['wizard.working']);
  const row = p.page.locator('[data-provider="chatgpt"]');
  assert.match(await row.innerText(), /Signing in/);
  assert.match(await row.innerText(), /Finish signing in with your browser\.\s*Open the sign-in page/);
  assert.match(await p.page.locator('[data-provider="gemini"]').innerText(), /The download was cut off/);
  await p.page.click('[data-code] input');
  await p.page.keyboard.type('XY');
  await p.emit('qvn://setup', records['wizard.working']);
  await p.page.keyboard.type('Z9');
  await p.page.keyboard.press('Enter');
  assert.deepEqual((await p.calls('send_sign_in_code')).map((c) => c.args), [{ code: 'XYZ9' }]);
  await p.close();
});

test('wizard: the pickers turn capture off on finish, Escape and a step change', async () => {
  const p = await openPage('wizard.html', wizardAnswers({ set_hotkey: ok(records['hotkeys.rebound']), wizard: ok({ ...records.wizard, startAt: 'keys' }) }), { width: 720, height: 604 });
  await p.settle();
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-stage]').dataset.step), 'keys');
  const captures = async () => (await p.calls('capture_hotkeys')).map((c) => c.args.active);
  await p.page.click('[data-picker="answer"]');
  await p.page.keyboard.press('Control+Shift+KeyQ');
  await p.settle();
  assert.deepEqual(await captures(), [true, false]);
  assert.equal((await p.page.locator('[data-hotkey="answer"] .keys').innerText()).replace(/\s+/g, ''), 'Ctrl+Shift+Q');
  await p.page.click('[data-picker="switch-model"]');
  await p.page.keyboard.press('Escape');
  await p.page.click('[data-picker="switch-model"]');
  await p.page.click('[data-back] .btn');
  assert.deepEqual(await captures(), [true, false, true, false, true, false]);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('[data-capturing]').length), 0);
  await p.close();
});

test('wizard: Reset under a rebound key draws the card again from the keys it answers', async () => {
  const rebound = { ...records.wizard, startAt: 'keys', hotkeys: records['hotkeys.rebound'] };
  const p = await openPage('wizard.html', wizardAnswers({ wizard: ok(rebound), reset_hotkey: ok(records.hotkeys) }), { width: 720, height: 604 });
  await p.settle();
  const keys = () => p.page.locator('[data-hotkey="answer"] .keys').innerText().then((t) => t.replace(/\s+/g, ''));
  assert.equal(await keys(), 'Ctrl+Shift+Q');
  await p.page.click('[data-reset="answer"]');
  await p.settle();
  assert.deepEqual((await p.calls('reset_hotkey')).map((c) => c.args), [{ id: 'answer' }]);
  assert.equal(await keys(), 'Ctrl+Enter');
  assert.equal(await p.page.locator('[data-reset]').count(), 0);

  // A refused reset keeps the card and says why beside it.
  const refused = await openPage('wizard.html', wizardAnswers({ wizard: ok(rebound), reset_hotkey: { err: 'Another app is already using that combination.' } }), { width: 720, height: 604 });
  await refused.settle();
  await refused.page.click('[data-reset="answer"]');
  await refused.settle();
  assert.match(await refused.page.locator('[data-hotkey="answer"]').innerText(), /Another app is already using that combination\./);
  assert.equal(await refused.page.locator('[data-reset="answer"]').count(), 1);
  await refused.close();
  await p.close();
});

test('wizard: outside text is drawn as text; the nudge draws the eye', async () => {
  const p = await openPage('wizard.html', wizardAnswers({ wizard: ok({ ...records['wizard.hostile'], startAt: 'install' }), app_info: ok({ ...records.app_info, name: HOSTILE }) }), { width: 720, height: 604 });
  await p.settle();
  const stage = await p.page.evaluate(() => ({ text: document.querySelector('[data-stage]').textContent, markup: document.querySelectorAll('[data-stage] img, [data-stage] b').length }));
  assert.ok(stage.text.includes('<img src=x onerror='));
  assert.equal(stage.markup, 0);
  assert.equal(await p.page.locator('[data-bind="name"]').textContent(), HOSTILE);
  await p.emit('qvn://nudge', null);
  assert.equal(await p.page.locator('[data-actions] .nudged').count(), 1);
  await p.close();
});

// ---- details --------------------------------------------------------------------------------

const detailAnswers = (detail) => ({ app_info: info, answer_detail: ok(detail), fit_details: ok(null), copy_answer: ok(true) });
const drawn = (p) => p.page.evaluate(() => ({
  headline: document.querySelector('.answer-headline')?.textContent ?? null,
  paragraphs: [...document.querySelectorAll('.explain p')].map((n) => n.textContent),
  heading: document.querySelectorAll('.rejected-head').length,
  rejected: [...document.querySelectorAll('.rejected-row')].map((r) => [r.children[0].textContent, r.children[1].textContent]),
  empty: document.querySelectorAll('[data-empty]').length,
}));

test('details: the answer with and without rejected options, and the empty state; each fits the window', async () => {
  const cases = [
    [records.answer_detail, { headline: 'C) Saturn', paragraphs: records.answer_detail.explanation, heading: 1, rejected: records.answer_detail.rejected.map((r) => [r.label, r.note]), empty: 0 }],
    [records['answer_detail.plain'], { headline: 'C) Saturn', paragraphs: records.answer_detail.explanation, heading: 0, rejected: [], empty: 0 }],
    [null, { headline: null, paragraphs: [], heading: 0, rejected: [], empty: 1 }],
  ];
  for (const [detail, want] of cases) {
    const p = await openPage('details.html', detailAnswers(detail), { width: 460, height: 420 });
    await p.settle();
    await p.settle();
    assert.deepEqual(await drawn(p), want);
    const fit = await p.calls('fit_details');
    assert.equal(fit.length, 1);
    // The measured height is the whole drawn window: set to it, nothing scrolls and nothing is cut.
    const height = fit[0].args.height;
    assert.ok(height > 100 && height < 620, String(height));
    await p.page.setViewportSize({ width: 460, height });
    const overflow = await p.page.evaluate(() => { const a = document.querySelector('[data-detail]'); return a.scrollHeight - a.clientHeight; });
    assert.ok(overflow <= 1, `overflow ${overflow}`);
    await p.close();
  }
});

test('details: a long answer scrolls in a 620px window while the bars stay; copy and a new answer', async () => {
  const long = { ...records.answer_detail, explanation: Array.from({ length: 14 }, (_, i) => `Paragraph ${i} of a long explanation that wraps over more than one line in this narrow window.`) };
  const p = await openPage('details.html', detailAnswers(long), { width: 460, height: 620 });
  await p.settle();
  await p.settle();
  assert.ok((await p.calls('fit_details'))[0].args.height > 620);
  const bars = () => p.page.evaluate(() => [document.querySelector('.titlebar').getBoundingClientRect().top, document.querySelector('.actions-bar').getBoundingClientRect().bottom]);
  const before = await bars();
  assert.ok(before[1] >= 618 && before[1] <= 620, String(before[1]));
  await p.page.evaluate(() => { document.querySelector('[data-detail]').scrollTop = 10000; });
  assert.ok(await p.page.evaluate(() => document.querySelector('[data-detail]').scrollTop > 0));
  assert.deepEqual(await bars(), before);

  await p.page.click('[data-copy]');
  await p.settle();
  assert.equal(await p.page.getAttribute('[data-copy]', 'data-done'), '');
  // Green and without shadow once its short transition has run.
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('[data-copy]')).boxShadow === 'none', null, { timeout: 3000 });
  // A newer answer is drawn again and the done state goes.
  await p.answer('answer_detail', ok(records['answer_detail.plain']));
  await p.emit('qvn://detail', null);
  await p.settle();
  assert.equal((await drawn(p)).heading, 0);
  assert.equal(await p.page.getAttribute('[data-copy]', 'data-done'), null);
  assert.equal((await p.calls('fit_details')).length, 2);
  await p.close();

  const refused = await openPage('details.html', { ...detailAnswers(records.answer_detail), copy_answer: ok(false) }, { width: 460, height: 420 });
  await refused.settle();
  await refused.page.click('[data-copy]');
  await refused.settle();
  assert.equal(await refused.page.getAttribute('[data-copy]', 'data-done'), null);
  await refused.close();
});

test('details: outside text is drawn as text', async () => {
  const p = await openPage('details.html', detailAnswers(records['answer_detail.hostile']), { width: 460, height: 420 });
  await p.settle();
  const got = await p.page.evaluate(() => ({ text: document.querySelector('[data-detail]').textContent, markup: document.querySelectorAll('[data-detail] img, [data-detail] b').length }));
  assert.ok(got.text.includes(HOSTILE));
  assert.equal(got.markup, 0);
  await p.close();
});

// ---- rating prompt --------------------------------------------------------------------------

const promptAnswers = { app_info: info, prompt_ready: ok(null), dismiss_feedback_prompt: ok(null), rate_from_prompt: ok(null), expand_feedback: ok(null) };
const openPrompt = (options = {}, answers = promptAnswers) => openPage('prompt.html', answers, { width: 372, height: 148, clock: true, noEvents: true, ...options });
const dismissed = async (p) => (await p.calls('dismiss_feedback_prompt')).length;

test('prompt: untouched it is gone after 9 s; held, the time stands still', async () => {
  const p = await openPrompt();
  await p.page.clock.runFor(100);
  assert.equal((await p.calls('prompt_ready')).length, 1);
  assert.equal((await p.calls()).filter((c) => c.cmd === 'listen').length, 0);
  await p.page.clock.runFor(8800);
  assert.equal(await dismissed(p), 0);
  await p.page.clock.runFor(200);
  assert.equal(await dismissed(p), 1);
  await p.close();

  const held = await openPrompt();
  await held.page.clock.runFor(2000);
  await held.page.hover('.prompt-card');
  assert.equal(await held.page.getAttribute('.prompt-card', 'data-held'), '');
  assert.equal(await held.page.evaluate(() => getComputedStyle(document.querySelector('[data-life]')).animationPlayState), 'paused');
  await held.page.clock.runFor(20000);
  assert.equal(await dismissed(held), 0);
  await held.page.mouse.move(-10, -10);
  await held.page.dispatchEvent('.prompt-card', 'mouseleave');
  assert.equal(await held.page.getAttribute('.prompt-card', 'data-held'), null);
  await held.page.clock.runFor(6900);
  assert.equal(await dismissed(held), 0);
  await held.page.clock.runFor(200);
  assert.equal(await dismissed(held), 1);
  await held.close();

  // The life starts when the window is shown, not when the script runs: a slow show costs the
  // user nothing.
  const slow = await openPrompt({}, { ...promptAnswers, prompt_ready: { ok: null, after: 3000 } });
  await slow.page.clock.runFor(3000 + 8900);
  assert.equal(await dismissed(slow), 0);
  await slow.page.clock.runFor(200);
  assert.equal(await dismissed(slow), 1);
  await slow.close();
});

test('prompt: a face pressed with 7 s left thanks and ends 1.5 s later on a fresh line, the pointer still on the card', async () => {
  const p = await openPrompt();
  await p.page.clock.runFor(2000);
  const oldLine = await p.page.evaluateHandle(() => document.querySelector('[data-life]'));
  // The click leaves the pointer over the card, as a real press does.
  await p.page.click('[data-rating="5"]');
  assert.ok(await p.page.evaluate(() => document.querySelector('.prompt-card').matches(':hover')));
  assert.deepEqual((await p.calls('rate_from_prompt')).map((c) => c.args), [{ rating: 5 }]);
  assert.match(await p.page.locator('[data-prompt]').innerText(), /Thank you/);
  assert.equal(await p.page.evaluate((old) => old.isConnected, oldLine), false);
  const line = () => p.page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('[data-life]'));
    return [s.animationDuration, s.animationPlayState, document.querySelector('.prompt-card').hasAttribute('data-held')];
  });
  assert.deepEqual(await line(), ['1.5s', 'running', false]);
  // Moving over the card again does not hold the thank-you either.
  await p.page.dispatchEvent('.prompt-card', 'mouseleave');
  await p.page.dispatchEvent('.prompt-card', 'mouseenter');
  assert.deepEqual(await line(), ['1.5s', 'running', false]);
  await p.page.clock.runFor(1400);
  assert.equal(await dismissed(p), 0);
  await p.page.clock.runFor(200);
  assert.equal(await dismissed(p), 1);
  await p.close();
});

test('prompt: "Not now" ends it at once; "Tell us more" hands the rating on', async () => {
  const p = await openPrompt();
  await p.page.clock.runFor(100);
  await p.page.click('[data-dismiss]');
  assert.equal(await dismissed(p), 1);
  await p.close();

  const more = await openPrompt();
  await more.page.clock.runFor(100);
  await more.page.click('[data-rating="2"]');
  await more.page.click('[data-expand]');
  assert.deepEqual((await more.calls('expand_feedback')).map((c) => c.args), [{ rating: 2 }]);
  await more.page.clock.runFor(5000);
  assert.equal(await dismissed(more), 0, 'the feedback section took over');
  await more.close();
});

test('prompt: with reduced motion the countdown empties in nine steps', async () => {
  for (const [reduced, timing] of [[false, 'linear'], [true, 'steps(9)']]) {
    const p = await openPrompt({ reducedMotion: reduced });
    await p.page.clock.runFor(100);
    const got = await p.page.evaluate(() => getComputedStyle(document.querySelector('[data-life]')).animationTimingFunction);
    assert.equal(got.replace(', end', ''), timing);
    await p.close();
  }
});
