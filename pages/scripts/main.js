// The settings window: title bar, resize grips, the rail and its nine sections, and the overview
// board. Every section is drawn from the record its command answers and redrawn when the matching
// event arrives. Text from outside (names, answers, model labels, trouble texts, update notes) is
// always inserted as text, never as markup.
import { append, badge, button, el, icon, keycaps, notice, textOf } from './ui.js';
import { capturingIn, onHotkeySet, picker, stopCapture } from './hotkey_picker.js';

const qvn = window.qvn;
const root = document.documentElement;

const SECTIONS = ['overview', 'hotkeys', 'modes', 'models', 'offline', 'account', 'earnings', 'updates', 'feedback'];

// ---- small DOM helpers ----------------------------------------------------------------------
// Replaces a container's content. When the focus was on a control in it, the control drawn in its
// place (same hook and value) gets the focus back, so keyboard use survives a repaint.
const FOCUS_KEYS = ['data-mode', 'data-provider', 'data-slug', 'data-chip', 'data-picker', 'data-reset', 'data-category', 'data-rating', 'data-tile', 'data-plinth', 'data-send', 'data-sign-in'];
function fill(container, ...children) {
  const active = document.activeElement;
  const key = active && container.contains(active) ? FOCUS_KEYS.find((k) => active.hasAttribute(k)) : null;
  const value = key ? active.getAttribute(key) : null;
  container.replaceChildren();
  append(container, children);
  if (key) {
    const again = [...container.querySelectorAll(`[${key}]`)].find((n) => n.getAttribute(key) === value);
    if (again) again.focus({ preventScroll: true });
  }
}
function emptyState(title, note, ...extra) {
  return el('div', { class: 'empty' }, icon('i-speech'), el('div', { class: 'empty-title' }, title),
    note ? el('div', { class: 'empty-note' }, note) : null, ...extra);
}
function row(label, hint, ...right) {
  return el('div', { class: 'row' },
    el('div', { class: 'row-text' }, el('div', { class: 'row-label' }, label), hint ? el('div', { class: 'row-hint' }, hint) : null),
    ...right);
}
function switchControl(checked, label, onToggle, disabled) {
  return el('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': checked ? 'true' : 'false',
    'aria-label': label, disabled: disabled || null,
    onclick: () => onToggle(!checked),
  });
}
function jobView(job, onCancel, withTarget) {
  const waiting = job.percent === null || job.percent === undefined;
  const bar = el('div', { class: 'meter', 'data-waiting': waiting || null, role: 'progressbar', 'aria-label': job.phase,
    'aria-valuenow': waiting ? null : job.percent, 'aria-valuemin': 0, 'aria-valuemax': 100 },
  el('div', { class: 'meter-fill' }));
  if (!waiting) bar.firstChild.style.width = `${Math.max(0, Math.min(100, job.percent))}%`;
  const note = [job.size, waiting ? '' : `${job.percent}%`].filter(Boolean).join(' · ');
  return el('div', { class: 'job', 'data-job': '' },
    el('div', { class: 'job-line' },
      el('span', { class: 'job-phase' }, withTarget && job.target ? el('span', { class: 'job-target' }, `${job.target} · `) : null, job.phase),
      el('span', { class: 'job-note' }, note, onCancel ? button('Cancel', 'quiet tiny', onCancel) : null)),
    bar);
}
// Radio groups: one tab stop (the checked row, else the first), arrows move and pick.
function radioKeys(group, onPick) {
  const radios = () => [...group.querySelectorAll(':scope [role="radio"]')].filter((r) => r.closest('[role="radiogroup"]') === group);
  const all = radios();
  const current = all.find((r) => r.getAttribute('aria-checked') === 'true') || all[0];
  for (const r of all) r.tabIndex = r === current ? 0 : -1;
  group.onkeydown = (e) => {
    const list = radios();
    const at = list.indexOf(document.activeElement);
    if (at < 0) return;
    const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const next = list[(at + step + list.length) % list.length];
    for (const r of list) r.tabIndex = r === next ? 0 : -1;
    next.focus();
    onPick(next);
  };
}
function radioRow(attrs, title, blurb, trail) {
  return el('button', { type: 'button', class: 'option', role: 'radio', ...attrs },
    el('span', { class: 'radio' }),
    el('span', { class: 'option-text' }, el('span', { class: 'option-title' }, title), blurb ? el('span', { class: 'option-blurb' }, blurb) : null),
    trail ? el('span', { class: 'option-trail' }, trail) : null);
}
const call = (cmd, args) => qvn.invoke(cmd, args);
function formatMoney(cents) {
  const value = Number(cents) || 0;
  return `$${(value / 100).toFixed(2)}`;
}

// ---- records --------------------------------------------------------------------------------
const rec = {
  info: null, hotkeys: null, modes: null, providers: null, ollama: null,
  account: null, feedback: null, updates: null, prefs: null,
};
const failed = {};
const painters = {};
function store(name, value) {
  rec[name] = value;
  delete failed[name];
  (painters[name] || (() => {}))();
  paintOverview();
}
function load(name, cmd) {
  return call(cmd).then((value) => store(name, value), (error) => {
    failed[name] = textOf(error);
    (painters[name] || (() => {}))();
    paintOverview();
  });
}
// A container whose record could not be read says so, with the reason.
function loadTrouble(container, name) {
  if (!failed[name]) return false;
  fill(container, notice(`This could not be loaded: ${failed[name]}`));
  return true;
}

// ---- identity and frame ---------------------------------------------------------------------
function paintInfo() {
  const info = rec.info;
  if (!info) return;
  for (const node of document.querySelectorAll('[data-bind]')) {
    const value = info[node.dataset.bind];
    if (value !== undefined && value !== null) node.textContent = String(value);
  }
  const radius = Number(info.cornerRadius) || 0;
  root.style.setProperty('--r-window', `${radius}px`);
  // No rounded corners means the window has no see-through backdrop: paint an opaque one.
  if (radius === 0) root.dataset.opaque = '';
  else delete root.dataset.opaque;
}
// The sections that name the program draw its short name again once it is known.
painters.info = () => { paintInfo(); paintModes(); paintStartup(); paintUpdates(); };

function setMaximized(on) {
  if (on) root.dataset.maximized = '';
  else delete root.dataset.maximized;
}
function syncMaximized() {
  qvn.window.isMaximized().then((on) => setMaximized(Boolean(on)), () => {});
}
for (const b of document.querySelectorAll('[data-window-action]')) {
  b.addEventListener('click', () => {
    const action = b.dataset.windowAction;
    const done = action === 'minimize' ? qvn.window.minimize()
      : action === 'maximize' ? qvn.window.toggleMaximize()
        : qvn.window.close();
    done.then(() => { if (action === 'maximize') syncMaximized(); }, () => {});
  });
}
const grips = document.querySelector('.grips');
for (const edge of ['North', 'South', 'West', 'East', 'NorthWest', 'NorthEast', 'SouthWest', 'SouthEast']) {
  grips.append(el('div', {
    class: 'grip', 'data-edge': edge,
    onmousedown: (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      qvn.window.startResizeDragging(edge).catch(() => {});
    },
  }));
}
let resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(syncMaximized, 80);
});

// ---- section switching ----------------------------------------------------------------------
function show(name) {
  if (!SECTIONS.includes(name)) return false;
  root.setAttribute('data-navigated', '');
  for (const section of document.querySelectorAll('[data-page]')) {
    if (section.dataset.page === name) section.setAttribute('data-active', '');
    else section.removeAttribute('data-active');
  }
  for (const b of document.querySelectorAll('[data-nav]')) {
    if (b.dataset.nav === name) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  stopCapture();
  const content = document.querySelector('.content');
  if (content) content.scrollTop = 0;
  if (name === 'earnings') call('check_affiliate').catch(() => {});
  return true;
}
for (const b of document.querySelectorAll('[data-nav]')) {
  b.addEventListener('click', () => show(b.dataset.nav));
}

// ---- hotkeys and the picker -----------------------------------------------------------------
const refusals = {}; // binding id -> the last refusal text, shown until the next paint that clears it
onHotkeySet((id, list, refusal) => {
  if (list) {
    delete refusals[id];
    store('hotkeys', list);
  } else {
    refusals[id] = refusal;
    paintHotkeys();
  }
});
function paintHotkeys() {
  const box = document.querySelector('[data-hotkeys]');
  if (capturingIn(box)) stopCapture();
  if (!loadTrouble(box, 'hotkeys') && rec.hotkeys) {
    fill(box, rec.hotkeys.map((r) => {
      const warn = refusals[r.id] || (r.registered ? '' : 'Another app holds these keys, so they do nothing now. Click them to pick others.');
      return el('div', { class: 'row', 'data-hotkey': r.id },
        el('div', { class: 'row-text' },
          el('div', { class: 'row-label' }, r.label),
          el('div', { class: 'row-hint' }, r.hint),
          warn ? el('div', { class: 'warn-line', role: 'status' }, warn) : null),
        el('div', { class: 'row-actions' },
          r.isDefault ? null : button('Reset', 'ghost tiny', () => {
            call('reset_hotkey', { id: r.id }).then((list) => { delete refusals[r.id]; store('hotkeys', list); },
              (error) => { refusals[r.id] = textOf(error); paintHotkeys(); });
          }, { 'data-reset': r.id }),
          picker(r)));
    }));
  }
  const sw = rec.hotkeys && rec.hotkeys.find((r) => r.id === 'switch-model');
  for (const slot of document.querySelectorAll('[data-bind-keys="switch-model"]')) {
    slot.replaceChildren(...(sw ? keycaps(sw.keys, !sw.registered).childNodes : []));
  }
  paintTryQuiz();
}
painters.hotkeys = paintHotkeys;

function paintTryQuiz() {
  const slot = document.querySelector('[data-try-quiz]');
  const answer = rec.hotkeys && rec.hotkeys.find((r) => r.id === 'answer');
  const result = el('div', { class: 'note', role: 'status' });
  fill(slot, el('div', { class: 'card' },
    el('div', { class: 'card-head card-head--bare' },
      el('div', { class: 'card-titles' },
        el('h2', { class: 'card-title' }, 'Try it on a test quiz'),
        el('p', { class: 'card-sub' }, 'Open a practice question in your browser, then press ',
          answer ? keycaps(answer.keys) : 'your answer keys', ' over it.')),
      button('Open test quiz', 'accent', () => {
        call('open_test_quiz').then((opened) => {
          result.textContent = opened ? '' : 'The quiz page could not be opened. Try again in a moment.';
        }, (error) => { result.textContent = textOf(error); });
      })),
    el('div', { class: 'card-body' }, result)));
  if (!result.textContent) result.parentElement.hidden = true;
  const observer = new MutationObserver(() => { result.parentElement.hidden = !result.textContent; });
  observer.observe(result, { childList: true, characterData: true, subtree: true });
}

// ---- answer modes ---------------------------------------------------------------------------
function paintModes() {
  const box = document.querySelector('[data-modes]');
  if (loadTrouble(box, 'modes') || !rec.modes) return;
  const short = (rec.info && rec.info.shortName) || 'QVN';
  fill(box, rec.modes.map((m) => radioRow({ 'aria-checked': m.selected ? 'true' : 'false', 'data-mode': m.id,
    onclick: () => pickMode(m.id) }, m.label, m.blurb,
  el('span', { class: 'sample', 'aria-hidden': 'true' }, el('div', { class: 'sample-tag' }, short),
    el('div', { class: 'sample-body' }, m.sample)))));
  radioKeys(box, (r) => pickMode(r.dataset.mode));
}
function pickMode(id) {
  call('set_answer_mode', { id }).then((list) => store('modes', list), () => load('modes', 'answer_modes'));
}
painters.modes = paintModes;

// ---- answering AI ---------------------------------------------------------------------------
const openLists = new Set(); // provider ids whose model list is open
function providerTone(status) {
  return { connected: 'ok', error: 'err', 'signed-out': 'warn' }[status] || null;
}
// A short word for the badge; the full note is its tooltip, and a failure also gets its notice.
function providerWord(card) {
  if (card.status === 'connected') return 'Connected';
  if (card.status === 'error') return 'Failed';
  if (card.status === 'missing') return 'Not installed';
  if (card.hasOwnPanel) return card.needsModel ? 'No model' : 'Not running';
  return 'Not connected';
}
function signInWork(card) {
  const parts = [];
  if (card.page) {
    parts.push(el('div', { class: 'row-actions' },
      el('span', { class: 'row-hint' }, 'Finish signing in with your browser.'),
      button('Open the sign-in page again', 'quiet tiny', () => call('open_sign_in_page').catch(() => {}))));
  }
  if (card.wantsCode) parts.push(codePaste());
  return parts;
}
// The code field is made once and moved into each repaint, so a code being typed survives the
// progress events that arrive meanwhile.
let codeBox = null;
function codePaste() {
  if (codeBox) return codeBox;
  const field = el('input', { class: 'field', type: 'text', 'aria-label': 'Sign-in code', placeholder: 'Paste the code here', autocomplete: 'off', spellcheck: 'false' });
  const status = el('span', { class: 'refusal', role: 'status' });
  const send = () => call('send_sign_in_code', { code: field.value }).then((ok) => {
    status.textContent = ok ? '' : 'That code did not reach the sign-in. Copy it again and paste it here.';
    if (ok) field.value = '';
  }, (error) => { status.textContent = textOf(error); });
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') send(); });
  codeBox = el('div', { class: 'job', 'data-code': '' }, el('div', { class: 'code-paste' }, field, button('Send code', 'primary tiny', send)), status);
  return codeBox;
}
// Runs a repaint and gives the code field its focus and caret back when it had them.
function keepingFocus(repaint) {
  const active = document.activeElement;
  const field = codeBox && active && active.tagName === 'INPUT' && codeBox.contains(active) ? active : null;
  const [from, to] = field ? [field.selectionStart, field.selectionEnd] : [0, 0];
  repaint();
  if (field && field.isConnected) {
    field.focus({ preventScroll: true });
    field.setSelectionRange(from, to);
  }
}
function modelList(card) {
  const list = el('div', { class: 'options options--compact', role: 'radiogroup', 'aria-label': `${card.providerLabel} models`, 'data-models': card.id });
  for (const v of card.variants || []) {
    list.append(radioRow({ 'aria-checked': v.slug === card.variant ? 'true' : 'false', 'data-slug': v.slug,
      onclick: () => pickVariant(card.id, v.slug) }, v.label, v.note));
  }
  radioKeys(list, (r) => pickVariant(card.id, r.dataset.slug));
  return el('div', { class: 'card-body--flush' },
    el('div', { class: 'group-head' }, `${card.providerLabel} models`), list,
    el('div', { class: 'row-actions' }, button('Look for new models', 'ghost tiny', () => call('discover_models').catch(() => {}))));
}
function pickVariant(id, slug) {
  call('select_variant', { id, slug }).then((cards) => store('providers', cards), () => {});
}
function paintProviders() {
  keepingFocus(paintProvidersNow);
}
function paintProvidersNow() {
  const box = document.querySelector('[data-providers]');
  if (loadTrouble(box, 'providers') || !rec.providers) return;
  fill(box, rec.providers.map((card) => {
    const chipNeeded = card.hasOwnPanel ? !card.selectable : (card.variants || []).length > 0;
    let chip = null;
    if (card.hasOwnPanel && !card.selectable) {
      chip = el('button', { type: 'button', class: 'chip chip--brand', 'data-chip': card.id, onclick: () => show('offline') },
        el('span', { class: 'chip-text' }, card.status === 'missing' ? 'Set up offline answers' : 'Choose a model'));
    } else if (chipNeeded || (card.hasOwnPanel && (card.variants || []).length)) {
      const current = (card.variants || []).find((v) => v.slug === card.variant);
      const open = openLists.has(card.id);
      chip = el('button', { type: 'button', class: 'chip', 'data-chip': card.id, 'aria-expanded': open ? 'true' : 'false',
        'aria-label': `Model for ${card.providerLabel}`,
        onclick: () => { if (openLists.has(card.id)) openLists.delete(card.id); else openLists.add(card.id); paintProviders(); } },
      el('span', { class: 'chip-text' }, current ? current.label : (card.variant || 'Default model')), icon('i-caret'));
    }
    const action = card.action === 'install' ? button('Install', 'primary tiny', () => call('install_provider', { id: card.id }).catch(() => {}), { disabled: card.busy || null })
      : card.action === 'connect' ? button('Sign in', 'accent tiny', () => call('authorize', { id: card.id }).catch(() => {}), { disabled: card.busy || null })
        : null;
    const working = Boolean(card.doing);
    const radio = radioRow({
      'aria-checked': card.selected ? 'true' : 'false',
      'aria-disabled': card.selectable ? null : 'true',
      'data-provider': card.id,
      onclick: () => { if (card.selectable) call('select_provider', { id: card.id }).then((cards) => store('providers', cards), () => {}); },
    }, el('span', {}, card.hasOwnPanel ? el('span', { class: 'provider-flag' }, 'OFFLINE') : null, card.providerLabel),
    card.blurb,
    el('span', { class: 'setup-state' },
      working ? el('span', { class: 'spinner', 'aria-hidden': 'true' }) : null,
      working ? badge(card.doing === 'installing' ? 'Installing' : 'Signing in', 'brand')
        : el('span', { class: 'badge', 'data-tone': providerTone(card.status), title: card.statusNote }, providerWord(card))));
    const under = el('div', { class: 'provider-under' });
    if (card.job) under.append(jobView(card.job, () => call('cancel_setup').catch(() => {})));
    else if (working) under.append(el('div', { class: 'row-actions' }, el('span', { class: 'row-hint' }, 'Starting…'), button('Cancel', 'quiet tiny', () => call('cancel_setup').catch(() => {}))));
    if (card.doing === 'signing-in') append(under, signInWork(card));
    if (card.status === 'error' && !working) under.append(notice(card.statusNote));
    const block = el('div', { class: card.selected ? 'provider is-on' : 'provider', 'data-provider-block': card.id },
      el('div', { class: 'provider-row' }, radio, action ? el('span', { class: 'option-trail' }, action) : null, chip),
      under);
    if (chip && chip.hasAttribute('aria-expanded') && openLists.has(card.id)) {
      block.append(el('div', { class: 'provider-under' }, modelList(card)));
    }
    return block;
  }));
  // The one sentence that offers offline answers to somebody without the local model server.
  const local = rec.providers.find((c) => c.hasOwnPanel);
  if (local && local.status === 'missing') {
    box.append(el('div', { class: 'note', 'data-offline-offer': '' }, 'No internet on the way? ',
      el('button', { type: 'button', class: 'link-button', onclick: () => show('offline') }, 'Answer offline with Ollama'), '.'));
  }
  radioKeys(box, (r) => r.click());
}
painters.providers = paintProviders;
document.querySelector('[data-rescan]').addEventListener('click', () => call('rescan_providers').catch(() => {}));
document.querySelector('[data-run-setup]').addEventListener('click', () => call('open_setup').catch(() => {}));

// ---- offline answers ------------------------------------------------------------------------
function paintOllama() {
  const box = document.querySelector('[data-ollama]');
  if (loadTrouble(box, 'ollama') || !rec.ollama) return;
  const o = rec.ollama;
  const busy = Boolean(o.job);
  const tone = { running: 'ok', stopped: 'warn' }[o.status] || null;
  const act = o.status === 'missing' && o.canInstall ? button('Install Ollama', 'primary tiny', () => call('install_ollama').catch(() => {}), { disabled: busy || null })
    : o.status === 'stopped' && o.canStart ? button('Start Ollama', 'accent tiny', () => call('start_ollama').catch(() => {}), { disabled: busy || null })
      : null;
  const parts = [
    row('Ollama', o.version ? `Version ${o.version}` : (o.status === 'missing' ? 'Free, and it installs in a minute.' : null),
      el('div', { class: 'row-actions' }, badge(o.statusNote, tone), act)),
  ];
  if (o.job) parts.push(el('div', { class: 'row' }, el('div', { class: 'row-text' }, jobView(o.job, () => call('cancel_ollama_job').catch(() => {}), true))));
  if (o.trouble) parts.push(notice(o.trouble));
  if (o.status === 'running' && o.blind) parts.push(notice('None of your models can read a picture of a question. Download one below.', true));
  if ((o.models || []).length) {
    const list = el('div', { class: 'options options--compact', role: 'radiogroup', 'aria-label': 'Offline model', 'data-ollama-models': '' });
    for (const m of o.models) {
      list.append(radioRow({ 'aria-checked': m.selected ? 'true' : 'false', 'aria-disabled': m.vision ? null : 'true', 'data-slug': m.name,
        onclick: () => { if (m.vision) pickVariant('ollama', m.name); } }, m.label, m.size,
      m.vision ? null : badge('Cannot read pictures', 'warn')));
    }
    radioKeys(list, (r) => r.click());
    parts.push(el('div', { class: 'group-head' }, 'Your models'), list);
  }
  if ((o.suggestions || []).length) {
    parts.push(el('div', { class: 'group-head' }, 'Models you can download'));
    for (const s of o.suggestions) {
      parts.push(el('div', { class: 'offer', 'data-offer': s.name },
        el('div', { class: 'row-text' }, el('div', { class: 'row-label' }, s.label), el('div', { class: 'row-hint' }, s.note)),
        el('span', { class: 'offer-size' }, s.size),
        button('Download', 'quiet tiny', () => call('download_ollama_model', { name: s.name }).catch(() => {}), { disabled: busy || null })));
    }
  }
  parts.push(row('Answer offline when the internet drops',
    o.canFallback ? 'Ollama answers while the connection is gone, then hands back.' : 'Choose a model above first.',
    switchControl(o.fallback, 'Answer offline when the internet drops', (value) => {
      call('set_preference', { key: 'ollamaFallback', value }).then(() => load('ollama', 'ollama_panel'), () => {});
    }, !o.canFallback)));
  fill(box, parts);
}
painters.ollama = paintOllama;

// ---- account and earnings -------------------------------------------------------------------
function avatar(view) {
  const letter = ((view.name || view.email || '?').trim()[0] || '?').toUpperCase();
  const box = el('span', { class: 'avatar', 'aria-hidden': 'true' }, letter);
  // Only pictures the page may show without reaching out (the policy allows no remote image).
  if (typeof view.avatar === 'string' && view.avatar.startsWith('data:image/')) {
    const img = el('img', { alt: '' });
    img.addEventListener('error', () => { box.replaceChildren(letter); });
    img.addEventListener('load', () => { box.replaceChildren(img); });
    img.src = view.avatar;
  }
  return box;
}
function paintAccount() {
  const box = document.querySelector('[data-account]');
  if (loadTrouble(box, 'account') || !rec.account) return;
  const a = rec.account;
  if (!a.available) {
    fill(box, emptyState('Accounts are not available', 'This build has no account service.'));
    return;
  }
  const parts = [];
  if (a.signedIn) {
    parts.push(el('div', { class: 'card' },
      el('div', { class: 'card-head' }, el('div', { class: 'card-titles' }, el('h2', { class: 'card-title' }, 'Signed in'),
        el('p', { class: 'card-sub' }, a.loaded ? 'Your answers are tied to this account.' : 'Loading your profile…'))),
      el('div', { class: 'card-body' }, el('div', { class: 'row' },
        el('div', { class: 'identity' }, avatar(a), el('div', { class: 'identity-text' },
          el('div', { class: 'identity-name' }, a.name || a.email || 'Your account'),
          a.email ? el('div', { class: 'identity-mail' }, a.email) : null)),
        el('div', { class: 'row-actions' },
          button('Refresh', 'ghost tiny', () => call('refresh_account').catch(() => {}), { disabled: a.busy || null }),
          button('Sign out', 'quiet tiny', () => call('sign_out').catch(() => {}), { disabled: a.busy || null }))))));
  } else {
    parts.push(el('div', { class: 'card' },
      el('div', { class: 'card-head' }, el('div', { class: 'card-titles' }, el('h2', { class: 'card-title' }, 'Sign in'),
        el('p', { class: 'card-sub' }, 'Answers need an account. Sign-in happens in your browser.'))),
      el('div', { class: 'card-body' }, el('div', { class: 'row' },
        el('div', { class: 'row-text' }, el('div', { class: 'row-hint' }, 'Nothing is posted anywhere, and you can sign out at any time.')),
        el('button', { type: 'button', class: 'btn btn--google', 'data-sign-in': '', disabled: a.busy || null,
          onclick: () => call('sign_in').catch(() => {}) }, icon('i-google'), 'Sign in with Google')))));
  }
  const extra = [];
  if (a.busy) {
    extra.push(el('div', { class: 'row' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
      el('div', { class: 'row-text' }, a.phase || 'Working…'),
      a.signedIn ? null : button('Cancel', 'quiet tiny', () => call('cancel_sign_in').catch(() => {}))));
  }
  if (a.trouble) extra.push(notice(a.trouble));
  if (a.notice) extra.push(notice(a.notice, true));
  if (extra.length) parts[0].querySelector('.card-body').append(...extra);
  fill(box, el('div', { class: 'stack' }, parts));
}
painters.account = () => { paintAccount(); paintEarnings(); };

function stat(value, label) {
  return el('div', { class: 'stat' }, el('div', { class: 'stat-value' }, value), el('div', { class: 'stat-label' }, label));
}
let copiedTimer = 0;
function paintEarnings() {
  const box = document.querySelector('[data-earnings]');
  if (loadTrouble(box, 'account') || !rec.account) return;
  const a = rec.account;
  const f = a.affiliate || {};
  const card = (title, sub, ...body) => el('div', { class: 'card' },
    el('div', { class: body.length ? 'card-head' : 'card-head card-head--bare' }, el('div', { class: 'card-titles' }, el('h2', { class: 'card-title' }, title), sub ? el('p', { class: 'card-sub' }, sub) : null)),
    body.length ? el('div', { class: 'card-body' }, ...body) : null);
  if (!a.available) {
    fill(box, emptyState('Earnings are not available', 'This build has no account service.'));
  } else if (!a.signedIn) {
    fill(box, emptyState('Sign in to see your earnings', 'Your referral link comes with your account.', button('Go to Account', 'accent tiny', () => show('account'))));
  } else if (!f.known) {
    fill(box, card('Referrals', 'Looking up your referral standing…', el('div', { class: 'row' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), el('div', { class: 'row-text' }, 'One moment.'))));
  } else if (!f.joined) {
    fill(box, card('Join the referral programme', 'Share your link; when people you bring subscribe, you earn a share.',
      row('Not joined yet', 'Joining takes a minute on the website.', button('Join on the website', 'primary tiny', () => call('open_affiliate_page').catch(() => {})))));
  } else {
    const status = el('span', { class: 'row-hint', role: 'status' });
    const copy = button('Copy link', 'accent tiny', () => {
      call('copy_referral_link').then((ok) => {
        status.textContent = ok ? 'Copied. Paste it anywhere.' : 'The link could not be copied.';
        clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => { status.textContent = ''; }, 2500);
      }, () => {});
    });
    const payout = f.awaitingPayout ? badge('Payout on its way', 'ok') : f.canWithdraw ? badge('Ready to withdraw', 'ok') : null;
    fill(box, el('div', { class: 'stack' },
      card('Your referral link', 'People who sign up through it count towards your earnings.',
        el('div', { class: 'row' }, el('div', { class: 'row-text code-line' }, el('span', { class: 'mono', 'data-selectable': '', 'data-referral-code': '' }, f.code || '—'), status), copy)),
      card('Earnings', `Payouts start at ${formatMoney(f.minimumCents)}.`,
        el('div', { class: 'stats' }, stat(formatMoney(f.earnedCents), 'Earned'), stat(formatMoney(f.pendingCents), 'Pending'), stat(formatMoney(f.paidCents), 'Paid out')),
        el('div', { class: 'stats' }, stat(String(f.clicks), 'Link clicks'), stat(String(f.signups), 'Sign-ups'), stat(String(f.conversions), 'Subscribers')),
        el('div', { class: 'row' }, el('div', { class: 'row-text' }, payout), button('Open dashboard', 'quiet tiny', () => call('open_affiliate_dashboard').catch(() => {}))))));
  }
}

// ---- starting up and updates ----------------------------------------------------------------
const STATE_TEXT = {
  unknown: ['Not checked yet', null], checking: ['Checking…', null], current: ['Up to date', 'ok'],
  downloading: ['Downloading…', null], ready: ['Ready to install', 'ok'], failed: ['Update failed', 'err'],
};
function paintStartup() {
  const box = document.querySelector('[data-startup]');
  if (loadTrouble(box, 'prefs') || !rec.prefs) return;
  const short = (rec.info && rec.info.shortName) || 'QVN';
  fill(box, row(`Start ${short} when you log in`, 'It waits quietly in the tray until you press the keys.',
    switchControl(rec.prefs.startAtLogin, `Start ${short} when you log in`, (value) => {
      call('set_preference', { key: 'startAtLogin', value }).then((p) => store('prefs', p), () => {});
    })));
}
painters.prefs = () => { paintStartup(); paintUpdates(); };
function formatWhen(seconds) {
  if (typeof seconds !== 'number') return null;
  const date = new Date(seconds * 1000);
  return date.toLocaleString('en-GB', { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}
function paintUpdates() {
  const box = document.querySelector('[data-updates]');
  if (loadTrouble(box, 'updates') || !rec.updates) return;
  const u = rec.updates;
  const short = (rec.info && rec.info.shortName) || 'QVN';
  const [stateText, tone] = STATE_TEXT[u.state] || [u.state, null];
  const checked = formatWhen(u.checkedAt);
  const parts = [];
  if (!u.configured) parts.push(notice('This build has no update feed, so it cannot look for updates.', true));
  const offered = u.state === 'ready' || u.state === 'downloading';
  parts.push(row(offered ? `Version ${u.available} is out` : `Version ${u.current}`,
    offered ? `You have ${u.current}.${u.state === 'ready' ? ` Install it now, or it installs the next time ${short} starts.` : ''}`
      : `${u.state === 'current' ? 'This is the newest version.' : 'Press Check now to look for a newer one.'}${checked ? ` Last checked ${checked}.` : ''}`,
    el('div', { class: 'row-actions' }, badge(stateText, tone),
      u.state === 'ready' ? button('Install and restart', 'primary tiny', () => call('install_update').then((s) => store('updates', s), () => {}))
        : button('Check now', 'quiet tiny', () => call('check_for_updates').then((s) => store('updates', s), () => {}), { disabled: u.busy || !u.configured || null }))));
  if (u.job) parts.push(el('div', { class: 'row' }, el('div', { class: 'row-text' }, jobView(u.job, null, true))));
  if (u.trouble) parts.push(notice(u.trouble));
  if (u.notes && (u.state === 'ready' || u.state === 'downloading')) {
    parts.push(el('div', { class: 'row' }, el('div', { class: 'row-text' }, el('div', { class: 'row-label' }, `What is new in ${u.available}`),
      el('div', { class: 'row-hint', style: 'white-space: pre-wrap', 'data-selectable': '', 'data-notes': '' }, u.notes))));
  }
  const auto = rec.prefs ? rec.prefs.autoUpdate : u.auto;
  parts.push(row('Update automatically', 'Looks once a day and gets a new version ready in the background.',
    switchControl(auto, 'Update automatically', (value) => {
      call('set_preference', { key: 'autoUpdate', value }).then((p) => store('prefs', p), () => {});
    })));
  fill(box, parts);
}
painters.updates = paintUpdates;

// ---- feedback -------------------------------------------------------------------------------
const FACE_LABELS = ['Very unhappy', 'Unhappy', 'It is fine', 'Happy', 'Very happy'];
const MESSAGE_LIMIT = 2000;
// `picks` counts the user's own face picks; `draftFrom` is the feedback record whose draft rating
// was last asked for, so each record's draft is taken once and not laid over the user's picks.
const form = { rating: null, category: null, built: false, parts: null, picks: 0, draftFrom: null };
function buildFeedbackForm(box) {
  const faces = el('div', { class: 'faces', role: 'radiogroup', 'aria-label': 'Your rating' });
  FACE_LABELS.forEach((label, i) => {
    faces.append(el('button', { type: 'button', class: 'face', role: 'radio', 'aria-checked': 'false', 'aria-label': label, title: label,
      'data-rating': i + 1, onclick: () => pickRating(i + 1) }, icon(`i-face-${i + 1}`)));
  });
  radioKeys(faces, (r) => pickRating(Number(r.dataset.rating)));
  const chips = el('div', { class: 'chips', role: 'group', 'aria-label': 'What is it about' });
  const text = el('textarea', { class: 'textarea', 'aria-label': 'Your message', maxlength: MESSAGE_LIMIT, placeholder: 'What should we know? (optional)' });
  const counter = el('span', { class: 'counter', 'aria-live': 'polite' });
  text.addEventListener('input', () => {
    const left = MESSAGE_LIMIT - text.value.length;
    counter.textContent = left <= 200 ? `${left} characters left` : '';
  });
  const refusal = el('span', { class: 'refusal', role: 'alert' });
  const send = button('Send feedback', 'primary', () => {
    if (!form.rating) return;
    call('submit_feedback', { rating: form.rating, category: form.category, message: text.value.trim() ? text.value : null }).catch((error) => {
      refusal.textContent = textOf(error);
    });
  }, { 'data-send': '' });
  const optional = el('div', { class: 'job rise-in', hidden: true }, chips, text, el('div', { class: 'form-foot' }, refusal, counter, send));
  const status = el('div', {});
  const body = el('div', { class: 'card-body' },
    el('div', { class: 'row' }, el('div', { class: 'row-text' }, el('div', { class: 'row-label' }, 'How is it going?'),
      el('div', { class: 'row-hint' }, 'Pick a face. Words are optional.')), faces),
    optional, status);
  fill(box, el('div', { class: 'card' },
    el('div', { class: 'card-head' }, el('div', { class: 'card-titles' }, el('h2', { class: 'card-title' }, 'Send feedback'),
      el('p', { class: 'card-sub' }, 'It goes straight to the people who build it.'))), body));
  form.parts = { faces, chips, text, counter, refusal, send, optional, status };
  form.built = true;
}
function setRating(value) {
  form.rating = value;
  const { faces, optional } = form.parts;
  for (const f of faces.querySelectorAll('[role="radio"]')) {
    const on = Number(f.dataset.rating) === value;
    f.setAttribute('aria-checked', on ? 'true' : 'false');
    f.tabIndex = on ? 0 : -1;
  }
  optional.hidden = false;
}
function pickRating(value) {
  form.picks += 1;
  setRating(value);
}
const isRating = (value) => typeof value === 'number' && value >= 1 && value <= 5;
// A rating handed on from the prompt: taken from the program (which clears it) once per record that
// shows one, and drawn unless the user picked a face while it was being taken.
function takeDraft(v) {
  if (form.draftFrom === v || !isRating(v.draftRating)) return;
  form.draftFrom = v;
  const picks = form.picks;
  call('take_feedback_draft').then((rating) => {
    if (isRating(rating) && form.built && form.picks === picks) setRating(rating);
  }, () => {});
}
function paintFeedback() {
  const box = document.querySelector('[data-feedback]');
  if (loadTrouble(box, 'feedback')) { form.built = false; return; }
  const v = rec.feedback;
  if (!v) return;
  if (!v.available) {
    form.built = false;
    fill(box, emptyState('Feedback is not available', 'This build has no account service.'));
    return;
  }
  if (!form.built || !box.contains(form.parts.send)) buildFeedbackForm(box);
  const { chips, refusal, send, status, text, counter } = form.parts;
  takeDraft(v);
  chips.replaceChildren(...(v.categories || []).map((c) => el('button', {
    type: 'button', class: 'pick', 'aria-pressed': form.category === c.id ? 'true' : 'false', 'data-category': c.id,
    onclick: () => { form.category = form.category === c.id ? null : c.id; paintFeedback(); },
  }, c.label)));
  send.disabled = v.sending;
  send.textContent = v.sending ? 'Sending…' : 'Send feedback';
  refusal.textContent = v.trouble || '';
  if (v.sent) {
    text.value = '';
    counter.textContent = '';
    form.category = null;
    status.replaceChildren(el('div', { class: 'row' }, el('div', { class: 'row-text' }, notice('Thank you. Your feedback is on its way.', true)),
      button('Dismiss', 'ghost tiny', () => call('dismiss_feedback_notice').catch(() => {}))));
  } else {
    status.replaceChildren();
  }
}
painters.feedback = paintFeedback;

// ---- overview -------------------------------------------------------------------------------
function tile(section, iconId, name, value, note, tone) {
  return el('button', { type: 'button', class: 'tile', 'data-tile': section, 'data-tone': tone || null, onclick: () => show(section) },
    el('span', { class: 'tile-mark' }, icon(iconId)),
    el('span', { class: 'tile-name' }, name),
    el('span', { class: 'tile-value' }, value),
    el('span', { class: 'tile-note' }, note),
    el('span', { class: 'tile-caret' }, icon('i-caret')));
}
const unknown = (name) => (failed[name] ? 'Could not load' : '—');
function paintOverview() {
  const box = document.querySelector('[data-overview]');
  const keys = rec.hotkeys || [];
  const answer = keys.find((r) => r.id === 'answer');
  const sw = keys.find((r) => r.id === 'switch-model');
  const providers = rec.providers || [];
  const chosen = providers.find((c) => c.selected);
  const connected = providers.filter((c) => c.status === 'connected');
  const a = rec.account;
  const o = rec.ollama;
  const u = rec.updates;
  const mode = (rec.modes || []).find((m) => m.selected);

  // Can it answer right now, and what to press.
  let pill; let statement; let note;
  if (!rec.providers || !a || !rec.hotkeys) {
    pill = badge('Checking', null); statement = 'Looking at your setup…'; note = 'This takes a moment.';
  } else if (!chosen) {
    pill = badge('Not ready', 'warn');
    statement = connected.length ? 'Pick the AI that should answer.' : 'No AI is connected yet.';
    note = connected.length ? 'Choose one under Answering AI.' : 'Run setup to connect ChatGPT, Claude or Gemini.';
  } else if (a.available && !a.signedIn) {
    pill = badge('Not ready', 'warn'); statement = 'Sign in to get answers.'; note = 'Open Account and sign in with your browser.';
  } else if (answer && !answer.registered) {
    pill = badge('Keys taken', 'err'); statement = 'Another app holds your answer keys.'; note = 'Pick other keys under Hotkeys.';
  } else {
    pill = badge('Ready', 'ok'); statement = `${chosen.label} answers when you press the keys.`; note = 'Works over any question, in any app.';
  }
  const plinth = el('button', { type: 'button', class: 'plinth', 'data-plinth': '', 'aria-label': 'Answer keys: open Hotkeys', onclick: () => show('hotkeys') },
    answer ? keycaps(answer.keys, !answer.registered) : el('span', {}, '—'), el('span', {}, 'Press to answer'));

  const hotTile = rec.hotkeys
    ? tile('hotkeys', 'i-keyboard', 'Hotkeys', answer ? keycaps(answer.keys, !answer.registered) : '—',
      sw ? `Switch AI: ${sw.keys.join('+')}` : '', answer && sw && answer.registered && sw.registered ? 'ok' : 'warn')
    : tile('hotkeys', 'i-keyboard', 'Hotkeys', unknown('hotkeys'), '', failed.hotkeys ? 'err' : null);
  const modeTile = tile('modes', 'i-sliders', 'Answer Modes', mode ? mode.label : unknown('modes'), mode ? mode.blurb : '', null);
  const aiTile = rec.providers
    ? tile('models', 'i-spark', 'Answering AI', chosen ? chosen.label : 'None chosen',
      chosen ? `${connected.length} connected` : 'Run setup to connect one.', chosen ? 'ok' : 'warn')
    : tile('models', 'i-spark', 'Answering AI', unknown('providers'), '', failed.providers ? 'err' : null);
  const offTile = o
    ? tile('offline', 'i-offline', 'Offline Answers', o.fallback && o.canFallback ? 'On' : 'Off',
      o.statusNote, o.fallback && o.canFallback && o.status !== 'missing' ? 'ok' : null)
    : tile('offline', 'i-offline', 'Offline Answers', unknown('ollama'), '', failed.ollama ? 'err' : null);
  const accTile = a
    ? tile('account', 'i-user', 'Account', a.signedIn ? (a.email || a.name || 'Signed in') : (a.available ? 'Signed out' : 'Not available'),
      a.signedIn ? 'Signed in' : 'Answers need an account.', a.signedIn ? 'ok' : (a.available ? 'warn' : null))
    : tile('account', 'i-user', 'Account', unknown('account'), '', failed.account ? 'err' : null);
  const f = a && a.affiliate;
  // A signed-in user whose standing has not been read yet is not said to be outside the programme.
  const earnValue = f && f.joined ? formatMoney(f.earnedCents) : a && a.signedIn && !(f && f.known) ? 'Not checked yet' : 'Not joined';
  const earnTile = a
    ? tile('earnings', 'i-coins', 'Earnings', earnValue,
      f && f.joined ? `${f.signups} sign-ups` : 'Earn by sharing your link.', null)
    : tile('earnings', 'i-coins', 'Earnings', unknown('account'), '', null);
  const [uText, uTone] = u ? (STATE_TEXT[u.state] || [u.state, null]) : [unknown('updates'), failed.updates ? 'err' : null];
  // An offered version is named beside the running one, so "Ready to install" never reads as the running one.
  const uNote = !u ? '' : u.available && (u.state === 'ready' || u.state === 'downloading') ? `Version ${u.current} \u2192 ${u.available}` : `Version ${u.current}`;
  const updTile = tile('updates', 'i-refresh', 'Updates', uText, uNote, uTone);
  const fb = rec.feedback;
  const fbTile = tile('feedback', 'i-speech', 'Feedback', fb ? (fb.sent ? 'Sent, thank you' : 'Tell us') : unknown('feedback'),
    fb && fb.trouble ? fb.trouble : 'How is it going?', fb && fb.trouble ? 'err' : null);

  fill(box, el('div', { class: 'board' },
    el('div', { class: 'band', 'data-band': '' },
      el('div', { class: 'band-text' }, pill, el('div', { class: 'band-statement' }, statement), el('div', { class: 'band-note' }, note)),
      plinth),
    el('div', { class: 'tiles' }, hotTile, modeTile, aiTile, offTile, accTile, earnTile, updTile, fbTile)));
}

// ---- start ----------------------------------------------------------------------------------
const LOADS = [
  ['info', 'app_info'], ['hotkeys', 'hotkeys'], ['modes', 'answer_modes'], ['providers', 'providers'],
  ['ollama', 'ollama_panel'], ['account', 'account'], ['feedback', 'feedback'], ['updates', 'updates'],
  ['prefs', 'preferences'],
];
paintOverview();
paintTryQuiz();
for (const [name, cmd] of LOADS) load(name, cmd);
syncMaximized();

const EVENTS = {
  'qvn://providers': 'providers', 'qvn://ollama': 'ollama', 'qvn://update': 'updates',
  'qvn://account': 'account', 'qvn://feedback': 'feedback',
};
for (const [event, name] of Object.entries(EVENTS)) {
  qvn.listen(event, (e) => store(name, e.payload)).catch(() => {});
}
qvn.listen('qvn://navigate', (e) => { if (typeof e.payload === 'string') show(e.payload); }).catch(() => {});
