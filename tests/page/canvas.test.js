'use strict';
// The drawn ladder and tape against the tables behind them. Every call that draws on the two
// canvases is recorded (in the page, before its scripts run) into a model of what each canvas shows:
// the rectangles filled or cleared, in order, and the texts drawn, each removed again when a later
// rectangle covers its anchor, and moved when the canvas copies itself. The rows in view are then
// read back from the model, column by column, and compared with the rows, cells, texts and classes
// of `book-body` and `tas-body`.
// Texts may be drawn once on a canvas outside the document (a store of rendered texts) and copied
// from there: the model follows each text to where its pixels are copied.

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, emit, nextFrame, depthPayload } = require('./harness');
const { recordCanvasCalls } = require('./canvas-recorder');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

// Runs in the page before its scripts, after the canvas recorder: reads what it recorded.
function recordCanvases() {
  const models = window.__canvasModels;

  const scratch = document.createElement('canvas').getContext('2d');
  const normal = (colour) => {
    scratch.fillStyle = '#010203';
    scratch.fillStyle = colour;
    return scratch.fillStyle;
  };
  const cssVar = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  const colourAt = (m, x, y) => {
    for (let i = m.fills.length - 1; i >= 0; i--) {
      const f = m.fills[i];
      if (x >= f.x && x < f.x + f.w && y >= f.y && y < f.y + f.h) return f.colour;
    }
    return 'transparent';
  };
  // The header's cells shown, as columns of the canvas (the header's shares of the canvas's width).
  const columnsOf = (canvas, headerCells) => {
    const boxes = Array.from(headerCells, (c) => c.getBoundingClientRect());
    const shown = boxes.map((b, i) => (b.width > 0 ? i : -1)).filter((i) => i >= 0);
    const left = boxes[shown[0]].left;
    const scale = canvas.width / (boxes[shown[shown.length - 1]].right - left);
    return shown.map((i) => ({ cell: i, x0: (boxes[i].left - left) * scale, x1: (boxes[i].right - left) * scale }));
  };
  // A text drawn for a cell: the whole text, or its start and an ellipsis when it does not fit.
  const shows = (drawn, text) =>
    drawn === text || (drawn.endsWith('\u2026') && drawn.length > 1 && text.startsWith(drawn.slice(0, -1)));

  // What each row band wholly in view shows: its texts by column (anchors inside the column) and
  // the colour under a point near its left edge.
  function readRows(canvas, rowHeight, scroll, columns) {
    const m = models.get(canvas) || { fills: [], texts: [] };
    const dpr = canvas.width / canvas.clientWidth;
    const out = [];
    const first = Math.ceil(scroll / rowHeight);
    for (let i = first; Math.round(((i + 1) * rowHeight - scroll) * dpr) <= canvas.height; i++) {
      const y0 = Math.round((i * rowHeight - scroll) * dpr);
      const y1 = Math.round(((i + 1) * rowHeight - scroll) * dpr);
      const texts = m.texts.filter((t) => t.y >= y0 && t.y < y1);
      const cells = columns.map((c) => texts.filter((t) => t.x >= c.x0 - 0.5 && t.x <= c.x1 + 0.5));
      const stray = texts.filter((t) => !columns.some((c) => t.x >= c.x0 - 0.5 && t.x <= c.x1 + 0.5));
      out.push({ index: i, cells, stray, colour: colourAt(m, 1, Math.floor((y0 + y1) / 2)) });
    }
    return { rows: out, dpr };
  }

  const BID_SIDE = /^(bid|view-col bid)/;

  // Differences between the ladder canvas and `book-body`, for the rows in view.
  function ladderMismatches() {
    const canvas = document.getElementById('book-canvas');
    const scroll = document.getElementById('book-container').scrollTop;
    const columns = columnsOf(canvas, document.querySelector('#book-fixed-table thead tr').cells);
    const trs = document.getElementById('book-body').rows;
    const { rows, dpr } = readRows(canvas, 17, scroll, columns);
    const problems = [];
    for (const r of rows) {
      const tr = trs[r.index];
      if (r.stray.length) problems.push(`row ${r.index}: text outside every column: ${JSON.stringify(r.stray)}`);
      if (!tr) {
        if (r.colour !== 'transparent' || r.cells.some((c) => c.length)) problems.push(`row ${r.index}: drawn past the last row`);
        continue;
      }
      const level = /price-color-(\d)/.exec(tr.className);
      const want = normal(level ? cssVar('--level-' + level[1]) : cssVar('--level-none'));
      if (r.colour !== want) problems.push(`row ${r.index}: background ${r.colour}, class ${tr.className}`);
      columns.forEach((c, k) => {
        const td = tr.cells[c.cell];
        const text = td.textContent;
        const drawn = r.cells[k];
        if (text === '' ? drawn.length !== 0 : drawn.length !== 1 || !shows(drawn[0].text, text)) {
          problems.push(`row ${r.index} ${td.className}: drawn ${JSON.stringify(drawn.map((t) => t.text))}, table "${text}"`);
          return;
        }
        if (text === '') return;
        const t = drawn[0];
        const align = td.className === 'sep-col' ? 'center' : BID_SIDE.test(td.className) ? 'right' : 'left';
        if (t.align !== align) problems.push(`row ${r.index} ${td.className}: aligned ${t.align}`);
        const px = /exch/.test(td.className) ? 11 : /view-col/.test(td.className) ? 10 : 13;
        if (!t.font.startsWith(px * dpr + 'px')) problems.push(`row ${r.index} ${td.className}: font ${t.font}`);
      });
    }
    return { problems, rows: rows.length, first: rows.length ? rows[0].index : -1 };
  }

  // Differences between the tape canvas and `tas-body`, for the rows in view.
  function tapeMismatches() {
    const canvas = document.getElementById('tas-canvas');
    const scroll = document.getElementById('tas-scroll').scrollTop;
    const columns = columnsOf(canvas, document.querySelector('#tas-head thead tr').cells);
    const trs = document.getElementById('tas-body').rows;
    const { rows } = readRows(canvas, 14, scroll, columns);
    const tint = { 'tas-up': normal(cssVar('--tas-up-bg')), 'tas-down': normal(cssVar('--tas-down-bg')), 'tas-flat': 'transparent' };
    const ink = { 'tas-up': normal(cssVar('--bid')), 'tas-down': normal(cssVar('--ask')), 'tas-flat': normal(cssVar('--text-primary')) };
    const problems = [];
    for (const r of rows) {
      const tr = trs[r.index];
      if (!tr) {
        if (r.colour !== 'transparent' || r.cells.some((c) => c.length)) problems.push(`row ${r.index}: drawn past the last row`);
        continue;
      }
      const dir = /tas-(up|down|flat)/.exec(tr.className)[0];
      const large = /\btas-large\b/.test(tr.className);
      if (!large && r.colour !== tint[dir]) problems.push(`row ${r.index}: background ${r.colour}, class ${tr.className}`);
      columns.forEach((c, k) => {
        const text = tr.cells[c.cell].textContent;
        const drawn = r.cells[k];
        if (text === '' ? drawn.length !== 0 : drawn.length !== 1 || drawn[0].text !== text) {
          problems.push(`row ${r.index} column ${k}: drawn ${JSON.stringify(drawn.map((t) => t.text))}, table "${text}"`);
          return;
        }
        if (text === '') return;
        const t = drawn[0];
        if ((k === 1 || k === 2) && t.colour !== ink[dir]) problems.push(`row ${r.index} column ${k}: ink ${t.colour} for ${dir}`);
        if (large !== t.font.startsWith('bold')) problems.push(`row ${r.index} column ${k}: font ${t.font} for "${tr.className}"`);
        if (t.align !== (k === 3 ? 'left' : 'right')) problems.push(`row ${r.index} column ${k}: aligned ${t.align}`);
      });
    }
    return { problems, rows: rows.length, first: rows.length ? rows[0].index : -1 };
  }

  window.__canvas = {
    ladderMismatches,
    tapeMismatches,
    draws: (id) => (models.get(document.getElementById(id)) || { draws: 0 }).draws,
    textsOf: (canvas) => (models.get(canvas) || { texts: [] }).texts.map((t) => ({ ...t })),
  };
}

const open = (options = {}, responses = {}) => harness.open(responses, { init: [recordCanvasCalls, recordCanvases], ...options });

// A fixed-seed book that changes its depth, its exchange lines and its prices from one update to
// the next, now and then jumping between an empty and a deep book. Runs in the page.
function churnScript() {
  window.__churn = (seed, from, n, check) => {
    const rand = (k) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    const names = ['NSDQ', 'ARCA', '', 'EDGX', 'IEX', 'A-VERY-LONG-VENUE-NAME'];
    const side = (levels, base, step) => Array.from({ length: levels }, (_, i) => {
      const exchanges = Array.from({ length: rand(4) }, () => [names[rand(names.length)], 100 * (1 + rand(3000))]);
      return { price: base + step * i + rand(3) / 100, total_size: 0, exchanges };
    });
    const problems = [];
    let deepest = -1;
    for (let u = from; u < from + n; u++) {
      const levels = u % 97 === 0 ? 0 : u % 89 === 0 ? 50 : rand(51);
      window.__bridge.emit('depth-update', {
        bids: side(levels, 20, -0.01), asks: side(rand(51), 20.01, 0.01),
        best_bid: 20, best_ask: 20.01, spread: 0.01, update_count: u,
        pressure: 1, pressure_z: null, cum100: 0, cum20: 0, cum5: 0, upticks: 0, downticks: 0,
        total_volume: 0, vwap: 0,
      });
      if (check) {
        const r = window.__canvas.ladderMismatches();
        problems.push(...r.problems.map((p) => `update ${u}: ${p}`));
        deepest = Math.max(deepest, r.first);
      }
    }
    return { seed, problems, deepest };
  };
}

const VIEWS = (vap, cum) => ({ get_view_settings: { value: { heatmap: false, volume_at_price: vap, cumulative_depth: cum, heatmap_span: 5 } } });

function level(price, exchanges) {
  return { price, total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges };
}

describe('drawn ladder', () => {
  for (const [name, options, responses] of [
    ['views on, device pixel ratio 1', {}, VIEWS(true, true)],
    ['views off, device pixel ratio 2', { deviceScaleFactor: 2 }, VIEWS(false, false)],
    ['volume only, device pixel ratio 1.5', { deviceScaleFactor: 1.5 }, VIEWS(true, false)],
  ]) {
    test(`a churning book draws what the table holds, scrolled or not (${name})`, async () => {
      const page = await open(options, responses);
      await page.evaluate(() => window.OrloViewsUi && OrloViewsUi.ready);
      await page.evaluate(churnScript);
      // Prints give the volume column something to show.
      await page.evaluate(() => {
        for (let i = 0; i < 50; i++) window.__bridge.emit('trade-update', { time: 't', price: 20 + (i % 7) / 100, size: 100 * i, exchange: 'X' });
      });
      let state = await page.evaluate(() => window.__churn(7, 0, 150, true));
      assert.deepEqual(state.problems, []);
      // Scrolled part of the way down, then to the end, the rows in view are the table's rows there.
      let deepest = 0;
      for (const to of [100, 10000]) {
        await page.evaluate((y) => {
          document.getElementById('book-container').scrollTop = y;
        }, to);
        await nextFrame(page);
        state = await page.evaluate(([s, from]) => window.__churn(s, from, 60, true), [state.seed, 150 + to]);
        assert.deepEqual(state.problems, []);
        deepest = Math.max(deepest, state.deepest);
      }
      assert.ok(deepest > 10, 'checked on a scrolled ladder');
      // Crisp: the canvas has one pixel per device pixel.
      const { width, clientWidth, dpr } = await page.$eval('#book-canvas', (c) => ({ width: c.width, clientWidth: c.clientWidth, dpr: devicePixelRatio }));
      assert.equal(width, Math.round(clientWidth * dpr));
    });
  }

  test('an unchanged update draws nothing; a changed size redraws that cell only', async () => {
    const page = await open({}, VIEWS(false, false));
    const book = depthPayload({
      bids: [level(10, [['A', 100], ['B', 200]]), level(9.99, [['C', 300]])],
      asks: [level(10.01, [['D', 400]])],
    });
    await emit(page, 'depth-update', book);
    const draws = () => page.evaluate(() => window.__canvas.draws('book-canvas'));
    const before = await draws();
    await emit(page, 'depth-update', book);
    assert.equal(await draws(), before);
    const changed = structuredClone(book);
    changed.bids[1].exchanges[0][1] = 350;
    await emit(page, 'depth-update', changed);
    // One cell: its background and its text.
    assert.equal(await draws(), before + 2);
    assert.deepEqual((await page.evaluate(() => window.__canvas.ladderMismatches())).problems, []);
  });

  test('the level colour is painted across the row; rows line up with the header in every column combination', async () => {
    for (const [vap, cum] of [[true, true], [true, false], [false, true], [false, false]]) {
      const page = await open({}, VIEWS(vap, cum));
      await page.evaluate(() => OrloViewsUi.ready);
      await emit(page, 'depth-update', depthPayload({
        bids: [level(10.0, [['NSDQ', 100], ['ARCA', 50]]), level(9.99, [['BATS', 300]])],
        asks: [level(10.01, [['EDGX', 200]])],
      }));
      assert.deepEqual((await page.evaluate(() => window.__canvas.ladderMismatches())).problems, [], `vap ${vap} cum ${cum}`);
      // A short ladder has no scroll bar: the canvas spans the header exactly.
      const { canvas, header } = await page.evaluate(() => {
        const box = (n) => {
          const r = n.getBoundingClientRect();
          return [Math.round(r.left * 10) / 10, Math.round(r.width * 10) / 10];
        };
        return { canvas: box(document.getElementById('book-canvas')), header: box(document.querySelector('#book-fixed-table thead tr')) };
      });
      assert.deepEqual(canvas, header);
      // The second level's colour, read back from the pixels in the middle of its row.
      const pixel = await page.evaluate(() => Array.from(document.getElementById('book-canvas').getContext('2d').getImageData(2, 2 * 17 + 8, 1, 1).data));
      assert.deepEqual(pixel, [56, 94, 199, 255]);
    }
  });

  test('the volume bar under a price is drawn in its cell, buy then sell from the price outwards', async () => {
    const page = await open({}, VIEWS(true, false));
    await page.evaluate(() => OrloViewsUi.ready);
    const book = depthPayload({ bids: [level(10.0, [['A', 100]])], asks: [level(10.02, [['B', 50]])], best_bid: 10, best_ask: 10.02 });
    await emit(page, 'depth-update', book);
    await emit(page, 'trade-update', { time: 't', price: 10.02, size: 12000, exchange: 'X' }); // buy at the ask
    await emit(page, 'trade-update', { time: 't', price: 10.0, size: 3000, exchange: 'X' }); // sell at the bid
    await emit(page, 'depth-update', book);
    // The bottom rows of device pixels of each volume cell: [colour runs, left to right].
    const strips = await page.evaluate(() => {
      const canvas = document.getElementById('book-canvas');
      const ctx = canvas.getContext('2d');
      const th = Array.from(document.querySelectorAll('#book-fixed-table thead th'));
      const left = th[0].getBoundingClientRect().left;
      const run = (cell) => {
        const r = th[cell].getBoundingClientRect();
        const x0 = Math.round(r.left - left);
        const x1 = Math.round(r.right - left);
        const data = ctx.getImageData(x0, 15, x1 - x0, 1).data;
        const runs = [];
        for (let x = 0; x < x1 - x0; x++) {
          const c = data[4 * x + 1] > 150 ? 'bid' : data[4 * x] > 150 && data[4 * x + 1] < 100 ? 'ask' : 'row';
          if (runs.length && runs[runs.length - 1][0] === c) runs[runs.length - 1][1]++;
          else runs.push([c, 1]);
        }
        return { width: x1 - x0, runs };
      };
      return { bid: run(0), ask: run(10) };
    });
    // 10.00 traded a quarter of 10.02's volume, all sold: a quarter of the cell, ask-coloured, at its
    // right edge (next to the price).
    const bid = strips.bid.runs;
    assert.equal(bid[bid.length - 1][0], 'ask');
    assert.ok(Math.abs(bid[bid.length - 1][1] - strips.bid.width / 4) <= 1, JSON.stringify(strips.bid));
    // 10.02: all bought, the whole cell.
    assert.deepEqual(strips.ask.runs, [['bid', strips.ask.width]]);
    const cells = await page.evaluate(() => Array.from(document.querySelectorAll('#book-body tr:first-child td.view-col'), (td) => td.textContent));
    assert.deepEqual(cells, ['3000', '', '', '12.0K']);
    assert.deepEqual((await page.evaluate(() => window.__canvas.ladderMismatches())).problems, []);
  });

  test('the pointer over a level shows its sweep prices; the row is found from the pointer', async () => {
    const page = await open({}, VIEWS(true, true));
    await page.evaluate(() => OrloViewsUi.ready);
    await emit(page, 'depth-update', depthPayload({
      bids: [level(10.0, [['A', 100]]), { price: 9.99, total_size: 300, exchanges: [['A', 200], ['B', 100]] }],
      asks: [level(10.02, [['C', 50]]), level(10.03, [['D', 150]])],
      best_bid: 10, best_ask: 10.02,
    }));
    const box = await page.$eval('#book-canvas', (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top };
    });
    for (const [row, title] of [
      [2, 'Sell 400 @ avg 9.9925  |  Buy 200 @ avg 10.0275'],
      [0, 'Sell 100 @ avg 10.0000  |  Buy 50 @ avg 10.0200'],
      [4, ''],
    ]) {
      await page.mouse.move(box.x + 200, box.y + row * 17 + 8);
      assert.equal(await page.$eval('#book-canvas', (c) => c.title), title, `row ${row}`);
    }
  });
});

describe('text atlas', () => {
  // Far more texts than the atlas holds, each drawn once on its own row of a canvas, then the first
  // ones again once their shelf has been emptied: every row shows its own text, at its anchor, in
  // its style, whether copied from the atlas or (too wide for it) drawn directly.
  test('a small atlas reuses its oldest shelves and every copy shows the right text', async () => {
    const page = await open();
    const result = await page.evaluate(async () => {
      const { createTextAtlas } = await import('./canvas-surface.js');
      const atlas = createTextAtlas({ width: 120, shelves: 2 });
      const target = document.createElement('canvas');
      target.width = 400;
      target.height = 20 * 130;
      const ctx = target.getContext('2d');
      const right = atlas.style({ font: '12px monospace', baseline: 14 }, '#ff0000', 'right', 20);
      const left = atlas.style({ font: 'bold 12px monospace', baseline: 14 }, '#00ff00', 'left', 20);
      const texts = [];
      for (let i = 0; i < 120; i++) texts.push({ text: i === 7 ? 'W'.repeat(40) : 'T' + i * 37, style: i % 2 ? left : right });
      const first = atlas.entry(texts[0].style, texts[0].text);
      const rows = [...texts, ...texts.slice(0, 10)];
      rows.forEach((t, row) => atlas.draw(ctx, t.style, t.text, 200, row * 20, 20));
      const drawn = window.__canvas.textsOf(target);
      const problems = [];
      rows.forEach((t, row) => {
        const here = drawn.filter((d) => d.y >= row * 20 && d.y < row * 20 + 20);
        if (here.length !== 1) return problems.push(`row ${row}: ${JSON.stringify(here)}`);
        const d = here[0];
        if (d.text !== t.text || d.align !== t.style.align || d.font !== t.style.font || Math.abs(d.x - 200) > 0.5 || d.y !== row * 20 + 14) {
          problems.push(`row ${row}: ${JSON.stringify(d)} for ${t.text}`);
        }
      });
      return { problems, firstEvicted: !first.live, again: atlas.entry(texts[0].style, texts[0].text).live };
    });
    assert.deepEqual(result.problems, []);
    assert.equal(result.firstEvicted, true, 'the oldest shelf was emptied');
    assert.equal(result.again, true);
  });
});

describe('drawn tape', () => {
  for (const [name, options] of [['device pixel ratio 1', {}], ['device pixel ratio 2', { deviceScaleFactor: 2 }]]) {
    test(`a fast tape draws what the table holds, once per delivery, scrolled or not (${name})`, async () => {
      const page = await open(options);
      // Large prints are marked by an alert rule; they are drawn bold and framed.
      await page.evaluate(() => window.__bridge.respond('list_alert_rules', {
        value: [{ id: 1, kind: 'large-print', symbol: null, min_size: 900, enabled: true, sound: false, cooldown_seconds: 0 }],
      }));
      await page.evaluate(() => Alerts.open().then(() => Alerts.close()));
      const burst = (from, n) => page.evaluate(([f, k]) => {
        for (let i = f; i < f + k; i++) {
          const price = 10 + ((i * 7919) % 13) / 100;
          window.__bridge.emit('trade-update', { time: '09:30:' + String(i % 60).padStart(2, '0') + '.' + i, price, size: (i * 37) % 1000, exchange: i % 5 ? 'X' + i : null });
        }
      }, [from, n]);
      let at = 0;
      // Bursts of one, a few, more than the view holds, and past the 200 rows the table keeps.
      for (const n of [1, 3, 1, 7, 40, 2, 250, 1]) {
        await burst(at, n);
        at += n;
        await nextFrame(page);
        assert.deepEqual((await page.evaluate(() => window.__canvas.tapeMismatches())).problems, [], `after ${at} prints`);
      }
      await page.evaluate(() => {
        document.getElementById('tas-scroll').scrollTop = 150;
      });
      await nextFrame(page);
      for (const n of [1, 5]) {
        await burst(at, n);
        at += n;
        await nextFrame(page);
        const seen = await page.evaluate(() => window.__canvas.tapeMismatches());
        assert.deepEqual(seen.problems, [], `scrolled, after ${at} prints`);
        assert.ok(seen.first > 0);
      }
      // A connect empties the tape, on the canvas too.
      await page.fill('#symbol-input', 'abat');
      await page.press('#symbol-input', 'Enter');
      await nextFrame(page);
      const empty = await page.evaluate(() => window.__canvas.tapeMismatches());
      assert.deepEqual(empty.problems, []);
      assert.equal(await page.$$eval('#tas-body tr', (r) => r.length), 0);
    });
  }

  test('the header stays in view and the canvas below it when the tape scrolls', async () => {
    const page = await open();
    await page.evaluate(() => {
      for (let i = 0; i < 60; i++) window.__bridge.emit('trade-update', { time: 't' + i, price: 10 + (i % 3) / 100, size: i, exchange: 'X' });
    });
    await nextFrame(page);
    const boxes = () => page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      return { head: r('tas-head').top, headBottom: r('tas-head').bottom, canvas: r('tas-canvas').top, scroll: r('tas-scroll').top };
    });
    const before = await boxes();
    assert.equal(before.head, before.scroll);
    assert.equal(before.canvas, before.headBottom);
    const { scrolled, scrollHeight, header } = await page.$eval('#tas-scroll', (s) => {
      s.scrollTop = 200;
      return { scrolled: s.scrollTop, scrollHeight: s.scrollHeight, header: document.getElementById('tas-head').getBoundingClientRect().height };
    });
    assert.ok(scrolled > 0, 'the tape scrolls');
    // 60 rows of 14 pixels below the header.
    assert.equal(scrollHeight, Math.round(header + 60 * 14));
    assert.deepEqual(await boxes(), before);
    await nextFrame(page);
    assert.deepEqual((await page.evaluate(() => window.__canvas.tapeMismatches())).problems, []);
  });
});
