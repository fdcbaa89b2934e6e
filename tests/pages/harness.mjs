// The page test bench: the pages of pages/ served by a small local server with the program's
// content security policy, headless Chromium through playwright-core, and a mock `window.qvn`
// answering from the records that fixture_writer writes with the core's own writers.
// A page fails its test on any console error, uncaught error, CSP violation or request that
// leaves the local server.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const source = resolve(new URL('.', import.meta.url).pathname, '../..');
const PAGES = process.env.QVN_PAGES_DIR || join(source, 'pages');
const WRITER = process.env.QVN_PAGE_FIXTURES || join(source, 'build/tests/pages/page_fixture_writer');
const CHROMIUM = process.env.QVN_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.QVN_ARTIFACTS || join(source, 'build/test-artifacts');

export const fixtures = JSON.parse(execFileSync(WRITER, { encoding: 'utf8' }));
export const records = fixtures.records;
export const HOSTILE = fixtures.hostile;

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

function startServer() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    // The browser asks for an icon of its own accord; the program's shell does not serve one.
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = join(PAGES, path);
    const type = TYPES[extname(path)];
    if (!file.startsWith(PAGES) || !type) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type === 'text/html') headers['content-security-policy'] = fixtures.csp;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

// The mock bridge, run in the page before its own scripts. `setup.answers` maps a command to
// {ok: value}, {ok: value, after: ms}, {err: text} or {select: list, by: key}; a command not in it fails as the program
// fails an unknown one.
function mockBridge(setup) {
  const calls = [];
  const windowCalls = [];
  const listeners = new Map();
  const violations = [];
  const state = { maximized: false, answers: setup.answers };
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const invoke = (cmd, args) => {
    calls.push({ cmd, args: clone(args === undefined ? {} : args) });
    const answer = state.answers[cmd];
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    // {select: list, by: key}: the list with `selected` on the row whose id is the argument.
    if (answer.select) return Promise.resolve(clone(answer.select).map((row) => ({ ...row, selected: row.id === args[answer.by] })));
    if ('err' in answer) return Promise.reject(answer.err);
    // {ok: value, after: ms}: an answer that takes its time (the page's clock runs it).
    if (answer.after) return new Promise((done) => setTimeout(() => done(clone(answer.ok)), answer.after));
    return Promise.resolve(clone(answer.ok));
  };
  const listen = (event, handler) => {
    if (setup.noEvents) return Promise.reject('event.listen not allowed on window "prompt"');
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => listeners.get(event).delete(handler));
  };
  const op = (name) => (...args) => {
    windowCalls.push({ op: name, args });
    if (setup.refuse && setup.refuse.includes(name)) return Promise.reject(`window.${name} not allowed`);
    if (name === 'toggleMaximize') state.maximized = !state.maximized;
    if (name === 'isMaximized') return Promise.resolve(state.maximized);
    return Promise.resolve(null);
  };
  const frame = {};
  for (const name of ['minimize', 'toggleMaximize', 'close', 'hide', 'startDragging', 'startResizeDragging', 'isMaximized']) frame[name] = op(name);
  Object.defineProperty(window, 'qvn', { value: Object.freeze({ invoke, listen, window: Object.freeze(frame) }) });
  window.__qvn = {
    calls, windowCalls, violations, state,
    emit(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) handler({ event, payload: clone(payload) });
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
  };
}

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'] });
});
after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((done) => server.close(done));
});

export const ok = (value) => ({ ok: value === undefined ? null : value });

// Opens a page with the given answers. Options: width, height, scheme ('dark'|'light'),
// reducedMotion, noEvents (the prompt window may not listen), clock (install a controlled clock
// before the page loads), refuse (window operations refused).
export async function openPage(file, answers, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width || 900, height: options.height || 660 },
    colorScheme: options.scheme || 'dark',
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
    deviceScaleFactor: 1,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const origin = `http://127.0.0.1:${server.address().port}`;
  page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) problems.push(`outside request: ${r.url()}`); });
  // A controlled clock stands still from the start: timers run only when a test runs it on.
  if (options.clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(mockBridge, { answers, noEvents: Boolean(options.noEvents), refuse: options.refuse || [] });
  await page.goto(`${origin}/${file}`);
  const handle = {
    page,
    problems,
    async settle() {
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    },
    calls: (cmd) => page.evaluate((c) => window.__qvn.calls.filter((x) => !c || x.cmd === c), cmd),
    windowCalls: () => page.evaluate(() => window.__qvn.windowCalls),
    emit: async (event, payload) => { await page.evaluate(([e, p]) => window.__qvn.emit(e, p), [event, payload]); await handle.settle(); },
    answer: (cmd, answer) => page.evaluate(([c, a]) => { window.__qvn.state.answers[c] = a; }, [cmd, answer]),
    // Ends the test's use of the page: no console error, CSP violation, outside request, and no
    // hostile markup that ran.
    async close() {
      const { violations, pwned } = await page.evaluate(() => ({ violations: window.__qvn.violations, pwned: window.__pwned || 0 }));
      await context.close();
      assert.deepEqual([...problems, ...violations.map((v) => `csp: ${v}`)], []);
      assert.equal(pwned, 0, 'a hostile string ran as markup');
    },
  };
  return handle;
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// The answers a settings page gets in its usual state; `over` replaces some.
export function settingsAnswers(over = {}) {
  return {
    app_info: ok({ ...records.app_info, cornerRadius: 8 }),
    hotkeys: ok(records.hotkeys),
    answer_modes: ok(records.answer_modes),
    providers: ok(records.providers),
    ollama_panel: ok(records.ollama),
    account: ok(records.account),
    feedback: ok(records.feedback),
    updates: ok(records.updates),
    preferences: ok(records.preferences),
    capture_hotkeys: ok(null),
    check_affiliate: ok(null),
    take_feedback_draft: ok(null),
    ...over,
  };
}
