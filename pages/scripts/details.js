// The details window: the last answer laid out from `answer_detail` (headline, paragraphs, the
// wrong options with why), or an empty state; then the window is sized to the drawn content with
// `fit_details`, which also shows it. "qvn://detail" means a newer answer: draw it again.
import { el, icon } from './ui.js';

const qvn = window.qvn;
const root = document.documentElement;

const area = document.querySelector('[data-detail]');
const copy = document.querySelector('[data-copy]');
const copyLabel = document.querySelector('[data-copy-label]');

for (const b of document.querySelectorAll('[data-window-action="close"]')) {
  b.addEventListener('click', () => qvn.window.close().catch(() => {}));
}
copy.addEventListener('click', () => {
  qvn.invoke('copy_answer').then((done) => {
    if (done !== true) return;
    copy.setAttribute('data-done', '');
    copyLabel.textContent = 'Copied';
  }, () => {});
});

function draw(detail) {
  copy.removeAttribute('data-done');
  copyLabel.textContent = 'Copy';
  if (!detail) {
    copy.disabled = true;
    area.replaceChildren(el('div', { class: 'detail-inner' }, el('div', { class: 'empty', 'data-empty': '' },
      icon('i-empty'),
      el('div', { class: 'empty-title' }, 'No detailed answer yet'),
      el('div', { class: 'empty-note' }, 'Press your answer keys over a question to see its reasoning here.'))));
    return;
  }
  copy.disabled = false;
  const parts = [el('div', { class: 'answer', 'data-answer': '' },
    el('span', { class: 'tick-disc' }, icon('i-tick')),
    el('div', { class: 'answer-headline' }, detail.headline || 'The answer'))];
  const paragraphs = detail.explanation || [];
  if (paragraphs.length) parts.push(el('div', { class: 'explain', 'data-explanation': '' }, paragraphs.map((p) => el('p', {}, p))));
  const rejected = detail.rejected || [];
  if (rejected.length) {
    parts.push(el('h2', { class: 'rejected-head' }, 'Why the others are wrong'));
    // A list with its role said outright: the engine drops list semantics from an unmarked list.
    parts.push(el('ul', { class: 'rejected', role: 'list', 'data-rejected': '' }, rejected.map((r) => el('li', { class: 'rejected-row' },
      el('span', { class: 'rejected-label' }, r.label), el('span', { class: 'rejected-note' }, r.note)))));
  }
  area.replaceChildren(el('div', { class: 'detail-inner' }, parts));
}

// The window's height for the drawn content: title bar, the whole answer area and the action bar.
function contentHeight() {
  const frame = document.querySelector('.window');
  const border = frame.offsetHeight - frame.clientHeight;
  const bar = document.querySelector('.titlebar').offsetHeight;
  const foot = document.querySelector('.actions-bar').offsetHeight;
  const style = getComputedStyle(area);
  const inner = area.firstElementChild ? area.firstElementChild.getBoundingClientRect().height : 0;
  return Math.ceil(bar + inner + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + foot + border);
}

let round = 0;
function load() {
  const mine = ++round;
  qvn.invoke('answer_detail').then((detail) => detail, () => null).then((detail) => {
    if (mine !== round) return;
    draw(detail);
    area.scrollTop = 0;
    requestAnimationFrame(() => {
      qvn.invoke('fit_details', { height: contentHeight() }).catch(() => {});
      area.focus({ preventScroll: true });
    });
  });
}

qvn.invoke('app_info').then((info) => {
  for (const node of document.querySelectorAll('[data-bind]')) {
    const value = info[node.dataset.bind];
    if (value !== undefined && value !== null) node.textContent = String(value);
  }
  const radius = Number(info.cornerRadius) || 0;
  root.style.setProperty('--r-window', `${radius}px`);
  if (radius === 0) root.dataset.opaque = '';
}, () => {});
load();
qvn.listen('qvn://detail', load).catch(() => {});
