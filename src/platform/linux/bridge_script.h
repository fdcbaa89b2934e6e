#pragma once
// The script injected at the start of every page. It gives the page `window.qvn`:
//   invoke(cmd, args)       a program command; resolves with its JSON answer, rejects with a
//                           plain string (the error text)
//   listen(event, handler)  handler({event, payload}) for each event sent to this window;
//                           resolves with a function that stops listening; events that waited
//                           for a reloaded page go to the first listener of their name
//   window.minimize(), toggleMaximize(), close(), hide(), startDragging(),
//   startResizeDragging(edge), isMaximized()   the shell's window operations, each allowed or
//                           refused by the window's grants
// Elements marked data-qvn-drag-region move the window when dragged and toggle maximise on a
// double click. Messages to the shell are JSON texts on the "qvn" channel; answers are JSON
// texts {"ok": value} or {"err": text}.

namespace qvn::gtk {

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.qvn) return;
  const channel = window.webkit.messageHandlers.qvn;
  const send = (message) =>
    channel.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw String(answer.err);
      return answer.ok;
    });
  const shell = (group, op, args) => send({ kind: 'shell', group, op, args: args || {} });
  const listeners = new Map();

  const deliver = (event, payload) => {
    for (const handler of Array.from(listeners.get(event) || [])) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  // Events that waited while the page was loaded again: one nobody listens to yet goes to the
  // first listener of its name (a page may start listening only after its first commands).
  const waiting = new Map();
  const deliverWaiting = (event, payload) => {
    if ((listeners.get(event) || new Set()).size > 0) return deliver(event, payload);
    if (!waiting.has(event)) waiting.set(event, []);
    if (waiting.get(event).length < 64) waiting.get(event).push(payload);
  };

  const listen = (event, handler) =>
    shell('event', 'listen', { event: String(event) }).then(() => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      const held = waiting.get(name);
      if (held) {
        waiting.delete(name);
        for (const payload of held) {
          try { handler({ event: name, payload }); } catch (error) { console.error(error); }
        }
      }
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(handler);
        return shell('event', 'unlisten', { event: name }).catch(() => undefined);
      };
    });

  const frame = Object.freeze({
    minimize: () => shell('window', 'minimize'),
    toggleMaximize: () => shell('window', 'toggle_maximize'),
    close: () => shell('window', 'close'),
    hide: () => shell('window', 'hide'),
    startDragging: () => shell('window', 'start_dragging'),
    startResizeDragging: (edge) => shell('window', 'start_resize_dragging', { edge: String(edge) }),
    isMaximized: () => shell('window', 'is_maximized'),
  });

  Object.defineProperty(window, 'qvn', {
    value: Object.freeze({
      invoke: (cmd, args) =>
        send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
      listen,
      window: frame,
    }),
  });
  // The shell delivers events through this entry (it runs the call in the page).
  Object.defineProperty(window, '__qvnDeliver', { value: deliver });
  Object.defineProperty(window, '__qvnDeliverWaiting', { value: deliverWaiting });

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-qvn-drag-region]')) return;
    if (e.target.closest('button, input, textarea, select, a, [data-qvn-no-drag]')) return;
    e.preventDefault();
    const request = e.detail === 2
      ? shell('window', 'drag_region_toggle_maximize')
      : shell('window', 'start_dragging');
    request.catch(() => undefined);
  });
})();)JS";

} // namespace qvn::gtk
