// The shared styles: the dark and light tokens, a theme switch without reload, reduced motion,
// and styles that take every colour, radius, shadow, timing and font from a token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ok, openPage, records, settingsAnswers } from './harness.mjs';

const PAGES = process.env.QVN_PAGES_DIR || join(new URL('.', import.meta.url).pathname, '../../pages');

const DARK = {
  '--brand-500': '#6d5af8', '--surface-base': 'rgba(15, 13, 30, 0.74)', '--surface-rail': 'rgba(255, 255, 255, 0.028)',
  '--surface-1': 'rgba(255, 255, 255, 0.045)', '--surface-2': 'rgba(255, 255, 255, 0.075)', '--surface-3': 'rgba(255, 255, 255, 0.11)',
  '--surface-sunken': 'rgba(0, 0, 0, 0.18)', '--stroke-1': 'rgba(255, 255, 255, 0.09)', '--text-1': '#f4f3fb',
  '--ok': '#34d399', '--warn': '#fbbf24', '--err': '#fb7185', '--on-ok': '#04140e', '--r-window': '8px', '--titlebar-h': '46px',
};
const LIGHT = {
  '--brand-500': '#6d5af8', '--text-on-brand': '#ffffff', '--surface-base': 'rgba(248, 247, 253, 0.82)',
  '--surface-rail': 'rgba(255, 255, 255, 0.42)', '--surface-1': 'rgba(255, 255, 255, 0.62)', '--surface-2': 'rgba(255, 255, 255, 0.86)',
  '--surface-3': 'rgba(255, 255, 255, 1)', '--surface-sunken': 'rgba(23, 18, 54, 0.045)', '--stroke-1': 'rgba(23, 18, 54, 0.1)',
  '--stroke-2': 'rgba(23, 18, 54, 0.17)', '--brand-soft': 'rgba(109, 90, 248, 0.1)', '--brand-line': 'rgba(109, 90, 248, 0.26)',
  '--text-1': '#17123a', '--text-2': 'rgba(23, 18, 58, 0.72)', '--text-3': 'rgba(23, 18, 58, 0.48)', '--ok': '#0f9d6e',
  '--ok-soft': 'rgba(15, 157, 110, 0.12)', '--ok-deep': '#0a7350', '--on-ok': '#ffffff', '--warn': '#b7791f',
  '--warn-soft': 'rgba(183, 121, 31, 0.13)', '--err': '#d63a5a', '--err-soft': 'rgba(214, 58, 90, 0.12)',
  '--shadow-2': '0 12px 32px rgba(23, 18, 54, 0.12)', '--shadow-3': '0 24px 64px rgba(23, 18, 54, 0.18)',
};
const tokens = (p, names) => p.page.evaluate((list) => Object.fromEntries(list.map((n) => [n, getComputedStyle(document.documentElement).getPropertyValue(n).trim()])), names);

test('dark and light tokens, and a theme switch restyles the open page', async () => {
  for (const file of ['index.html', 'wizard.html', 'details.html', 'prompt.html']) {
    const p = await openPage(file, settingsAnswers({ wizard: ok(records.wizard), answer_detail: ok(records.answer_detail) }), { scheme: 'dark' });
    await p.settle();
    assert.deepEqual(await tokens(p, Object.keys(DARK)), DARK, file);
    const darkText = await p.page.evaluate(() => getComputedStyle(document.body).color);
    await p.page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await tokens(p, Object.keys(LIGHT)), LIGHT, file);
    assert.notEqual(await p.page.evaluate(() => getComputedStyle(document.body).color), darkText);
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).color), 'rgb(23, 18, 58)');
    await p.close();
  }
});

test('reduced motion: no visible transitions, a still waiting bar, a slow spinner', async () => {
  const answers = settingsAnswers({ providers: ok(records['providers.working']) });
  for (const reduced of [false, true]) {
    const p = await openPage('index.html', answers, { reducedMotion: reduced });
    await p.settle();
    // The section a page loads with stands still (it may be a page loaded again as its window shows).
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.section[data-active]')).animationName), 'none');
    await p.page.click('[data-nav="models"]');
    const got = await p.page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        med: getComputedStyle(document.documentElement).getPropertyValue('--t-med').trim(),
        section: css('.section[data-active]').animationName,
        bar: css('[data-waiting] .meter-fill').animationName,
        barOpacity: css('[data-waiting] .meter-fill').opacity,
        spinner: css('.spinner').animationDuration,
        hover: css('.rail-button').transitionDuration.split(',')[0],
      };
    });
    assert.deepEqual(got, reduced
      ? { med: '1ms', section: 'none', bar: 'none', barOpacity: '0.45', spinner: '2.4s', hover: '0.001s' }
      : { med: '220ms', section: 'rise', bar: 'sweep', barOpacity: '1', spinner: '0.8s', hover: '0.12s' });
    await p.close();
  }
});

test('styles take colours, timings and fonts from tokens only', () => {
  const css = readFileSync(join(PAGES, 'styles/app.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  assert.deepEqual(css.match(/#[0-9a-f]{3,8}\b|rgba?\(|hsla?\(|\b\d+(\.\d+)?m?s\b/gi) || [], []);
  for (const declaration of css.match(/(font-family|font)\s*:[^;]+;/g) || []) {
    assert.ok(/var\(--font-|inherit/.test(declaration), declaration);
  }
  // The markup's own colours are the two marks'; the pages carry no style attribute and no inline script.
  for (const file of ['index.html', 'wizard.html', 'details.html', 'prompt.html']) {
    const html = readFileSync(join(PAGES, file), 'utf8');
    assert.deepEqual(html.match(/#[0-9a-f]{6}\b|style="|<script(?![^>]*type="module" src=)/gi) || [], [], file);
  }
});
