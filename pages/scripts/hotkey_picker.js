// The hotkey pickers of the settings window and the wizard. Pressing a picker records new keys:
// the program's hotkeys are off while it records (`capture_hotkeys`), and capture goes off again
// on every exit (a finished combination, Escape, blur, a repaint or section change that removes
// the picker, the page hidden). A finished combination goes to `set_hotkey`.
import { el, keycaps, textOf } from './ui.js';

const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);
const call = (cmd, args) => window.qvn.invoke(cmd, args);

let capture = null; // { picker, id }
// What the page does with the outcome of `set_hotkey`: (id, list) when taken, (id, null, text)
// when refused.
let settled = () => {};
export function onHotkeySet(handler) {
  settled = handler;
}

function startCapture(picker, id) {
  if (capture && capture.picker === picker) return;
  stopCapture();
  capture = { picker, id };
  picker.setAttribute('data-capturing', '');
  picker.setAttribute('aria-pressed', 'true');
  const keysBox = picker.querySelector('.keys');
  if (keysBox) keysBox.hidden = true;
  picker.append(el('span', { class: 'picker-prompt' }, 'Press the new keys…'));
  call('capture_hotkeys', { active: true }).catch(() => {});
}
// Ends recording. Returns whether a recording was running.
export function stopCapture() {
  if (!capture) return false;
  const { picker } = capture;
  capture = null;
  picker.removeAttribute('data-capturing');
  picker.setAttribute('aria-pressed', 'false');
  const prompt = picker.querySelector('.picker-prompt');
  if (prompt) prompt.remove();
  const keysBox = picker.querySelector('.keys');
  if (keysBox) keysBox.hidden = false;
  call('capture_hotkeys', { active: false }).catch(() => {});
  return true;
}
// Whether the picker recording now lies inside `box` (which is about to be drawn again).
export function capturingIn(box) {
  return capture !== null && box.contains(capture.picker);
}
function onPickerKey(e) {
  if (!capture || e.currentTarget !== capture.picker) return;
  e.preventDefault();
  e.stopPropagation();
  if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
    stopCapture();
    return;
  }
  if (MODIFIER_CODES.has(e.code)) return; // wait for the key itself
  const { id } = capture;
  const combo = { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey, code: e.code };
  stopCapture();
  call('set_hotkey', { id, combo }).then((list) => settled(id, list), (error) => settled(id, null, textOf(error)));
}
// The picker of one binding row ({id, label, keys, registered}).
export function picker(row) {
  const p = el('button', {
    type: 'button', class: 'picker', 'aria-pressed': 'false', 'data-picker': row.id,
    'aria-label': `${row.label}: ${(row.keys || []).join('+')}. Press to record new keys.`,
    onclick: (e) => startCapture(e.currentTarget, row.id),
    onkeydown: onPickerKey,
    onblur: () => { if (capture && capture.picker === p) stopCapture(); },
  }, keycaps(row.keys, !row.registered));
  return p;
}
window.addEventListener('blur', stopCapture);
document.addEventListener('visibilitychange', () => { if (document.hidden) stopCapture(); });
window.addEventListener('pagehide', stopCapture);
