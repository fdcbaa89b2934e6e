// The small DOM helpers every page draws with. Strings always become text nodes, so text from
// outside is never read as markup.

// The sprite's own namespace, for the icons made by script.
export const SVG = document.querySelector('svg').namespaceURI;

// el('div', {class: 'x', 'data-y': '1', onclick: fn}, 'text', child, ...): null, undefined and
// false attributes and children are skipped; `on…` attributes become event listeners.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}
export function append(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
export function icon(id, extra) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', extra ? `icon ${extra}` : 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}
export function keycaps(keys, unheld) {
  const box = el('span', { class: 'keys', 'data-unheld': unheld || null });
  (keys || []).forEach((key, i) => {
    if (i) box.append(el('span', { class: 'key-sep' }, '+'));
    box.append(el('kbd', { class: 'key' }, key));
  });
  return box;
}
export function badge(text, tone) {
  return el('span', { class: 'badge', 'data-tone': tone || null }, text);
}
export function notice(text, calm) {
  return el('div', { class: calm ? 'notice notice--calm' : 'notice', role: calm ? 'status' : 'alert' },
    el('span', { class: 'notice-text' }, text));
}
// button('Reset', 'ghost tiny', fn, attrs): the kinds become btn--ghost btn--tiny.
export function button(text, kind, onclick, attrs) {
  return el('button', { type: 'button', class: `btn${kind ? ` btn--${kind.split(' ').join(' btn--')}` : ''}`, onclick, ...attrs }, text);
}
// The text of a refused command (the bridge rejects with a string).
export const textOf = (error) => (typeof error === 'string' ? error : String(error && error.message ? error.message : error));
