'use strict';
// The price ladder: its rows from a book (a table of books and groupings), the still column's
// centring rule, and the view in the page — the drawing against its table, the view switch, the
// grouping kept per symbol, the marks and the shared heatmap rows.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, calls, emit, depthPayload, nextFrame, reveal } = require('./harness');
const { recordCanvasCalls } = require('./canvas-recorder');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

const level = (price, exchanges) => ({
  price,
  total_size: exchanges.reduce((s, e) => s + e[1], 0),
  exchanges,
});

// The page's pure modules, loaded in Node: they import nothing.
function pageModule(name) {
  const source = fs.readFileSync(path.join(__dirname, '../../tarnwick-gui/web', name));
  return import('data:text/javascript;base64,' + source.toString('base64'));
}

async function withModel(_page, fn, input) {
  return fn(await pageModule('price-ladder-model.js'), await pageModule('format.js'), input);
}

describe('rows from a book', () => {
  // Each row as "price bid ask" (sizes 0 for an empty side), highest price first.
  const CASES = [
    {
      name: 'one row per tick, gaps left empty, exchanges summed within a price',
      bids: [level(10.0, [['ARCA', 60], ['NSDQ', 40]]), level(9.97, [['ARCA', 200]])],
      asks: [level(10.02, [['BATS', 300]])],
      grouping: 1,
      rows: ['10.02 0 300', '10.01 0 0', '10.00 100 0', '9.99 0 0', '9.98 0 0', '9.97 200 0'],
      best: [1000, 1002],
    },
    {
      name: 'five ticks per row sum levels and exchanges; a row holds [price, price + step)',
      bids: [level(10.04, [['A', 10], ['B', 20]]), level(10.01, [['C', 30]]), level(9.94, [['A', 5]])],
      asks: [level(10.05, [['A', 40]]), level(10.09, [['B', 60]]), level(10.1, [['C', 7]])],
      grouping: 5,
      rows: ['10.10 0 7', '10.05 0 100', '10.00 60 0', '9.95 0 0', '9.90 5 0'],
      best: [200, 201],
    },
    {
      name: 'below a dollar the tick is 0.0001',
      bids: [level(0.5123, [['A', 100]]), level(0.5121, [['B', 50]])],
      asks: [level(0.5125, [['A', 70]])],
      grouping: 1,
      rows: ['0.5125 0 70', '0.5124 0 0', '0.5123 100 0', '0.5122 0 0', '0.5121 50 0'],
      best: [5123, 5125],
    },
    {
      name: 'below a dollar, grouped: bid and ask share a row',
      bids: [level(0.5123, [['A', 100]]), level(0.5121, [['B', 50]])],
      asks: [level(0.5125, [['A', 70]]), level(0.5131, [['A', 5]])],
      grouping: 10,
      rows: ['0.5130 0 5', '0.5120 150 70'],
      best: [512, 512],
    },
    {
      name: 'a crossed book keeps both sides where they are',
      bids: [level(10.05, [['A', 100]])],
      asks: [level(10.03, [['B', 50]])],
      grouping: 1,
      rows: ['10.05 100 0', '10.04 0 0', '10.03 0 50'],
      best: [1005, 1003],
    },
    {
      name: 'a hundred ticks per row',
      bids: [level(10.37, [['A', 1]]), level(9.5, [['A', 2]])],
      asks: [level(11.01, [['A', 3]])],
      grouping: 100,
      rows: ['11.00 0 3', '10.00 1 0', '9.00 2 0'],
      best: [10, 11],
    },
    {
      name: 'levels without a price or size are left out; a level without exchange lines counts its total',
      bids: [{ price: 10.0, total_size: 80, exchanges: [] }, { price: null, exchanges: [['A', 5]] }, level(9.99, [['A', 0]])],
      asks: [level(10.01, [['A', 10], ['B', -3]])],
      grouping: 1,
      rows: ['10.01 0 10', '10.00 80 0'],
      best: [1000, 1001],
    },
  ];

  test('a table of books and groupings against the expected rows', async () => {
    for (const c of CASES) {
      const got = await withModel(
        null,
        (model, format, { bids, asks, grouping }) => {
          const mid = (bids[0].price + asks[0].price) / 2;
          const book = model.bookRows(bids, asks, model.stepKeyFor(mid, grouping));
          return {
            rows: model.allRows(book).map((r) => format.fmtPrice(r.price) + ' ' + r.bid + ' ' + r.ask),
            best: [book.bestBidRow, book.bestAskRow],
          };
        },
        c,
      );
      assert.deepEqual(got.rows, c.rows, c.name);
      assert.deepEqual(got.best, c.best, c.name);
    }
  });

  test('the exchange breakdown, the large-size threshold and the bar shares', async () => {
    const got = await withModel(null, (model) => {
      const bids = [
        { price: 10.0, exchanges: [['ARCA', 60], ['NSDQ', 40]] },
        { price: 10.0, exchanges: [['ARCA', 5]] },
        { price: 9.99, exchanges: [['', 10]] },
      ];
      const asks = [{ price: 10.01, exchanges: [['BATS', 20]] }, { price: 10.02, exchanges: [['BATS', 30]] }];
      const book = model.bookRows(bids, asks, 100);
      return {
        breakdown: [...book.bids.get(1000).exchanges.entries()],
        unnamed: [...book.bids.get(999).exchanges.entries()],
        median: model.medianSize(book),
        auto: model.largeThreshold(book, null),
        chosen: model.largeThreshold(book, 500),
        empty: model.largeThreshold(model.bookRows([], [], 100), null),
        linear: [model.barShare(50, 200, 'linear'), model.barShare(400, 200, 'linear'), model.barShare(0, 200, 'linear')],
        log: [model.barShare(200, 200, 'log'), model.barShare(9, 99, 'log')],
      };
    });
    assert.deepEqual(got.breakdown, [['ARCA', 65], ['NSDQ', 40]]);
    assert.deepEqual(got.unnamed, [['L1', 10]]);
    assert.equal(got.median, 25); // rows 105, 10 | 20, 30
    assert.equal(got.auto, 125);
    assert.equal(got.chosen, 500);
    assert.equal(got.empty, Infinity, 'an empty book highlights nothing');
    assert.deepEqual(got.linear, [0.25, 1, 0]);
    assert.equal(got.log[0], 1);
    assert.equal(got.log[1], 0.5);
  });
});

describe('the still column', () => {
  // Steps of [action, argument, expected top row]: 20 rows in view, so the band is the rows 5..14
  // from the top; the first centre puts the inside market's middle on row 9.
  const STEPS = [
    ['update', [1000, 1001], 1010, 'starts centred on the inside market'],
    ['update', [1004, 1005], 1010, 'still inside the band: no move'],
    ['update', [996, 997], 1010, 'down to the band\'s lowest row: no move'],
    ['update', [1005, 1006], 1015, 'above the band: one jump that centres it'],
    ['update', [1001, 1002], 1015, 'inside the band again'],
    ['update', [1000, 1001], 1010, 'below the band: one jump'],
    ['scroll', 3, 1013, 'the wheel moves the column'],
    ['update', [1050, 1051], 1013, 'and pauses the centring'],
    ['scroll', -5, 1008, 'while paused the wheel still moves it'],
    ['recentre', null, 1008, 're-centring takes effect with the next book'],
    ['update', [1050, 1051], 1060, 'centred again'],
    ['update', [1054, 1055], 1060, 'and the centring resumes'],
    ['update', [1055, 1056], 1065, 'leaving the band jumps again'],
    ['update', [1070, 1065], 1077, 'a crossed book: its whole span counts'],
    ['update', [null, 1072], 1077, 'one side missing: the other counts'],
    ['update', [null, 1073], 1082, 'and leaves the band'],
    ['update', [null, null], 1082, 'an empty book moves nothing'],
  ];

  test('the band rule, the wheel and re-centring', async () => {
    const tops = await withModel(
      null,
      (model, format, steps) => {
        const c = model.createCentring();
        return steps.map(([action, arg]) => {
          if (action === 'update') return c.update(arg[0], arg[1], 20);
          if (action === 'scroll') return c.scroll(arg);
          c.recentre();
          return c.top();
        });
      },
      STEPS,
    );
    STEPS.forEach(([, , want, why], i) => assert.equal(tops[i], want, why));
  });

  test('an odd number of rows and a small view', async () => {
    const got = await withModel(null, (model) => {
      const odd = model.createCentring();
      const small = model.createCentring();
      return [odd.update(500, 501, 21), odd.update(505, 506, 21), odd.update(506, 507, 21), small.update(7, 8, 3), small.update(9, 10, 3)];
    });
    // 21 rows: 5 kept free above and below; 3 rows: none, the inside market may use every row.
    assert.deepEqual(got, [511, 511, 517, 9, 11]);
  });
});

// ---- the view in the page ----

// Runs in the page before its scripts, after the canvas recorder: reads what the price ladder's
// canvas shows, as the rows' texts by column and the colour under each cell's middle.
function recordPriceLadder() {
  const models = window.__canvasModels;
  const model = { get fills() { return (models.get(document.getElementById('price-ladder-canvas')) || { fills: [] }).fills; },
    get texts() { return (models.get(document.getElementById('price-ladder-canvas')) || { texts: [] }).texts; } };
  const colourAt = (x, y) => {
    for (let i = model.fills.length - 1; i >= 0; i--) {
      const f = model.fills[i];
      if (x >= f.x && x < f.x + f.w && y >= f.y && y < f.y + f.h) return f.colour;
    }
    return null;
  };
  // The drawn rows: per row band, the text in each column (by the column edges the canvas uses).
  window.__priceLadderDrawn = (geometry, rowHeight) => {
    const out = [];
    for (let i = 0; i < geometry.rows; i++) {
      const y0 = Math.round(i * rowHeight * geometry.dpr);
      const y1 = Math.round((i + 1) * rowHeight * geometry.dpr);
      const cells = {};
      const colours = {};
      for (const c of geometry.columns) {
        const texts = model.texts.filter((t) => t.y >= y0 && t.y < y1 && t.x >= c.x0 && t.x <= c.x1);
        cells[c.kind] = texts.map((t) => t.text).join('+');
        colours[c.kind] = colourAt(Math.floor((c.x0 + c.x1) / 2), Math.floor((y0 + y1) / 2));
        // The edge away from the price, where a size bar reaches only when full.
        const outer = c.kind === 'ask' ? c.x1 - 1 : c.x0;
        colours[c.kind + 'Edge'] = colourAt(outer, Math.floor((y0 + y1) / 2));
      }
      out.push({ cells, colours });
    }
    return out;
  };
}

const VIEWS = (over = {}) => ({
  get_view_settings: {
    value: {
      heatmap: false,
      volume_at_price: false,
      cumulative_depth: false,
      heatmap_span: 5,
      view: 'price_ladder',
      price_grouping: {},
      large_size: null,
      bar_scale: 'linear',
      ...over,
    },
  },
});

async function ladderPage(over, options = {}) {
  const page = await harness.open(
    { ...VIEWS(over), get_state: { value: { symbol: 'ABAT', connected: true, depth: 10, stats_visible: true, always_on_top: false } } },
    { init: [recordCanvasCalls, recordPriceLadder], ...options },
  );
  await page.evaluate(() => window.OrloViewsUi.ready);
  await nextFrame(page);
  await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
  return page;
}

// A book around `mid` with `n` levels a side, sizes from `seed`, some levels split over exchanges
// and some prices skipped (gaps).
function book(mid, n, seed) {
  const bids = [];
  const asks = [];
  let s = seed;
  const next = () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s;
  };
  for (let i = 0; i < n; i++) {
    const gap = next() % 4 === 0 ? 1 : 0;
    const bp = Math.round((mid - 0.01 * (i + 1 + gap * i)) * 100) / 100;
    const ap = Math.round((mid + 0.01 * (i + gap * i)) * 100) / 100;
    const ex = (k) => (next() % 3 === 0 ? [['ARCA', 100 + (next() % 900)], ['NSDQ', 100 + (next() % 900)]] : [['BATS', 100 + (next() % 5000)]]);
    bids.push(level(bp, ex(i)));
    asks.push(level(ap, ex(i)));
  }
  return depthPayload({ bids, asks, best_bid: bids[0].price, best_ask: asks[0].price, spread: asks[0].price - bids[0].price });
}

async function drawnAndTable(page) {
  return page.evaluate(async () => {
    const { ROW_HEIGHT } = await import('./price-ladder-canvas.js');
    const drawn = window.__priceLadderDrawn(window.__priceLadderGeometry(), ROW_HEIGHT);
    const table = Array.from(document.querySelectorAll('#price-ladder-body tr'), (tr) =>
      Array.from(tr.cells, (td) => td.textContent),
    );
    return { drawn, table };
  });
}

async function exposeLadder(page) {
  // What the canvas is laid out as: the rows that fit and the columns' edges, from the drawing
  // module's own column rule.
  await page.evaluate(async () => {
    const { columnsFor, ROW_HEIGHT } = await import('./price-ladder-canvas.js');
    window.__priceLadderGeometry = () => {
      const canvas = document.getElementById('price-ladder-canvas');
      const dpr = canvas.width / canvas.clientWidth;
      const vol = document.querySelector('#vap-checkbox').checked;
      return { rows: Math.floor(canvas.clientHeight / ROW_HEIGHT), dpr, columns: columnsFor(canvas.width, vol) };
    };
  });
}

describe('the price ladder view', () => {
  test('the drawing equals its table through a churning book, at several pixel ratios and with Vol', async () => {
    for (const [dpr, vol] of [
      [1, false],
      [1.5, true],
      [2, false],
    ]) {
      const page = await ladderPage({ volume_at_price: vol }, { deviceScaleFactor: dpr });
      await exposeLadder(page);
      for (let k = 0; k < 12; k++) {
        const mid = 10 + 0.01 * (k % 5) - 0.02 * Math.floor(k / 6);
        await emit(page, 'depth-update', book(mid, 30, 7 + k));
        await emit(page, 'trade-update', { time: '10:00:00', price: mid + 0.005, size: 100 + k, exchange: 'ARCA' });
        const { drawn, table } = await drawnAndTable(page);
        assert.ok(table.length > 10, 'the rows in view are in the table');
        assert.equal(drawn.length, table.length);
        drawn.forEach((d, i) => {
          const [price, bid, ask, volume] = table[i];
          assert.deepEqual(
            { price: d.cells.price, bid: d.cells.bid, ask: d.cells.ask, vol: vol ? d.cells.vol : '' },
            { price, bid, ask, vol: volume },
            `dpr ${dpr}, update ${k}, row ${i}`,
          );
        });
        // A price per row, one step apart, highest on top.
        const prices = table.map((r) => Number(r[0]));
        for (let i = 1; i < prices.length; i++) assert.equal(Math.round((prices[i - 1] - prices[i]) * 100), 1);
      }
      assert.deepEqual(page.pageErrors, []);
    }
  });

  // The simulator's depth-status bar comes and goes above the ladder: each time the box changes
  // height and the canvas is laid out and drawn again. With the same fonts and colours the texts
  // already rendered are copied again rather than rendered anew; a new colour renders them anew.
  test('a status bar coming and going redraws from the texts already rendered; a new colour renders anew', async () => {
    const page = await ladderPage();
    await exposeLadder(page);
    await emit(page, 'depth-update', book(10, 30, 7));
    await page.evaluate(() => {
      const fillText = CanvasRenderingContext2D.prototype.fillText;
      window.__rendered = 0;
      CanvasRenderingContext2D.prototype.fillText = function (...args) {
        if (!this.canvas.isConnected) window.__rendered++;
        return fillText.apply(this, args);
      };
    });
    const rowsNow = () => page.evaluate(() => window.__priceLadderGeometry().rows);
    const settle = async () => {
      await nextFrame(page);
      await nextFrame(page);
    };
    const drawnEqualsTable = async (where) => {
      const { drawn, table } = await drawnAndTable(page);
      assert.ok(table.length > 10, where);
      assert.equal(drawn.length, table.length, where);
      drawn.forEach((d, i) => {
        const [price, bid, ask] = table[i];
        assert.deepEqual({ price: d.cells.price, bid: d.cells.bid, ask: d.cells.ask }, { price, bid, ask }, `${where}, row ${i}`);
      });
    };
    const rowsBefore = await rowsNow();
    for (const [status, where] of [
      ['Depth limited to 10 levels', 'bar shown'],
      ['', 'bar gone'],
      ['Depth limited to 5 levels', 'bar shown again'],
    ]) {
      await page.evaluate(() => (window.__rendered = 0));
      await emit(page, 'depth-status', status);
      await settle();
      assert.equal(await rowsNow(), status === '' ? rowsBefore : rowsBefore - 1, `${where}: the box changed height`);
      assert.equal(await page.evaluate(() => window.__rendered), 0, `${where}: texts rendered anew`);
      await drawnEqualsTable(where);
    }
    // Another colour for the bid sizes: the next layout renders them in it.
    await page.evaluate(() => {
      window.__rendered = 0;
      document.documentElement.style.setProperty('--pl-bid-text', '#123456');
    });
    await emit(page, 'depth-status', '');
    await settle();
    assert.ok((await page.evaluate(() => window.__rendered)) > 0, 'a new colour renders the texts anew');
    await drawnEqualsTable('new colour');
    // The texts drawn in the bid column, and their colours.
    const colours = await page.evaluate(() => {
      const model = window.__canvasModels.get(document.getElementById('price-ladder-canvas'));
      const bid = window.__priceLadderGeometry().columns.find((c) => c.kind === 'bid');
      return model.texts.filter((t) => t.x >= bid.x0 && t.x <= bid.x1).map((t) => t.colour);
    });
    assert.ok(colours.length >= 3, 'bid sizes drawn');
    assert.deepEqual([...new Set(colours)], ['#123456'], 'every bid size in the new colour');
    assert.deepEqual(page.pageErrors, []);
  });

  test('best bid and ask, large sizes and the last trade are marked; a print flashes in its colour', async () => {
    const page = await ladderPage({ large_size: 1000 });
    await exposeLadder(page);
    const bids = [level(10.0, [['ARCA', 300]]), level(9.99, [['NSDQ', 1500]])];
    const asks = [level(10.01, [['BATS', 200]]), level(10.03, [['ARCA', 999]])];
    await emit(page, 'depth-update', depthPayload({ bids, asks, best_bid: 10.0, best_ask: 10.01, spread: 0.01 }));
    await emit(page, 'trade-update', { time: '10:00:00', price: 10.01, size: 100, exchange: 'ARCA' });
    // A print is drawn in the next frame, not inside the event: read the canvas once it has run.
    await nextFrame(page);
    const { drawn, table } = await drawnAndTable(page);
    const css = await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('price-ladder'));
      const norm = (v) => {
        const c = document.createElement('canvas').getContext('2d');
        c.fillStyle = v.trim();
        return c.fillStyle;
      };
      return Object.fromEntries(
        ['--pl-best-bid', '--pl-best-ask', '--pl-large', '--pl-last-trade', '--pl-flash-buy', '--bg-primary', '--pl-row-alt'].map((n) => [n, norm(s.getPropertyValue(n))]),
      );
    });
    const at = (price) => table.findIndex((r) => r[0] === price);
    const classes = await page.$$eval('#price-ladder-body tr', (trs) => trs.map((tr) => tr.className.trim()));
    assert.equal(classes[at('10.00')], 'best-bid');
    assert.equal(classes[at('10.01')], 'best-ask last-trade');
    assert.equal(drawn[at('10.00')].colours.bidEdge, css['--pl-best-bid']);
    assert.equal(drawn[at('10.01')].colours.askEdge, css['--pl-best-ask']);
    assert.equal(drawn[at('9.99')].colours.bidEdge, css['--pl-large'], '1500 is at or above 1000');
    assert.notEqual(drawn[at('10.03')].colours.askEdge, css['--pl-large'], '999 is not');
    assert.ok([css['--bg-primary'], css['--pl-row-alt']].includes(drawn[at('10.02')].colours.askEdge), 'an empty row');
    assert.equal(drawn[at('10.01')].colours.priceEdge, css['--pl-last-trade']);
    assert.equal(drawn[at('10.01')].colours.price, css['--pl-flash-buy'], 'a print at the ask flashes as a buy');
    // The flash ends by itself; the last-trade mark stays.
    await page.waitForFunction(
      ([row, flash]) => window.__priceLadderDrawn(window.__priceLadderGeometry(), 17)[row].colours.price !== flash,
      [at('10.01'), css['--pl-flash-buy']],
    );
    const later = await drawnAndTable(page);
    assert.ok([css['--bg-primary'], css['--pl-row-alt']].includes(later.drawn[at('10.01')].colours.price));
    assert.equal(later.drawn[at('10.01')].colours.priceEdge, css['--pl-last-trade']);
  });

  test('the exchange breakdown of a size shows on hover', async () => {
    const page = await ladderPage();
    await exposeLadder(page);
    const bids = [level(10.0, [['ARCA', 300], ['NSDQ', 500]])];
    const asks = [level(10.01, [['BATS', 200]])];
    await emit(page, 'depth-update', depthPayload({ bids, asks, best_bid: 10.0, best_ask: 10.01, spread: 0.01 }));
    const { table } = await drawnAndTable(page);
    const geo = await page.evaluate(() => window.__priceLadderGeometry());
    const box = await page.$eval('#price-ladder-canvas', (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width };
    });
    const row = table.findIndex((r) => r[0] === '10.00');
    const y = box.y + (row + 0.5) * 17;
    await page.mouse.move(box.x + (geo.columns[0].x1 / geo.dpr) / 2, y);
    assert.equal(await page.$eval('#price-ladder-canvas', (c) => c.title), 'NSDQ 500, ARCA 300');
    await page.mouse.move(box.x + box.w / 2, y);
    assert.equal(await page.$eval('#price-ladder-canvas', (c) => c.title), 'Bid: NSDQ 500, ARCA 300');
  });

  test('switching views by menu and key is remembered; the montage stays the default', async () => {
    const page = await harness.open({ get_view_settings: { value: null } });
    await page.evaluate(() => window.OrloViewsUi.ready);
    assert.equal(await page.inputValue('#view-select'), 'montage');
    assert.equal(await page.isVisible('#book-canvas'), true);
    assert.equal(await page.isVisible('#price-ladder'), false);
    await reveal(page, '#view-select');
    await page.selectOption('#view-select', 'price_ladder');
    assert.equal(await page.isVisible('#price-ladder-canvas'), true);
    assert.equal(await page.isVisible('#book-canvas'), false);
    await page.click('#price-ladder-canvas');
    await page.keyboard.press('v');
    assert.equal(await page.isVisible('#book-canvas'), true);
    assert.equal(await page.inputValue('#view-select'), 'montage');
    const saved = (await calls(page, 'save_view_settings')).map((c) => c.args.view);
    assert.deepEqual(saved, ['price_ladder', 'montage']);
  });

  test('grouping keys and control, remembered per symbol; a symbol change and Space re-centre', async () => {
    const page = await ladderPage({ price_grouping: { XYZ: 10 } });
    await exposeLadder(page);
    await emit(page, 'depth-update', book(10, 30, 3));
    const state = () => page.evaluate(() => ({
      grouping: document.getElementById('price-grouping').value,
      first: document.querySelector('#price-ladder-body tr td').textContent,
      second: document.querySelectorAll('#price-ladder-body tr')[1].cells[0].textContent,
    }));
    assert.equal((await state()).grouping, '1');
    await page.click('#price-ladder-canvas');
    await page.keyboard.press(']');
    await page.keyboard.press(']');
    let s = await state();
    assert.equal(s.grouping, '5');
    assert.equal(Math.round((Number(s.first) - Number(s.second)) * 100), 5);
    await page.keyboard.press('[');
    assert.equal((await state()).grouping, '2');
    await page.selectOption('#price-grouping', '25');
    assert.equal((await state()).grouping, '25');
    const groupings = (await calls(page, 'save_view_settings')).map((c) => c.args.priceGrouping);
    assert.deepEqual(groupings, [
      { XYZ: 10, ABAT: 2 },
      { XYZ: 10, ABAT: 5 },
      { XYZ: 10, ABAT: 2 },
      { XYZ: 10, ABAT: 25 },
    ]);

    // Another symbol takes its own grouping; coming back takes this one again.
    await emit(page, 'connection-status', { connected: true, symbol: 'XYZ', ibkr_rows: 10, protocol: 'ws' });
    assert.equal((await state()).grouping, '10');
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    assert.equal((await state()).grouping, '25');
    await page.selectOption('#price-grouping', '1');

    // The wheel moves the column and holds it; Space centres it again.
    await emit(page, 'depth-update', book(10, 30, 3));
    const centred = (await state()).first;
    const box = await page.$eval('#price-ladder-canvas', (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel(0, -3 * 17);
    await nextFrame(page);
    assert.equal(Number((await state()).first).toFixed(2), (Number(centred) + 0.03).toFixed(2));
    await emit(page, 'depth-update', book(10.2, 30, 3));
    assert.equal(Number((await state()).first).toFixed(2), (Number(centred) + 0.03).toFixed(2), 'paused');
    await page.click('#price-ladder-canvas');
    await page.keyboard.press(' ');
    await emit(page, 'depth-update', book(10.2, 30, 3));
    assert.equal(Number((await state()).first).toFixed(2), (Number(centred) + 0.2).toFixed(2));

    // Space on a focused check box toggles it and leaves the column alone.
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel(0, 2 * 17);
    await nextFrame(page);
    const held = (await state()).first;
    await page.focus('#stats-checkbox');
    await page.keyboard.press(' ');
    assert.equal(await page.isChecked('#stats-checkbox'), false);
    await emit(page, 'depth-update', book(10.2, 30, 3));
    assert.equal((await state()).first, held);
    await page.keyboard.press(' ');
    assert.equal(await page.isChecked('#stats-checkbox'), true);

    // The button does the same (the statistics shown again: the same rows fit as before).
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel(0, 5 * 17);
    await nextFrame(page);
    await page.click('#price-recentre');
    await emit(page, 'depth-update', book(10.2, 30, 3));
    assert.equal(Number((await state()).first).toFixed(2), (Number(centred) + 0.2).toFixed(2));
    assert.deepEqual(page.pageErrors, []);
  });

  test('the bar scale and the large size are settable and saved', async () => {
    const page = await ladderPage();
    await emit(page, 'depth-update', book(10, 30, 5));
    const range = () => page.textContent('#price-bar-range');
    assert.match(await range(), /^0\u2013\S+ lin$/);
    await page.click('#price-bar-scale');
    assert.match(await range(), /^0\u2013\S+ log$/);
    await page.fill('#price-large-size', '2500');
    await page.press('#price-large-size', 'Enter');
    await page.fill('#price-large-size', 'lots');
    await page.press('#price-large-size', 'Enter');
    assert.equal(await page.inputValue('#price-large-size'), '2500', 'a value that is not a size is refused');
    await page.fill('#price-large-size', '');
    await page.press('#price-large-size', 'Enter');
    const saved = (await calls(page, 'save_view_settings')).map((c) => [c.args.barScale, c.args.largeSize]);
    assert.deepEqual(saved, [
      ['log', null],
      ['log', 2500],
      ['log', null],
    ]);
  });

  test('stale dimming and badge, and the heatmap on the ladder\'s rows', async () => {
    const page = await ladderPage({ heatmap: true });
    await page.setViewportSize({ width: 1400, height: 820 });
    await nextFrame(page);
    await emit(page, 'depth-update', book(10, 30, 9));
    await emit(page, 'feed-health', { state: 'live', stale: true, last_message_age_ms: 6000, messages_per_second: 0, gaps: 0, reconnects: 0 });
    assert.equal(await page.$eval('#price-ladder-box', (b) => getComputedStyle(b).opacity), '0.4');
    assert.equal(await page.isVisible('#stale-badge'), true);
    assert.equal(await page.textContent('#stale-badge'), 'STALE 6s');

    // A price row of the ladder and the heatmap's cell at that price are at the same height.
    await nextFrame(page); // the heatmap takes the ladder's rows in the next frame
    await page.evaluate(() => window.OrloViewsUi.heatmap.tick(Date.now()));
    const check = await page.evaluate(() => {
      const rows = Array.from(document.querySelectorAll('#price-ladder-body tr'));
      const hm = window.OrloViewsUi.heatmap;
      const k = hm.ring.latest;
      const canvas = document.getElementById('price-ladder-canvas').getBoundingClientRect();
      const cells = document.getElementById('heatmap-cells').getBoundingClientRect();
      const dpr = window.devicePixelRatio;
      return [3, 10].map((i) => {
        const price = Number(rows[i].cells[0].textContent);
        const rect = hm.cellRect(k, price);
        return { ladderTop: canvas.top + i * 17, heatmapTop: rect ? cells.top + rect.y0 / dpr : null };
      });
    });
    for (const c of check) assert.ok(c.heatmapTop !== null && Math.abs(c.heatmapTop - c.ladderTop) <= 1, JSON.stringify(c));
  });
});
