// The rating prompt: a question and five faces on a card that lives 9 s. The countdown line and
// the timer run from the same number, and both pause while the pointer is over the asking card. A
// face sends its rating and turns the card into a thank-you that lives 1.5 s more, pointer or not.
import { el, icon } from './ui.js';

const qvn = window.qvn;
const root = document.documentElement;

const LIFE_MS = 9000;
const THANKS_MS = 1500;
const FACES = ['Very unhappy', 'Unhappy', 'It is fine', 'Happy', 'Very happy'];

const card = document.querySelector('.prompt-card');
const body = document.querySelector('[data-prompt]');

// ---- life -----------------------------------------------------------------------------------
let left = LIFE_MS;
let since = 0;
let timer = 0;
let held = false;
let ended = false;
let started = false;
let thanked = false;
function end() {
  if (ended) return;
  ended = true;
  clearTimeout(timer);
  qvn.invoke('dismiss_feedback_prompt').catch(() => {});
}
function run() {
  if (held || ended) return;
  since = Date.now();
  clearTimeout(timer);
  timer = setTimeout(end, Math.max(0, left));
}
function pause() {
  if (ended) return;
  clearTimeout(timer);
  left -= Date.now() - since;
}
// A fresh countdown line, so its animation starts over with the new life.
function newLife(ms) {
  started = true;
  left = ms;
  root.style.setProperty('--prompt-life', `${ms}ms`);
  const line = el('div', { class: 'life', 'data-life': '', 'aria-hidden': 'true' });
  document.querySelector('[data-life]').replaceWith(line);
  if (!held) run();
}
// Only the question waits for the pointer: pressing a face leaves the pointer on the card, and the
// thank-you still runs out.
card.addEventListener('mouseenter', () => {
  if (held || thanked) return;
  held = true;
  card.setAttribute('data-held', '');
  pause();
});
card.addEventListener('mouseleave', () => {
  if (!held) return;
  held = false;
  card.removeAttribute('data-held');
  run();
});

// ---- the card -------------------------------------------------------------------------------
function rate(rating) {
  if (ended) return;
  qvn.invoke('rate_from_prompt', { rating }).catch(() => {});
  const more = el('button', { type: 'button', class: 'link-button', 'data-expand': '',
    onclick: () => { ended = true; clearTimeout(timer); qvn.invoke('expand_feedback', { rating }).catch(() => {}); } }, 'Tell us more');
  body.replaceChildren(el('div', { class: 'thanks', role: 'status', 'data-thanks': '' },
    el('div', { class: 'thanks-line' }, el('span', { class: 'tick-disc' }, icon('i-tick')), 'Thank you!'),
    el('div', { class: 'thanks-note' }, 'It helps us make answers better. ', more)));
  thanked = true;
  held = false;
  card.removeAttribute('data-held');
  newLife(THANKS_MS);
}
function ask() {
  const faces = el('div', { class: 'faces', role: 'radiogroup', 'aria-label': 'Your rating' });
  FACES.forEach((label, i) => {
    faces.append(el('button', { type: 'button', class: 'face', role: 'radio', 'aria-checked': 'false', 'aria-label': label, title: label,
      'data-rating': i + 1, tabindex: i === 2 ? '0' : '-1', onclick: () => rate(i + 1) }, icon(`i-face-${i + 1}`)));
  });
  faces.addEventListener('keydown', (e) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const all = [...faces.children];
    const at = all.indexOf(document.activeElement);
    const next = all[(Math.max(0, at) + step + all.length) % all.length];
    for (const f of all) f.tabIndex = f === next ? 0 : -1;
    next.focus();
  });
  body.replaceChildren(el('p', { class: 'prompt-question' }, 'How is QVN working for you?'), faces);
}

document.querySelector('[data-dismiss]').addEventListener('click', end);
qvn.invoke('app_info').then((info) => {
  const question = document.querySelector('.prompt-question');
  if (question && info.shortName) question.textContent = `How is ${info.shortName} working for you?`;
  const radius = Number(info.cornerRadius) || 0;
  root.style.setProperty('--r-window', `${radius}px`);
  if (radius === 0) root.dataset.opaque = '';
}, () => {});
ask();
// The life starts once the card is on screen: `prompt_ready` shows the window, and a busy machine
// may take a while between this script and the show.
requestAnimationFrame(() => {
  const live = () => { if (!started) newLife(LIFE_MS); };
  qvn.invoke('prompt_ready').then(live, live);
});
