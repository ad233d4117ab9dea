'use strict';
// The order-flow views of the page (heatmap, volume at price, cumulative depth) in headless
// Chromium, driven through the fake shell bridge. The heatmap's sampling timer is stopped and its
// samples are taken by calling `tick` with chosen times, so every column is known.

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, calls, emit, depthPayload, exposeModules, nextFrame } = require('./harness');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

const PERIOD = 250;
// An aligned start time after anything the page's own (stopped) timer may have sampled.
const T0 = Math.ceil((Date.now() + 86400000) / PERIOD) * PERIOD;
const BACKGROUND = [14, 14, 14];

function level(price, size, exchange = 'NSDQ') {
  return { price, total_size: size, exchanges: [[exchange, size]] };
}

function depth(bids, asks, extra = {}) {
  return depthPayload({
    bids,
    asks,
    spread: bids.length && asks.length ? asks[0].price - bids[0].price : null,
    best_bid: bids.length ? bids[0].price : null,
    best_ask: asks.length ? asks[0].price : null,
    update_count: 1,
    ...extra,
  });
}

const trade = (price, size, exchange = 'ARCA') => ({ time: '10:00:00', price, size, exchange });

const VIEWS_ON = { heatmap: true, volume_at_price: true, cumulative_depth: true, heatmap_span: 1 };

// Opens a wide page with the views on and the heatmap's timer stopped.
async function viewsPage(viewSettings = VIEWS_ON, width = 1280, options = {}) {
  const page = await harness.open({ get_view_settings: { value: viewSettings } }, options);
  await page.setViewportSize({ width, height: 520 });
  await page.evaluate(() => OrloViewsUi.ready);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.evaluate(() => {
    OrloViewsUi.heatmap.stop();
    OrloViewsUi.heatmap.resized();
  });
  return page;
}

const tick = (page, t) => page.evaluate((time) => OrloViewsUi.heatmap.tick(time), t);

// The pixel in the middle of the cell of sample k at a price, on the given canvas.
async function cellPixel(page, k, price, canvasId = 'heatmap-cells') {
  return page.evaluate(
    ([sample, p, id]) => {
      const hm = OrloViewsUi.heatmap;
      const r = hm.cellRect(sample, p);
      if (r === null) return null;
      const x = Math.floor((r.x0 + r.x1 - 1) / 2);
      const y = Math.floor((r.y0 + r.y1 - 1) / 2);
      return Array.from(document.getElementById(id).getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));
    },
    [k, price, canvasId],
  );
}

const colourOf = (page, size, scale) => page.evaluate(([s, m]) => OrloHeatmap.colourOf(s, m), [size, scale]);

describe('buy/sell classification', () => {
  test('a table of prints against the prevailing book and the previous print', async () => {
    const page = await harness.open();
    // [price, best bid, best ask, previous print, expected]
    const cases = [
      [10.02, 10.0, 10.02, null, 'buy'], // at the ask
      [10.05, 10.0, 10.02, 10.0, 'buy'], // through the ask
      [10.0, 10.0, 10.02, null, 'sell'], // at the bid
      [9.98, 10.0, 10.02, 10.05, 'sell'], // through the bid
      [10.01, 10.0, 10.02, 10.0, 'buy'], // inside, up-tick
      [10.01, 10.0, 10.02, 10.02, 'sell'], // inside, down-tick
      [10.01, 10.0, 10.02, 10.01, 'split'], // inside, same price
      [10.01, 10.0, 10.02, null, 'split'], // inside, first print
      [10.0, 10.0, 10.0, 9.99, 'buy'], // locked book: the ask test comes first
      [10.01, null, 10.02, 10.0, 'buy'], // no bids: the tape decides below the ask
      [10.01, 10.0, null, 10.03, 'sell'], // no asks: the tape decides above the bid
      [10.03, null, null, null, 'split'], // empty book, first print
      [0.1 + 0.2, 0.2, 0.3, null, 'buy'], // floating noise does not move a print off the ask
    ];
    const got = await page.evaluate(
      (rows) => rows.map(([p, b, a, prev]) => OrloViews.classifyPrint(p, b, a, prev)),
      cases,
    );
    assert.deepEqual(
      got,
      cases.map((c) => c[4]),
    );
  });
});

describe('volume at price', () => {
  test('trades are split by side at the book prevailing when they print; a new symbol starts over', async () => {
    const page = await viewsPage();
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    await emit(page, 'depth-update', depth([level(10.0, 300)], [level(10.02, 200)]));
    await emit(page, 'trade-update', trade(10.02, 100)); // buy
    await emit(page, 'trade-update', trade(10.0, 50)); // sell
    await emit(page, 'trade-update', trade(10.01, 30)); // inside, up from 10.00: buy
    await emit(page, 'trade-update', trade(10.01, 20)); // inside, same: split
    await emit(page, 'depth-update', depth([level(10.02, 300)], [level(10.04, 200)])); // the book moves up
    await emit(page, 'trade-update', trade(10.02, 40)); // now at the bid: sell
    await emit(page, 'trade-update', trade(10.02, 0)); // nothing
    await emit(page, 'trade-update', trade(10.02, -5)); // nothing

    const at = (p) => page.evaluate((x) => OrloViewsUi.vap.at(x), p);
    assert.deepEqual(await at(10.02), { buy: 100, sell: 40, total: 140 });
    assert.deepEqual(await at(10.0), { buy: 0, sell: 50, total: 50 });
    assert.deepEqual(await at(10.01), { buy: 40, sell: 10, total: 50 });
    assert.deepEqual(await at(10.03), { buy: 0, sell: 0, total: 0 });

    // A reconnect to the same symbol keeps the session's volume; another symbol drops it.
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    assert.deepEqual(await at(10.02), { buy: 100, sell: 40, total: 140 });
    await emit(page, 'connection-status', { connected: true, symbol: 'TSLA', ibkr_rows: 10, protocol: 'ws' });
    assert.deepEqual(await at(10.02), { buy: 0, sell: 0, total: 0 });
    // The first print of the new session has no previous print to compare with.
    await emit(page, 'trade-update', trade(10.03, 10));
    assert.deepEqual(await at(10.03), { buy: 5, sell: 5, total: 10 });
  });

  test('cumulative depth runs from the top of book and gives the average sweep price', async () => {
    const page = await harness.open();
    const got = await page.evaluate(() =>
      OrloViews.cumulativeDepth([
        { price: 10.0, total_size: 100, exchanges: [] },
        { price: 9.99, exchanges: [['A', 200], ['', 100]] }, // no total: the exchanges add up
        { price: 9.98, total_size: 0, exchanges: [] },
        { price: null, total_size: 500, exchanges: [] }, // a level without a price ends the walk
        { price: 9.96, total_size: 500, exchanges: [] },
      ]),
    );
    assert.equal(got.length, 3);
    assert.deepEqual(
      got.map((c) => c.total),
      [100, 400, 400],
    );
    assert.equal(got[0].sweepPrice, 10.0);
    assert.ok(Math.abs(got[1].sweepPrice - (100 * 10.0 + 300 * 9.99) / 400) < 1e-12);
    assert.ok(Math.abs(got[2].sweepPrice - got[1].sweepPrice) < 1e-12);
  });
});

// Each ladder row's view cells: [bid vol, bid cum, ask cum, ask vol] texts.
const viewCells = (page) =>
  page.$$eval('#book-body tr', (rows) =>
    rows.map((r) => ({ cells: Array.from(r.querySelectorAll('td.view-col'), (c) => c.textContent) })),
  );

describe('ladder columns', () => {
  test('volume at price and cumulative depth beside each side, updated by trades between depth updates', async () => {
    const page = await viewsPage();
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    const book = depth(
      [level(10.0, 100), { price: 9.99, total_size: 300, exchanges: [['A', 200], ['B', 100]] }],
      [level(10.02, 50), level(10.03, 150)],
    );
    await emit(page, 'depth-update', book);
    assert.deepEqual(await viewCells(page), [
      { cells: ['', '100', '50', ''] },
      { cells: ['', '400', '200', ''] },
      { cells: ['', '', '', ''] },
    ]);

    await emit(page, 'trade-update', trade(10.02, 12000)); // buy at the ask
    await emit(page, 'trade-update', trade(10.0, 3000)); // sell at the bid
    await emit(page, 'trade-update', trade(10.03, 3000)); // buy through the ask
    await page.waitForTimeout(400); // the ladder takes trades in at most every 200 ms
    const cells = await viewCells(page);
    assert.deepEqual(cells.map((r) => r.cells), [
      ['3000', '100', '50', '12.0K'],
      ['', '400', '200', '3000'],
      ['', '', '', ''],
    ]);

    // Switching a column off hides its header and empties its cells; on again fills them.
    await page.uncheck('#cum-checkbox');
    assert.equal(await page.isVisible('#book-fixed-table th.bid-cum'), false);
    assert.equal(await page.isVisible('#book-fixed-table th.bid-vap'), true);
    assert.deepEqual((await viewCells(page))[0].cells, ['3000', '', '', '12.0K']);
    await page.check('#cum-checkbox');
    assert.equal(await page.isVisible('#book-fixed-table th.bid-cum'), true);
    assert.deepEqual((await viewCells(page))[0].cells, ['3000', '100', '50', '12.0K']);
  });
});

describe('heatmap history', () => {
  test('the ring keeps exactly its span and drops the oldest', async () => {
    const page = await harness.open();
    const got = await page.evaluate(() => {
      const ring = new OrloHeatmap.HistoryRing(1000, 250, 2);
      const seen = [];
      for (let i = 0; i < 6; i++) {
        const lv = [{ price: 10 + i / 100, total_size: 100 + i, exchanges: [] }];
        ring.push(i * 250, lv, [], 10, null, 0, 100000);
        seen.push({ first: ring.first, length: ring.length });
      }
      const held = [];
      for (let k = ring.first; k <= ring.latest; k++) held.push([k, ring.time[k % ring.capacity], ring.levels(k)]);
      return { capacity: ring.capacity, seen, held, oldGone: ring.has(1), full: new OrloHeatmap.HistoryRing(30 * 60000, 250, 50).capacity };
    });
    assert.equal(got.capacity, 4);
    assert.deepEqual(
      got.seen.map((s) => s.length),
      [1, 2, 3, 4, 4, 4],
    );
    assert.deepEqual(
      got.seen.map((s) => s.first),
      [0, 0, 0, 0, 1, 2],
    );
    assert.equal(got.oldGone, false);
    assert.deepEqual(got.held, [
      [2, 500, [[200, 102]]],
      [3, 750, [[300, 103]]],
      [4, 1000, [[400, 104]]],
      [5, 1250, [[500, 105]]],
    ]);
    // The heatmap's own ring holds thirty minutes of 250 ms samples.
    assert.equal(got.full, 7200);
  });

  test('the real ring fills to 30 minutes of samples and then stays there', async () => {
    const page = await viewsPage();
    await emit(page, 'depth-update', depth([level(10.0, 300)], [level(10.02, 200)]));
    const got = await page.evaluate(
      ([t0, period]) => {
        const hm = OrloViewsUi.heatmap;
        const lengths = [];
        for (let i = 0; i < 7300; i++) {
          hm.tick(t0 + i * period);
          if (i === 7198 || i === 7199 || i === 7200 || i === 7299) lengths.push(hm.ring.length);
        }
        const r = hm.ring;
        return { lengths, span: r.time[r.latest % r.capacity] - r.time[r.first % r.capacity] + period, first: r.first };
      },
      [T0, PERIOD],
    );
    assert.deepEqual(got.lengths, [7199, 7200, 7200, 7200]);
    assert.equal(got.span, 30 * 60 * 1000);
    assert.equal(got.first, 100);
  });
});

describe('heatmap drawing', () => {
  test('scripted depth and trades give the expected cells, lines and dots', async () => {
    const page = await viewsPage();
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    // Sample 0: bids 10.00 x 50, 9.99 x 20; asks 10.02 x 80, 10.03 x 10.
    await emit(page, 'depth-update', depth([level(10.0, 50), level(9.99, 20)], [level(10.02, 80), level(10.03, 10)]));
    await tick(page, T0);
    // Sample 1: the 10.00 bid grows to 90 and 9.99 is pulled; a buy prints at the ask.
    await emit(page, 'depth-update', depth([level(10.0, 90)], [level(10.02, 80), level(10.03, 10)]));
    await emit(page, 'trade-update', trade(10.02, 400));
    await tick(page, T0 + PERIOD);
    // Samples 2..5: a quiet book is still sampled; a sell prints at the bid in sample 3.
    await tick(page, T0 + 2 * PERIOD);
    await emit(page, 'trade-update', trade(10.0, 100));
    await tick(page, T0 + 3 * PERIOD);
    await tick(page, T0 + 4 * PERIOD);
    await tick(page, T0 + 5 * PERIOD);

    const state = await page.evaluate(() => {
      const hm = OrloViewsUi.heatmap;
      return { first: hm.ring.first, latest: hm.ring.latest, scale: hm.scale(), geo: hm.geometry() };
    });
    assert.deepEqual([state.first, state.latest, state.scale], [0, 5, 100]);
    // One minute of 250 ms samples across the canvas; the newest column ends at the right edge.
    assert.equal(state.geo.samplesInSpan, 240);
    const last = await page.evaluate(() => OrloViewsUi.heatmap.cellRect(5, 10.0));
    assert.equal(last.x1, state.geo.W);
    // Higher prices are higher up, one row per cent.
    const r100 = await page.evaluate(() => OrloViewsUi.heatmap.cellRect(0, 10.0));
    const r101 = await page.evaluate(() => OrloViewsUi.heatmap.cellRect(0, 10.01));
    assert.equal(r100.y0 - r101.y0, state.geo.rowPx);

    const expect = async (k, price, size) => {
      const want = size > 0 ? await colourOf(page, size, 100) : BACKGROUND;
      assert.deepEqual(await cellPixel(page, k, price), want, `sample ${k} at ${price}`);
    };
    await expect(0, 10.0, 50);
    await expect(0, 9.99, 20);
    await expect(0, 10.01, 0); // the spread is empty
    await expect(0, 10.02, 80);
    await expect(0, 10.03, 10);
    await expect(1, 10.0, 90); // grown
    await expect(1, 9.99, 0); // pulled
    await expect(5, 10.0, 90); // still there on a quiet book
    await expect(5, 10.03, 10);
    assert.notDeepEqual(await colourOf(page, 50, 100), await colourOf(page, 90, 100));

    // A buy dot at 10.02 in sample 1, a sell dot at 10.00 in sample 3; the best bid line; nothing
    // in the middle of the spread.
    const dotAt = (k, price) => cellPixel(page, k, price, 'heatmap-dots');
    assert.deepEqual(await dotAt(1, 10.02), [0, 200, 80]);
    assert.deepEqual(await dotAt(3, 10.0), [220, 50, 50]);
    const linePixel = await page.evaluate(() => {
      const hm = OrloViewsUi.heatmap;
      const r = hm.cellRect(4, 10.0);
      const y = r.y0 + Math.floor((r.y1 - r.y0) / 2);
      return Array.from(document.getElementById('heatmap-overlay').getContext('2d').getImageData(r.x1 - 1, y, 1, 1).data);
    });
    assert.deepEqual(linePixel, [0, 200, 80, 255]); // the bid line
    const spread = await page.evaluate(() => {
      const r = OrloViewsUi.heatmap.cellRect(4, 10.01);
      return Array.from(document.getElementById('heatmap-overlay').getContext('2d').getImageData(r.x1 - 1, r.y0 + 1, 1, 1).data);
    });
    assert.equal(spread[3], 0);

    // The dot's area follows the size.
    for (const [a, b] of [[400, 1600], [900, 3600], [400, 2500]]) {
      const [ra, rb] = await page.evaluate(([x, y]) => [OrloHeatmap.dotRadius(x), OrloHeatmap.dotRadius(y)], [a, b]);
      assert.ok(Math.abs((rb * rb) / (ra * ra) - b / a) < 1e-9, `${a}: ${ra}, ${b}: ${rb}`);
    }
  });

  // The timer on time, and late now and then so that one tick takes several periods at once.
  for (const [cadence, periodsAt] of [
    ['every period', (i) => i],
    ['a late timer', (i) => i + 3 * Math.floor(i / 4)],
  ]) test(`drawing column by column gives the same cells as a full redraw (${cadence})`, async () => {
    const page = await viewsPage({ ...VIEWS_ON, heatmap_span: 5 });
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    const snapshot = () =>
      page.evaluate(() => {
        const c = document.getElementById('heatmap-cells');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let h = 0;
        for (let i = 0; i < d.length; i++) h = (Math.imul(h, 31) + d[i]) | 0;
        return h;
      });
    for (let i = 0; i < 40; i++) {
      const bid = 10 + (i % 3) / 100;
      await emit(page, 'depth-update', depth([level(bid, 10 + i), level(bid - 0.01, 40)], [level(bid + 0.02, 70 - i)]));
      await tick(page, T0 + periodsAt(i) * PERIOD);
    }
    const incremental = await snapshot();
    await page.evaluate(() => OrloViewsUi.heatmap.redraw());
    assert.equal(await snapshot(), incremental);
  });

  // The price ladder re-centring its column, or moving in the panel, moves the heatmap's rows: the
  // pixels are moved and only the strip that came into view (and the opposite edge, where a row is
  // now cut) is painted. The cells and lines must then be what a whole redraw gives; the dots too,
  // but for the smoothing of their edges, which the rasteriser works out a shade differently at
  // another height (a dot missing, cut or drawn twice is off by far more).
  for (const dpr of [1, 2]) test(`rows moved with the price ladder give the picture of a full redraw (device pixel ratio ${dpr})`, async () => {
    const page = await viewsPage({ ...VIEWS_ON, heatmap_span: 1 }, 1280, { deviceScaleFactor: dpr });
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    const grid = (top, offsetCssPx) =>
      page.evaluate((g) => OrloViewsUi.heatmap.setGrid({ step: 100, rowCssPx: 17, ...g }), { top, offsetCssPx });
    await grid(1008, 5);
    // A book walking up and down across many rows, with prints of every size (dots up to the
    // largest radius) at prices all over the view, near its edges too.
    for (let i = 0; i < 60; i++) {
      const mid = 10 + Math.round(6 * Math.sin(i / 5)) / 100;
      const bids = Array.from({ length: 14 }, (_, j) => level(+(mid - j / 100).toFixed(2), 10 + ((i * 7 + j * 13) % 300)));
      const asks = Array.from({ length: 14 }, (_, j) => level(+(mid + (j + 1) / 100).toFixed(2), 10 + ((i * 11 + j * 5) % 300)));
      await emit(page, 'depth-update', depth(bids, asks));
      if (i % 2 === 0) await emit(page, 'trade-update', trade(+(mid + ((i % 23) - 11) / 100).toFixed(2), 50 + ((i * 977) % 8000)));
      await tick(page, T0 + i * PERIOD);
    }
    // The layers' pixels, kept in the page; `compare` gives, per layer, the largest difference of
    // any channel of any pixel between the last two.
    const take = () =>
      page.evaluate(() => {
        window.__taken = [window.__taken ? window.__taken[1] : null, {}];
        for (const id of ['heatmap-cells', 'heatmap-overlay', 'heatmap-dots']) {
          const c = document.getElementById(id);
          window.__taken[1][id] = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        }
      });
    const compare = () =>
      page.evaluate(() => {
        const [a, b] = window.__taken;
        const out = {};
        for (const id of Object.keys(b)) {
          let most = 0;
          for (let i = 0; i < b[id].length; i++) most = Math.max(most, Math.abs(a[id][i] - b[id][i]));
          out[id] = most;
        }
        return out;
      });
    // Count what the cells canvas is given, to tell a move from a whole repaint.
    await page.evaluate(() => {
      const put = CanvasRenderingContext2D.prototype.putImageData;
      window.__cellPuts = [];
      CanvasRenderingContext2D.prototype.putImageData = function (image, x, y, ...dirty) {
        if (this.canvas.id === 'heatmap-cells') window.__cellPuts.push(dirty.length === 4 ? dirty[3] : image.height);
        return put.call(this, image, x, y, ...dirty);
      };
    });
    const height = await page.evaluate(() => OrloViewsUi.heatmap.geometry().H);
    await page.evaluate(() => OrloViewsUi.heatmap.redraw());
    for (const [top, offset] of [[1011, 5], [1005, 5], [1005, 12], [1004, 0], [1009, 16], [1006, 3]]) {
      await page.evaluate(() => (window.__cellPuts = []));
      await grid(top, offset);
      const puts = await page.evaluate(() => window.__cellPuts);
      assert.ok(puts.length > 0 && puts.every((h) => h < height), `moved to ${top}/${offset}: strips only (${puts} of ${height})`);
      await take();
      await page.evaluate(() => OrloViewsUi.heatmap.redraw());
      await take();
      const most = await compare();
      const where = `moved to row ${top}, ${offset} px down`;
      assert.equal(most['heatmap-cells'], 0, where);
      assert.equal(most['heatmap-overlay'], 0, where);
      assert.ok(most['heatmap-dots'] <= 2, `${where}: dots differ by ${most['heatmap-dots']}`);
    }
  });

  // On the price ladder's rows a row may hold several ticks: its cell shows the row's summed size.
  // Bids 10.00 x 50, 9.99 x 20, 9.98 x 30, 9.95 x 5; asks 10.01 x 80, 10.02 x 10, 10.05 x 40.
  for (const [name, step, rows] of [
    ['one tick', 100, [[10.0, 50], [9.99, 20], [9.98, 30], [9.95, 5], [10.01, 80], [10.02, 10], [10.05, 40], [9.97, 0]]],
    ['five ticks', 500, [[10.0, 50 + 80 + 10], [10.04, 50 + 80 + 10], [9.95, 20 + 30 + 5], [9.99, 20 + 30 + 5], [10.05, 40], [9.9, 0]]],
    ['ten ticks', 1000, [[10.0, 50 + 80 + 10 + 40], [9.9, 20 + 30 + 5], [10.1, 0]]],
  ]) test(`on the price ladder's rows each cell shows its row's summed size (${name})`, async () => {
    const page = await viewsPage({ ...VIEWS_ON, heatmap_span: 1 });
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    await page.evaluate((s) => OrloViewsUi.heatmap.setGrid({ step: s, top: Math.floor(100000 / s) + 8, rowCssPx: 17, offsetCssPx: 0 }), step);
    const book = depth(
      [level(10.0, 50), level(9.99, 20), level(9.98, 30), level(9.95, 5)],
      [level(10.01, 80), level(10.02, 10), level(10.05, 40)],
    );
    await emit(page, 'depth-update', book);
    await tick(page, T0);
    await emit(page, 'depth-update', book);
    await tick(page, T0 + PERIOD);
    const scale = await page.evaluate(() => OrloViewsUi.heatmap.scale());
    assert.ok(scale >= Math.max(...rows.map((r) => r[1])), `the colour scale ${scale} covers the largest row`);
    // Sample 0 as first drawn, sample 1 drawn as an increment, then both after a whole redraw.
    const check = async (when) => {
      for (const k of [0, 1]) {
        for (const [price, size] of rows) {
          const want = size > 0 ? await colourOf(page, size, scale) : BACKGROUND;
          assert.deepEqual(await cellPixel(page, k, price), want, `${when}: sample ${k} at ${price}`);
        }
      }
    };
    await check('drawn as taken');
    await page.evaluate(() => OrloViewsUi.heatmap.redraw());
    await check('redrawn');
  });

  test('a ladder after a new period is sampled in its own frame; the timer samples only when no ladder comes', async () => {
    const page = await viewsPage();
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    // The page's clock is the test's: the timer still runs every period, but on these times.
    await page.evaluate((t0) => {
      window.__now = t0;
      Date.now = () => window.__now;
      OrloViewsUi.heatmap.start();
    }, T0);
    const samples = () => page.evaluate(() => [OrloViewsUi.heatmap.ring.length, OrloViewsUi.heatmap.ring.time[OrloViewsUi.heatmap.ring.latest % OrloViewsUi.heatmap.ring.capacity]]);
    const at = (t) => page.evaluate((v) => { window.__now = v; }, t);
    const book = depth([level(10.0, 50)], [level(10.02, 80)]);
    const ladder = async () => {
      await emit(page, 'depth-update', book);
      await nextFrame(page);
    };
    await ladder();
    assert.deepEqual(await samples(), [1, T0], 'the first ladder is sampled in its frame');
    await at(T0 + 100);
    await ladder();
    assert.deepEqual(await samples(), [1, T0], 'a second ladder in the same period adds nothing');
    await at(T0 + PERIOD + 10);
    await ladder();
    assert.deepEqual(await samples(), [2, T0 + PERIOD], 'the first ladder of the next period is sampled');
    // No ladder: within the grace the timer leaves the period to a ladder; after it, it samples.
    await at(T0 + 2 * PERIOD + 100);
    await page.waitForTimeout(2 * PERIOD);
    assert.deepEqual(await samples(), [2, T0 + PERIOD], 'the timer waits for a ladder');
    await at(T0 + 2 * PERIOD + 200);
    await page.waitForFunction(() => OrloViewsUi.heatmap.ring.length === 3);
    assert.deepEqual(await samples(), [3, T0 + 2 * PERIOD], 'the timer takes the period no ladder brought');
    await page.evaluate(() => OrloViewsUi.heatmap.stop());
  });

  test('a larger size grows the log scale and the legend; old cells are recoloured', async () => {
    const page = await viewsPage();
    await emit(page, 'depth-update', depth([level(10.0, 50)], [level(10.02, 80)]));
    await tick(page, T0);
    await emit(page, 'depth-update', depth([level(10.0, 5000)], [level(10.02, 80)]));
    await tick(page, T0 + PERIOD);
    assert.equal(await page.evaluate(() => OrloViewsUi.heatmap.scale()), 10000);
    assert.equal(await page.textContent('#heatmap-legend-max'), '10K');
    assert.deepEqual(await cellPixel(page, 0, 10.0), await colourOf(page, 50, 10000));
    assert.deepEqual(await cellPixel(page, 1, 10.0), await colourOf(page, 5000, 10000));
    const axis = [await page.textContent('#heatmap-axis-mid'), await page.textContent('#heatmap-axis-top')];
    assert.equal(axis[0], '10.01');
    assert.ok(Number(axis[1]) > 10.01, axis[1]);
  });

  test('symbol change and reconnect start a fresh history; a reconnect and a stale period leave a break mark', async () => {
    const page = await viewsPage();
    const flags = () =>
      page.evaluate(() => {
        const r = OrloViewsUi.heatmap.ring;
        const out = [];
        for (let k = r.first; k <= r.latest; k++) out.push(r.flags[k % r.capacity]);
        return out;
      });
    const book = depth([level(10.0, 50)], [level(10.02, 80)]);
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    await emit(page, 'depth-update', book);
    await tick(page, T0);
    await tick(page, T0 + PERIOD);
    assert.deepEqual(await flags(), [0, 0]);

    // Another symbol: fresh, no mark.
    await emit(page, 'connection-status', { connected: true, symbol: 'TSLA', ibkr_rows: 10, protocol: 'ws' });
    assert.equal(await page.evaluate(() => OrloViewsUi.heatmap.ring.length), 0);
    await tick(page, T0 + 2 * PERIOD); // no book of the new symbol yet: nothing is sampled
    assert.equal(await page.evaluate(() => OrloViewsUi.heatmap.ring.length), 0);
    await emit(page, 'depth-update', book);
    await tick(page, T0 + 3 * PERIOD);
    assert.deepEqual(await flags(), [0]);

    // Stale: shaded samples, then a break mark on the first fresh one.
    const health = (over) => ({
      transport: 'ws', state: 'live', next_attempt_ms: null, messages: 10, messages_per_second: 1,
      last_message_age_ms: 10, gaps: 0, missed: 0, reconnects: 0, stale: false, gateway_notice: null, ...over,
    });
    await emit(page, 'feed-health', health({}));
    await emit(page, 'feed-health', health({ stale: true, last_message_age_ms: 6000 }));
    await tick(page, T0 + 4 * PERIOD);
    await emit(page, 'feed-health', health({}));
    await tick(page, T0 + 5 * PERIOD);
    assert.deepEqual(await flags(), [0, 2, 1]);
    const mark = await page.evaluate(() => {
      const r = OrloViewsUi.heatmap.cellRect(OrloViewsUi.heatmap.ring.latest, 10.0);
      return Array.from(document.getElementById('heatmap-overlay').getContext('2d').getImageData(r.x0, 1, 1, 1).data);
    });
    assert.deepEqual(mark, [200, 144, 42, 255]);

    // The transport reconnects by itself: fresh history, break mark on its first sample.
    await emit(page, 'feed-health', health({ state: 'reconnecting', next_attempt_ms: 500 }));
    await emit(page, 'feed-health', health({ reconnects: 1 }));
    assert.equal(await page.evaluate(() => OrloViewsUi.heatmap.ring.length), 0);
    await emit(page, 'depth-update', book);
    await tick(page, T0 + 6 * PERIOD);
    await tick(page, T0 + 7 * PERIOD);
    assert.deepEqual(await flags(), [1, 0]);

    // A reconnect of the same symbol made by the backend (e.g. a settings change): same.
    await emit(page, 'connection-status', { connected: true, symbol: 'TSLA', ibkr_rows: 10, protocol: 'quic' });
    await emit(page, 'depth-update', book);
    await tick(page, T0 + 8 * PERIOD);
    assert.deepEqual(await flags(), [1]);

    // Disconnected: nothing is sampled.
    await emit(page, 'connection-status', { connected: false, symbol: 'TSLA', ibkr_rows: 10, protocol: null });
    await tick(page, T0 + 9 * PERIOD);
    assert.deepEqual(await flags(), [1]);
  });
});

// What a save carries for the depth view when an older answer named none of it.
const DEPTH_VIEW_DEFAULTS = { view: 'montage', priceGrouping: {}, largeSize: null, barScale: 'linear' };

describe('view settings', () => {
  test('saved settings are applied at load and every change is saved with camelCase keys', async () => {
    const page = await viewsPage({ heatmap: false, volume_at_price: false, cumulative_depth: true, heatmap_span: 15 });
    assert.equal(await page.isChecked('#heatmap-checkbox'), false);
    assert.equal(await page.isVisible('#heatmap-panel'), false);
    assert.equal(await page.isChecked('#vap-checkbox'), false);
    assert.equal(await page.isChecked('#cum-checkbox'), true);
    assert.equal(await page.inputValue('#heatmap-span'), '15');

    await page.check('#heatmap-checkbox');
    assert.equal(await page.isVisible('#heatmap-panel'), true);
    await page.selectOption('#heatmap-span', '30');
    await page.check('#vap-checkbox');
    assert.equal(await page.evaluate(() => OrloViewsUi.heatmap.span()), 30);
    assert.deepEqual(
      (await calls(page, 'save_view_settings')).map((c) => c.args),
      [
        { heatmap: true, volumeAtPrice: false, cumulativeDepth: true, heatmapSpan: 15, ...DEPTH_VIEW_DEFAULTS },
        { heatmap: true, volumeAtPrice: false, cumulativeDepth: true, heatmapSpan: 30, ...DEPTH_VIEW_DEFAULTS },
        { heatmap: true, volumeAtPrice: true, cumulativeDepth: true, heatmapSpan: 30, ...DEPTH_VIEW_DEFAULTS },
      ],
    );
  });

  test('without a choice the heatmap is on in a wide window and off in a narrow one', async () => {
    const auto = { heatmap: null, volume_at_price: true, cumulative_depth: true, heatmap_span: 5 };
    const wide = await harness.open({ get_view_settings: { value: auto } });
    await wide.setViewportSize({ width: 1400, height: 600 });
    await wide.reload();
    await exposeModules(wide);
    await wide.evaluate(() => OrloViewsUi.ready);
    assert.equal(await wide.isChecked('#heatmap-checkbox'), true);
    assert.equal(await wide.isVisible('#heatmap-panel'), true);

    const narrow = await harness.open({ get_view_settings: { value: auto } }); // 760 px wide
    await narrow.evaluate(() => OrloViewsUi.ready);
    assert.equal(await narrow.isChecked('#heatmap-checkbox'), false);
    assert.equal(await narrow.isVisible('#heatmap-panel'), false);
    assert.equal((await calls(narrow, 'save_view_settings')).length, 0);

    // Not chosen: it follows the window; chosen: it stays as chosen.
    await narrow.setViewportSize({ width: 1300, height: 600 });
    await narrow.waitForFunction(() => document.getElementById('heatmap-checkbox').checked);
    assert.equal(await narrow.isVisible('#heatmap-panel'), true);
    await narrow.uncheck('#heatmap-checkbox');
    await narrow.setViewportSize({ width: 1400, height: 600 });
    await narrow.waitForTimeout(100);
    assert.equal(await narrow.isChecked('#heatmap-checkbox'), false);
    assert.deepEqual((await calls(narrow, 'save_view_settings')).map((c) => c.args.heatmap), [false]);
  });

  test('a failing or malformed answer means defaults and a working page', async () => {
    for (const answer of [
      { error: 'boom' },
      { value: null },
      { value: { heatmap: 'yes', heatmap_span: 7, volume_at_price: 1 } },
      { value: { view: 'dom', price_grouping: { ABAT: 3, 'a b': 5 }, large_size: 0, bar_scale: 'sqrt' } },
    ]) {
      const page = await harness.open({ get_view_settings: answer });
      await page.evaluate(() => OrloViewsUi.ready);
      assert.deepEqual(await page.evaluate(() => ({ ...OrloViewsUi.settings })), {
        heatmap: null,
        volumeAtPrice: false,
        cumulativeDepth: false,
        heatmapSpan: 5,
        view: 'montage',
        priceGrouping: {},
        largeSize: null,
        barScale: 'linear',
      });
      assert.equal(await page.inputValue('#heatmap-span'), '5');
      assert.deepEqual(page.pageErrors, []);
    }
  });
});

describe('network text in the views', () => {
  test('hostile exchange names and times never become markup', async () => {
    const page = await viewsPage();
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await emit(page, 'connection-status', { connected: true, symbol: '<b>X</b>', ibkr_rows: 10, protocol: 'ws' });
    await emit(page, 'depth-update', depth([level(10.0, 50, hostile)], [level(10.02, 80, hostile)]));
    await emit(page, 'trade-update', { time: hostile, price: 10.02, size: 100, exchange: hostile });
    await tick(page, T0);
    await emit(page, 'trade-update', { time: '<script>window.__pwned=2</script>', price: '10.01', size: '5', exchange: null });
    await tick(page, T0 + PERIOD);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, b, #book-body script, #tas-body script').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.pageErrors, []);
  });
});
