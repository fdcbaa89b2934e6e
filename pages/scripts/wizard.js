// The setup wizard: five steps (welcome, install an AI, sign in to it, the account, the keys),
// drawn from the setup snapshot that `wizard` answers and "qvn://setup" pushes again. The window
// is shown once the first paint is done (`wizard_ready`). Outside text is inserted as text only.
import { SVG, badge, button, el, icon, keycaps, notice, textOf } from './ui.js';
import { capturingIn, onHotkeySet, picker, stopCapture } from './hotkey_picker.js';

const qvn = window.qvn;
const root = document.documentElement;
const call = (cmd, args) => qvn.invoke(cmd, args);

const STEPS = [
  { id: 'welcome', label: 'Welcome' },
  { id: 'install', label: 'Install an AI' },
  { id: 'connect', label: 'Sign in' },
  { id: 'account', label: 'Account' },
  { id: 'keys', label: 'Your keys' },
];
let step = 0;
let snap = null;
let snapTrouble = null;
let info = null;
let account = null;
const refusals = {};

const stage = document.querySelector('[data-stage]');
const stepsBox = document.querySelector('[data-steps]');
const back = document.querySelector('[data-back]');
const actions = document.querySelector('[data-actions]');

// ---- frame ----------------------------------------------------------------------------------
for (const b of document.querySelectorAll('[data-window-action]')) {
  b.addEventListener('click', () => {
    stopCapture();
    const done = b.dataset.windowAction === 'minimize' ? qvn.window.minimize() : qvn.window.close();
    done.catch(() => {});
  });
}
function paintInfo() {
  if (!info) return;
  for (const node of document.querySelectorAll('[data-bind]')) {
    const value = info[node.dataset.bind];
    if (value !== undefined && value !== null) node.textContent = String(value);
  }
  const radius = Number(info.cornerRadius) || 0;
  root.style.setProperty('--r-window', `${radius}px`);
  if (radius === 0) root.dataset.opaque = '';
  else delete root.dataset.opaque;
}

// ---- stepper --------------------------------------------------------------------------------
function paintSteps() {
  stepsBox.replaceChildren();
  STEPS.forEach((s, i) => {
    if (i) stepsBox.append(el('span', { class: 'step-rule', 'aria-hidden': 'true' }));
    const state = i < step ? 'done' : i === step ? 'now' : null;
    stepsBox.append(el('span', { class: 'step', 'data-state': state, 'data-step': s.id, 'aria-current': i === step ? 'step' : null },
      el('span', { class: 'step-dot' }, state === 'done' ? icon('i-tick') : String(i + 1)),
      el('span', { class: 'step-label' }, s.label)));
  });
}

// ---- the hotkey pickers ---------------------------------------------------------------------
// The bindings that `set_hotkey` or `reset_hotkey` answered: the key cards are drawn from them.
function takeHotkeys(id, list) {
  delete refusals[id];
  if (snap) snap.hotkeys = list;
  paint();
}
onHotkeySet((id, list, refusal) => {
  if (list) {
    takeHotkeys(id, list);
  } else {
    refusals[id] = refusal;
    paint();
  }
});

// ---- the steps ------------------------------------------------------------------------------
function head(title, lede) {
  return el('div', { class: 'stage-head' }, el('h1', { class: 'stage-title' }, title), lede ? el('p', { class: 'stage-lede' }, lede) : null);
}
function tip(text) {
  return el('div', { class: 'tip', role: 'note' }, el('span', {}, text));
}
function jobView(job) {
  const waiting = job.percent === null || job.percent === undefined;
  const bar = el('div', { class: 'meter', 'data-waiting': waiting || null, role: 'progressbar', 'aria-label': job.phase,
    'aria-valuenow': waiting ? null : job.percent, 'aria-valuemin': 0, 'aria-valuemax': 100 }, el('div', { class: 'meter-fill' }));
  if (!waiting) bar.firstChild.style.width = `${Math.max(0, Math.min(100, job.percent))}%`;
  return el('div', { class: 'job', 'data-job': '' },
    el('div', { class: 'job-line' }, el('span', { class: 'job-phase' }, job.phase),
      el('span', { class: 'job-note' }, [job.size, waiting ? '' : `${job.percent}%`].filter(Boolean).join(' · '),
        button('Cancel', 'quiet tiny', () => call('cancel_setup').catch(() => {})))),
    bar);
}
// The code field is made once and moved into each repaint, so a code being typed survives the
// progress events that arrive meanwhile.
let codeBox = null;
function codePaste() {
  if (codeBox) return codeBox;
  const field = el('input', { class: 'field', type: 'text', 'aria-label': 'Sign-in code', placeholder: 'Paste the code from your browser', autocomplete: 'off', spellcheck: 'false' });
  const status = el('span', { class: 'refusal', role: 'status' });
  const send = () => call('send_sign_in_code', { code: field.value }).then((ok) => {
    status.textContent = ok ? '' : 'That code did not reach the sign-in. Copy it again and paste it here.';
    if (ok) field.value = '';
  }, (error) => { status.textContent = textOf(error); });
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') send(); });
  codeBox = el('div', { class: 'job', 'data-code': '' }, el('div', { class: 'code-paste' }, field, button('Send code', 'primary tiny', send)), status);
  return codeBox;
}
function providerList(kind) {
  const list = el('div', { class: 'setup-list', 'data-setup-list': kind });
  for (const p of snap.providers) {
    const working = p.doing === (kind === 'install' ? 'installing' : 'signing-in');
    let act = null;
    if (kind === 'install' && !p.installed && !p.doing) {
      const needsNode = p.id !== 'gemini' && !snap.canInstall;
      act = button('Install', p.recommended ? 'primary tiny' : 'accent tiny', () => call('install_provider', { id: p.id }).catch(() => {}),
        { disabled: snap.busy || needsNode || null, 'data-install': p.id });
    }
    if (kind === 'connect' && p.installed && !p.connected && !p.doing) {
      act = button('Sign in', p.recommended ? 'primary tiny' : 'accent tiny', () => call('authorize', { id: p.id }).catch(() => {}),
        { disabled: snap.busy || null, 'data-authorize': p.id });
    }
    let pill;
    if (working) pill = el('span', { class: 'setup-state' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), badge(kind === 'install' ? 'Installing' : 'Signing in', 'brand'));
    else if (p.connected) pill = badge('Connected', 'ok');
    else if (p.installed) pill = badge(kind === 'install' ? 'Installed' : 'Not signed in', kind === 'install' ? 'ok' : null);
    else pill = badge(kind === 'install' ? 'Not installed' : 'Install first', null);
    const under = el('div', { class: 'setup-under' });
    if (working && snap.job) under.append(jobView(snap.job));
    else if (working) under.append(el('div', { class: 'job-line' }, el('span', { class: 'row-hint' }, 'Starting…'), button('Cancel', 'quiet tiny', () => call('cancel_setup').catch(() => {}))));
    if (working && kind === 'connect') {
      if (snap.page) {
        under.append(el('div', { class: 'job-line' }, el('span', { class: 'row-hint' }, 'Finish signing in with your browser.'),
          el('button', { type: 'button', class: 'btn btn--quiet btn--tiny', onclick: () => call('open_sign_in_page').catch(() => {}) }, icon('i-link'), 'Open the sign-in page')));
      }
      if (snap.wantsCode) under.append(codePaste());
    }
    if (p.trouble && !p.doing && !p.connected) under.append(notice(p.trouble));
    list.append(el('div', { class: 'setup-item', 'data-provider': p.id },
      el('div', { class: 'setup-row' },
        el('div', { class: 'option-text' },
          el('span', { class: 'option-title' }, p.name, p.recommended ? el('span', { class: 'badge', 'data-tone': 'brand', style: null }, 'Recommended') : null),
          el('span', { class: 'option-blurb' }, p.blurb)),
        act, pill),
      under));
  }
  return list;
}
// Runs a repaint and gives the code field its focus and caret back when it had them.
// A control that had the focus hands it to the control drawn in its place (same hook and value).
const FOCUS_KEYS = ['data-install', 'data-authorize', 'data-picker', 'data-reset', 'data-sign-in', 'data-finish', 'data-demo'];
function keepingFocus(repaint) {
  const active = document.activeElement;
  const field = codeBox && active && active.tagName === 'INPUT' && codeBox.contains(active) ? active : null;
  const [from, to] = field ? [field.selectionStart, field.selectionEnd] : [0, 0];
  const key = active && !field ? FOCUS_KEYS.find((k) => active.hasAttribute(k)) : null;
  const value = key ? active.getAttribute(key) : null;
  repaint();
  if (field && field.isConnected) {
    field.focus({ preventScroll: true });
    field.setSelectionRange(from, to);
  } else if (key) {
    const again = [...document.querySelectorAll(`[${key}]`)].find((n) => n.getAttribute(key) === value);
    if (again) again.focus({ preventScroll: true });
  }
}
function demo() {
  const opt = (letter, right) => el('div', { class: 'demo-opt', 'data-right': right || null }, el('b', {}, letter));
  const answerKeys = snap && (snap.hotkeys || []).find((r) => r.id === 'answer');
  const drawing = el('button', { type: 'button', class: 'demo', 'data-beat': 'idle', 'aria-label': 'How it works: press your keys over a question and the answer appears', 'data-demo': '' },
    el('div', { class: 'demo-quiz' },
      el('div', { class: 'demo-dots' }, el('i'), el('i'), el('i')),
      el('div', { class: 'demo-rule' }), el('div', { class: 'demo-rule demo-rule--short' }),
      opt('A'), opt('B'), opt('C', true), opt('D'),
      el('div', { class: 'demo-sweep' })),
    el('div', { class: 'demo-note' }, el('svg', {}), el('span', {}, 'Answer ', el('b', {}, 'C'))),
    el('div', { class: 'demo-keys' }, keycaps(answerKeys ? answerKeys.keys : ['Ctrl', 'Enter'])));
  const logo = document.createElementNS(SVG, 'svg');
  logo.setAttribute('class', 'logo');
  logo.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', '#i-logo');
  logo.append(use);
  drawing.querySelector('.demo-note svg').replaceWith(logo);
  drawing.addEventListener('click', () => playDemo(drawing));
  return drawing;
}
// The beats of the drawing, in order; the notice always comes before the right option lights.
const BEATS = [['idle', 700], ['press', 520], ['read', 900], ['notify', 900], ['answered', 2200]];
let beatTimer = 0;
function playDemo(drawing) {
  clearTimeout(beatTimer);
  let i = 0;
  const next = () => {
    if (!drawing.isConnected) return;
    const [beat, ms] = BEATS[i];
    drawing.dataset.beat = beat;
    i = (i + 1) % BEATS.length;
    beatTimer = setTimeout(next, ms);
  };
  next();
}

function stepWelcome() {
  const drawing = demo();
  playDemo(drawing);
  return el('div', { class: 'welcome' },
    el('span', { class: 'eyebrow' }, 'Two minutes to set up'),
    el('h1', { class: 'welcome-title' }, 'Answers in ', el('span', { class: 'grad' }, 'one key press')),
    el('p', { class: 'welcome-line' }, 'Connect an AI you already use, then press your keys over any question to see the answer.'),
    drawing);
}
function stepInstall() {
  return [head('Install an AI', 'These AI tools answer with the plan you already have.'),
    tip('One is enough to start. You can add the others later in Settings.'),
    snap.canInstall ? null : notice('ChatGPT and Claude need Node.js 20 or later, which is not on this computer. Install Node.js, then come back here.'),
    providerList('install')];
}
function stepConnect() {
  return [head('Sign in', 'Sign-in happens in your browser, with the account you use for that AI.'),
    tip(`One signed-in AI is all ${(info && info.shortName) || 'QVN'} needs to answer.`),
    providerList('connect')];
}
function stepAccount() {
  const parts = [head('Your account', 'Answers need a free account. You sign in through your browser.')];
  if (!account) {
    parts.push(notice('Your account could not be checked. You can sign in later in Settings.', true));
  } else if (!account.available) {
    parts.push(notice('This build has no account service, so there is nothing to sign in to.', true));
  } else if (account.signedIn) {
    const letter = ((account.name || account.email || '?').trim()[0] || '?').toUpperCase();
    parts.push(el('div', { class: 'setup-list' }, el('div', { class: 'setup-row' },
      el('div', { class: 'identity' }, el('span', { class: 'avatar', 'aria-hidden': 'true' }, letter),
        el('div', { class: 'identity-text' }, el('div', { class: 'identity-name' }, account.name || account.email || 'Signed in'),
          account.email ? el('div', { class: 'identity-mail' }, account.email) : null)),
      badge('Signed in', 'ok'))));
  } else {
    parts.push(el('div', { class: 'setup-list' }, el('div', { class: 'setup-row' },
      el('div', { class: 'option-text' }, el('span', { class: 'option-title' }, 'Sign in to get answers'),
        el('span', { class: 'option-blurb' }, account.busy && account.phase ? account.phase : 'Your browser opens; come back here when you are done.')),
      account.busy ? el('span', { class: 'spinner', 'aria-hidden': 'true' }) : null,
      account.busy ? button('Cancel', 'quiet tiny', () => call('cancel_sign_in').catch(() => {}))
        : el('button', { type: 'button', class: 'btn btn--google', 'data-sign-in': '', onclick: () => call('sign_in').catch(() => {}) }, icon('i-google'), 'Sign in with Google'))));
  }
  if (account && account.trouble) parts.push(notice(account.trouble));
  return parts;
}
function stepKeys() {
  const rows = (snap.hotkeys || []);
  const cards = el('div', { class: 'key-cards' }, rows.map((r) => el('div', { class: 'key-card', 'data-hotkey': r.id },
    picker(r),
    el('div', { class: 'key-card-label' }, r.label),
    refusals[r.id] || !r.registered ? el('div', { class: 'warn-line', role: 'status' }, refusals[r.id] || 'Another app holds these keys. Click them to pick others.') : null,
    r.isDefault ? null : button('Reset', 'ghost tiny', () => call('reset_hotkey', { id: r.id }).then((list) => takeHotkeys(r.id, list),
      (error) => { refusals[r.id] = textOf(error); paint(); }), { 'data-reset': r.id }))));
  const quizNote = el('span', { class: 'refusal', role: 'status' });
  return [head('Your keys', 'Press these over any question. Click a key to change it.'),
    cards,
    el('div', { class: 'quiz-card' },
      el('div', { class: 'option-text' }, el('span', { class: 'option-title' }, 'Try it on a test question'),
        el('span', { class: 'option-blurb' }, 'A practice quiz opens in your browser. Press your answer keys over it.'), quizNote),
      button('Open test quiz', 'accent', () => call('open_test_quiz').then((opened) => {
        quizNote.textContent = opened ? '' : 'The quiz page could not be opened. Try again in a moment.';
      }, (error) => { quizNote.textContent = textOf(error); })))];
}

// ---- paint ----------------------------------------------------------------------------------
function go(to) {
  stopCapture();
  step = Math.max(0, Math.min(STEPS.length - 1, to));
  paint();
  stage.scrollTop = 0;
  stage.focus({ preventScroll: true });
}
function paint() {
  keepingFocus(paintNow);
}
function paintNow() {
  paintSteps();
  const id = STEPS[step].id;
  if (capturingIn(stage)) stopCapture();
  let body;
  if (!snap) body = [head('Setup', null), notice(`The setup could not be loaded: ${snapTrouble || 'no answer'}`)];
  else if (id === 'welcome') body = stepWelcome();
  else if (id === 'install') body = stepInstall();
  else if (id === 'connect') body = stepConnect();
  else if (id === 'account') body = stepAccount();
  else body = stepKeys();
  stage.replaceChildren(...[body].flat().filter(Boolean));
  stage.dataset.step = id;
  // The action bar keeps its box on every step; only its buttons change.
  back.replaceChildren(button('Back', 'ghost', () => go(step - 1), { style: step === 0 ? 'visibility: hidden' : null, 'aria-hidden': step === 0 ? 'true' : null, tabindex: step === 0 ? '-1' : null }));
  const anyConnected = snap && snap.providers.some((p) => p.connected);
  const anyInstalled = snap && snap.providers.some((p) => p.installed);
  let primary;
  if (id === 'welcome') primary = button('Get started', 'primary', () => go(step + 1));
  else if (id === 'keys') primary = button('Finish', 'primary', () => { stopCapture(); call('finish_setup').catch(() => {}); }, { 'data-finish': '' });
  else if (id === 'install') primary = button(anyInstalled ? 'Next' : 'Skip for now', anyInstalled ? 'primary' : 'quiet', () => go(step + 1));
  else if (id === 'connect') primary = button(anyConnected ? 'Next' : 'Skip for now', anyConnected ? 'primary' : 'quiet', () => go(step + 1));
  else primary = button(account && account.signedIn ? 'Next' : 'Skip for now', account && account.signedIn ? 'primary' : 'quiet', () => go(step + 1));
  actions.replaceChildren(primary);
}

// "qvn://nudge": the answer keys were pressed before setup was done; draw the eye to the step.
function nudge() {
  const target = actions.querySelector('.btn');
  stage.focus({ preventScroll: true });
  if (!target) return;
  target.classList.remove('nudged');
  void target.offsetWidth;
  target.classList.add('nudged');
}

// ---- start ----------------------------------------------------------------------------------
const ready = Promise.allSettled([
  call('app_info').then((v) => { info = v; paintInfo(); }),
  call('wizard').then((v) => { snap = v; }, (error) => { snapTrouble = textOf(error); }),
  call('account').then((v) => { account = v; }, () => {}),
]);
ready.then(() => {
  const start = snap && STEPS.findIndex((s) => s.id === snap.startAt);
  if (start > 0) step = start;
  paint();
  requestAnimationFrame(() => call('wizard_ready').catch(() => {}));
});
qvn.listen('qvn://setup', (e) => {
  snap = e.payload;
  const start = STEPS.findIndex((s) => s.id === snap.startAt);
  if (start >= 0) step = start;
  paint();
}).catch(() => {});
qvn.listen('qvn://account', (e) => { account = e.payload; if (STEPS[step].id === 'account') paint(); }).catch(() => {});
qvn.listen('qvn://nudge', nudge).catch(() => {});
