'use strict';
// The drawn statistics, top of book and footer against the elements behind them. Every text drawn
// on the four bar canvases is recorded (canvas-recorder.js); after each step the texts each canvas
// shows, left to right, must be the texts of its elements in document order, in each element's
// colour, opacity and font, and each where the document would lay it out: the elements are moved
// out of the canvas for a moment, laid out as plain HTML, and measured.

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, emit, depthPayload } = require('./harness');
const { recordCanvasCalls } = require('./canvas-recorder');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

const BARS = ['stats-canvas', 'volume-canvas', 'tob-canvas', 'footer-canvas'];

// Runs in the page: what is wrong with each bar's drawing, as texts (none when all is right).
function barMismatches(ids) {
  const scratch = document.createElement('canvas').getContext('2d');
  const normal = (colour) => {
    scratch.fillStyle = '#010203';
    scratch.fillStyle = colour;
    return scratch.fillStyle;
  };
  const problems = [];
  for (const id of ids) {
    const canvas = document.getElementById(id);
    const dpr = window.devicePixelRatio;
    if (canvas.clientWidth === 0) {
      problems.push(id + ': not shown');
      continue;
    }
    if (canvas.width !== Math.round(canvas.clientWidth * dpr) || canvas.height !== Math.round(canvas.clientHeight * dpr)) {
      problems.push(`${id}: backing store ${canvas.width}x${canvas.height} for ${canvas.clientWidth}x${canvas.clientHeight} CSS px at ${dpr}`);
    }
    // A row wider than its bar is cut at the bar's edge: only texts that start inside count.
    const m = window.__canvasModels.get(canvas) || { texts: [] };
    const drawn = m.texts.filter((t) => t.x < canvas.width).sort((a, b) => a.x - b.x);
    const kids = Array.from(canvas.children);
    const width = canvas.clientWidth;
    // Where the document puts each text: the elements laid out in the bar in place of the canvas.
    const origin = canvas.getBoundingClientRect().left;
    const bar = canvas.parentElement;
    canvas.style.display = 'none';
    for (const k of kids) bar.insertBefore(k, canvas);
    const laidOut = kids
      .filter((k) => getComputedStyle(k).display !== 'none' && k.textContent !== '')
      .map((k) => {
        const range = document.createRange();
        range.selectNodeContents(k);
        return { k, left: range.getBoundingClientRect().left - origin };
      })
      .filter((e) => e.left < width);
    for (const k of kids) canvas.appendChild(k);
    canvas.style.display = '';
    const expected = laidOut.map((e) => e.k);
    const lefts = laidOut.map((e) => e.left);
    const want = expected.map((k) => k.textContent);
    const got = drawn.map((t) => t.text);
    if (JSON.stringify(want) !== JSON.stringify(got)) {
      problems.push(`${id}: drew ${JSON.stringify(got)}, the document says ${JSON.stringify(want)}`);
      continue;
    }
    expected.forEach((k, i) => {
      const t = drawn[i];
      const s = getComputedStyle(k);
      if (t.colour !== normal(s.color)) problems.push(`${id} "${t.text}": colour ${t.colour}, styled ${s.color}`);
      if (Math.abs(t.alpha - Number(s.opacity)) > 1e-6) problems.push(`${id} "${t.text}": opacity ${t.alpha}, styled ${s.opacity}`);
      const size = parseFloat(s.fontSize) * dpr + 'px';
      const bold = Number(s.fontWeight) >= 600;
      if (!t.font.includes(size) || t.font.includes('bold') !== bold) {
        problems.push(`${id} "${t.text}": font ${t.font}, styled ${s.fontWeight} ${s.fontSize}`);
      }
      if (Math.abs(t.x / dpr - lefts[i]) > 0.75) problems.push(`${id} "${t.text}": at ${t.x / dpr}, laid out at ${lefts[i]}`);
      if (!(t.y > 0 && t.y <= canvas.height)) problems.push(`${id} "${t.text}": baseline ${t.y} outside the canvas`);
    });
  }
  return problems;
}

const open = (options = {}) => harness.open({}, { init: [recordCanvasCalls], ...options });
const check = (page, step) =>
  page.evaluate(barMismatches, BARS).then((problems) => assert.deepEqual(problems, [], step));

function health(overrides) {
  return {
    transport: 'ws', state: 'live', next_attempt_ms: null, messages: 10, messages_per_second: 5,
    last_message_age_ms: 12, gaps: 0, missed: 0, reconnects: 0, stale: false, gateway_notice: null, ...overrides,
  };
}

// A churn of statistics: classes flip, texts widen past an element's minimum width and narrow again,
// unknown values come and go, the count gains digits; a stale feed dims the top of book and shows
// its badge beside it; the bars hidden and shown again.
const STEPS = [
  ['first book', ['depth-update', depthPayload({ best_bid: 12.3, best_ask: 12.31, spread: 0.01, update_count: 1,
    pressure: 1.2, pressure_z: 1.5, cum100: 0.6, cum20: -0.7, cum5: 0.1, upticks: 3, downticks: 1,
    total_volume: 1500, vwap: 12.305 })]],
  ['classes flip, ticks widen', ['depth-update', depthPayload({ best_bid: 12.29, best_ask: 12.31, spread: 0.02,
    update_count: 2, pressure: 0.8, pressure_z: -2.25, cum100: -3.3, cum20: 0, cum5: 12.5, upticks: 3, downticks: 1234,
    total_volume: 2500000, vwap: 12.3 })]],
  ['unknowns and a long count', ['depth-update', depthPayload({ best_bid: null, best_ask: 0.4567, spread: null,
    update_count: 1234567, pressure: null, pressure_z: null, cum100: null, cum20: null, cum5: null, upticks: 0,
    downticks: 0 })]],
  ['narrow again', ['depth-update', depthPayload({ best_bid: 1, best_ask: 1.01, spread: 0.01, update_count: 9,
    pressure: 1, pressure_z: 0, cum100: 0, upticks: 1, downticks: 1, total_volume: 999, vwap: 1.005 })]],
  ['stale feed', ['feed-health', health({ stale: true, last_message_age_ms: 12999, messages_per_second: 0 })]],
  ['fresh again', ['depth-update', depthPayload({ best_bid: 1.02, best_ask: 1.03, spread: 0.01, update_count: 10 })]],
  ['statistics hidden and shown', 'stats'],
];

describe('drawn bars', () => {
  for (const dpr of [1, 2]) {
    test(`the bars draw their elements' texts where and as the document would (device pixel ratio ${dpr})`, async () => {
      const page = await open({ deviceScaleFactor: dpr });
      await check(page, 'before any event');
      for (const [step, action] of STEPS) {
        if (action === 'stats') {
          await page.click('#stats-checkbox');
          await page.click('#stats-checkbox');
          // Shown again: the bars take their size at the next layout and draw then.
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
        } else {
          await emit(page, action[0], action[1]);
        }
        await check(page, step);
      }
      assert.deepEqual(page.pageErrors, []);
    });
  }

  test('an update draws only the texts it changed, inside the update', async () => {
    const page = await open();
    const draws = await page.evaluate(([payload]) => {
      const m = window.__canvasModels;
      const ids = ['stats-canvas', 'volume-canvas', 'tob-canvas', 'footer-canvas'];
      const count = () => ids.map((id) => (m.get(document.getElementById(id)) || { draws: 0 }).draws);
      // Synchronous: no microtask runs between two updates here, so what is counted was drawn
      // inside the update itself.
      const perUpdate = [];
      for (let i = 1; i <= 5; i++) {
        const before = count();
        window.__bridge.emit('depth-update', { ...payload, update_count: i, pressure: 1 + i / 10 });
        perUpdate.push(count().map((n, k) => n - before[k]));
      }
      return perUpdate;
    }, [depthPayload({ best_bid: 5, best_ask: 5.01, spread: 0.01 })]);
    // [statistics, volume, top of book, footer] drawing calls per update. The first update changes
    // widths ("--" becomes numbers), so those bars are laid out and drawn whole; a zero volume and
    // VWAP keep what is shown, so that bar never draws.
    const what = JSON.stringify(draws);
    assert.ok(draws[0][0] > 2 && draws[0][2] > 0 && draws[0][3] > 0 && draws[0][1] === 0, what);
    // Then only the pressure and the count change: one clear and one text each, the top of book
    // and the volume nothing.
    for (const d of draws.slice(1)) assert.deepEqual(d, [2, 0, 0, 2], what);
  });
});
