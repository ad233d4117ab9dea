'use strict';
// Behaviour of the page (index.html + main.js + styles.css) in headless Chromium, driven through a
// fake shell bridge: scripted command answers, recorded calls, events fired by the test.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, DEFAULT_STATE, text, cls, calls, emit, depthPayload } = require('./harness');
const { INDEX, inlineScripts, sha256Source, cspMeta } = require('./csp-hash');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

// The seven ladder cells of each row (the order-flow view cells around them have tests of their own).
const ladder = (page) =>
  page.$$eval('#book-body tr', (rows) =>
    rows.map((r) => ({
      cls: r.className,
      cells: Array.from(r.cells).filter((c) => !c.classList.contains('view-col')).map((c) => c.textContent),
    })),
  );
const tape = (page) =>
  page.$$eval('#tas-body tr', (rows) =>
    rows.map((r) => ({ cls: r.className, cells: Array.from(r.cells, (c) => c.textContent) })),
  );
const display = (page, sel) => page.$eval(sel, (n) => getComputedStyle(n).display);
const stat = async (page, id) => ({ text: await text(page, '#' + id), cls: await cls(page, '#' + id) });

function level(price, exchanges) {
  return { price, total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges };
}

describe('content security policy', () => {
  test('the meta policy allows exactly the inline start-up script by its hash', () => {
    const html = fs.readFileSync(INDEX, 'utf8');
    const csp = cspMeta(html);
    assert.ok(csp, 'index.html has a Content-Security-Policy meta');
    assert.ok(csp.startsWith("default-src 'self'; style-src 'self' 'unsafe-inline';"), csp);
    const scripts = inlineScripts(html);
    assert.equal(scripts.length, 1, 'one inline script');
    const scriptSrc = /script-src([^;]*)/.exec(csp);
    assert.ok(scriptSrc, 'policy has script-src');
    assert.ok(!scriptSrc[1].includes('unsafe-inline'), 'no unsafe-inline for scripts');
    assert.ok(
      scriptSrc[1].split(/\s+/).includes(sha256Source(scripts[0])),
      `script-src lists ${sha256Source(scripts[0])}; run node tests/page/csp-hash.js --write`,
    );
  });

  test('in the browser the inline script runs and nothing is refused', async () => {
    const page = await harness.open();
    await page.waitForFunction(() => document.getElementById('version-badge').textContent !== '');
    assert.equal(await text(page, '#version-badge'), 'v0.9.85 (f0d45912)');
    assert.deepEqual(await page.evaluate(() => window.__bridge.cspViolations), []);
    assert.deepEqual(page.pageErrors, []);
  });
});

describe('load', () => {
  test('before any data every value is a placeholder and the optional strips are hidden', async () => {
    const page = await harness.open();
    for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks',
      'stat-vol', 'stat-vwap', 'tob-bid', 'tob-spread', 'tob-ask', 'luld-up', 'luld-down']) {
      assert.equal(await text(page, '#' + id), '--', id);
    }
    assert.equal(await text(page, '#spread-display'), 'Spread: --');
    assert.equal(await text(page, '#update-count'), 'Updates: 0');
    assert.equal(await display(page, '#luld-bar'), 'none');
    assert.equal(await display(page, '#depth-status-bar'), 'none');
    assert.equal(await display(page, '#settings-overlay'), 'none');
    assert.equal(await display(page, '#tunnel-fields'), 'none');
    assert.equal(await text(page, '#status-text'), 'Disconnected');
    assert.equal(await cls(page, '#status-dot'), 'disconnected');
    assert.equal(await text(page, '#connect-btn'), 'Connect');
    assert.equal(await page.title(), 'Orlo');
    assert.deepEqual(
      await page.evaluate(() => window.__bridge.listenedEvents()),
      ['alert', 'company-info', 'connection-status', 'depth-status', 'depth-update', 'feed-health',
        'luld-connection-status',
        'luld-update', 'recording-state', 'replay-clock', 'trade-update'],
    );
    assert.equal(await page.evaluate(() => document.activeElement.id), 'symbol-input');
    assert.deepEqual(page.pageErrors, []);
  });

  test('get_state fills the controls of a running connection', async () => {
    const page = await harness.open({
      get_state: {
        value: {
          ...DEFAULT_STATE,
          symbol: 'ABAT',
          connected: true,
          depth: 75,
          company_info: { long_name: 'American Battery', industry: 'Energy', category: 'Batteries' },
          stats_visible: false,
          always_on_top: true,
        },
      },
    });
    assert.equal(await page.$eval('#symbol-input', (n) => n.value), 'ABAT');
    assert.equal(await page.$eval('#depth-slider', (n) => n.value), '50');
    assert.equal(await text(page, '#depth-value'), '75');
    assert.equal(await cls(page, '#status-dot'), 'connected');
    assert.equal(await text(page, '#status-text'), 'ABAT');
    assert.equal(await text(page, '#connect-btn'), 'Disconnect');
    assert.equal(await cls(page, '#connect-btn'), 'connected');
    assert.equal(await text(page, '#company-info'), 'American Battery | Energy / Batteries');
    assert.equal(await page.$eval('#stats-checkbox', (n) => n.checked), false);
    assert.equal(await display(page, '#stats-bar'), 'none');
    assert.equal(await display(page, '#volume-bar'), 'none');
    assert.equal(await page.$eval('#aot-checkbox', (n) => n.checked), true);
    assert.equal(await page.$eval('#luld-checkbox', (n) => n.checked), false);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'symbol-input');
    // The button now disconnects.
    await page.click('#connect-btn');
    assert.equal((await calls(page, 'disconnect')).length, 1);
    assert.equal((await calls(page, 'connect')).length, 0);
  });

  test('a connection-status event that arrives before the get_state answer is not overwritten by it', async () => {
    const page = await harness.open({ get_state: { pending: true } });
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
    // Every module that asked gets the answer.
    const state = { symbol: 'ABAT', connected: true, depth: 10, ibkr_rows: 10, company_info: null, stats_visible: true, always_on_top: false };
    for (let n = (await calls(page, 'get_state')).length; n > 0; n--) {
      await page.evaluate((v) => window.__bridge.settle('get_state', { value: v }), state);
    }
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await text(page, '#status-text'), 'QUIC');
    assert.equal(await page.$eval('#symbol-input', (n) => n.value), 'ABAT');
    assert.equal(await text(page, '#connect-btn'), 'Disconnect');
  });

  test('a failing get_state is logged and the page stays usable', async () => {
    const page = await harness.open({ get_state: { error: 'backend gone' } });
    assert.ok(page.consoleMessages.some((m) => m.startsWith('error: init failed:') && m.includes('backend gone')),
      page.consoleMessages.join('\n'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'symbol-input');
    assert.equal(await text(page, '#status-text'), 'Disconnected');
  });
});

describe('connect and disconnect', () => {
  test('Enter connects with the normalised symbol and the slider depth; the status event updates the toolbar',
    async () => {
      const page = await harness.open({ connect: { pending: true } });
      // Leftovers of a previous session that a connect must clear.
      await emit(page, 'trade-update', { time: '09:30:00', price: 5, size: 1, exchange: 'X' });
      await emit(page, 'depth-update', depthPayload({ pressure: 2, upticks: 9, total_volume: 5000 }));

      await page.fill('#symbol-input', '  abat ');
      await page.press('#symbol-input', 'Enter');
      assert.deepEqual((await calls(page, 'connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 10 }]);
      assert.equal(await page.$eval('#symbol-input', (n) => n.value), 'ABAT');
      assert.equal(await text(page, '#status-text'), 'Connecting\u2026');
      assert.equal(await page.$eval('#connect-btn', (n) => n.disabled), true);
      assert.deepEqual(await tape(page), []);
      for (const id of ['stat-pressure', 'stat-ticks', 'stat-vol']) {
        assert.deepEqual(await stat(page, id), { text: '--', cls: 'stat-value' }, id);
      }

      await page.evaluate(() => window.__bridge.settle('connect', { value: null }));
      await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
      assert.equal(await text(page, '#status-text'), 'QUIC');
      assert.equal(await cls(page, '#status-dot'), 'connected');
      assert.equal(await text(page, '#connect-btn'), 'Disconnect');
      assert.equal(await cls(page, '#connect-btn'), 'connected');
      assert.equal(await page.$eval('#connect-btn', (n) => n.disabled), false);
    });

  test('the status text names the transport', async () => {
    const page = await harness.open();
    for (const [protocol, label] of [['quic', 'QUIC'], ['quic-tunnel', 'Tunnel'], ['ws', 'WebSocket'],
      ['QUIC', 'WebSocket'], [null, 'WebSocket']]) {
      await emit(page, 'connection-status', { connected: true, symbol: 'X', ibkr_rows: 10, protocol });
      assert.equal(await text(page, '#status-text'), label, String(protocol));
    }
    await emit(page, 'connection-status', { connected: false, symbol: 'X', ibkr_rows: 10, protocol: null });
    assert.equal(await text(page, '#status-text'), 'Disconnected');
    assert.equal(await cls(page, '#status-dot'), 'disconnected');
    assert.equal(await text(page, '#connect-btn'), 'Connect');
    assert.equal(await cls(page, '#connect-btn'), '');
  });

  test('a failed connect shows the error text and re-enables the button', async () => {
    for (const response of [{ error: 'Failed to bind tunnel listener' }, { errorObject: 'Failed to bind tunnel listener' }]) {
      const page = await harness.open({ connect: response });
      await page.fill('#symbol-input', 'abat');
      await page.click('#connect-btn');
      await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Error'));
      assert.equal(await text(page, '#status-text'), 'Error: Failed to bind tunnel listener');
      assert.equal(await page.$eval('#connect-btn', (n) => n.disabled), false);
      assert.equal(await text(page, '#connect-btn'), 'Connect');
    }
  });

  test('an empty symbol sends nothing', async () => {
    const page = await harness.open();
    await page.fill('#symbol-input', '   ');
    await page.click('#connect-btn');
    await page.press('#symbol-input', 'Enter');
    assert.deepEqual(await calls(page, 'connect'), []);
    assert.equal(await text(page, '#status-text'), 'Disconnected');
  });

  test('Enter while connected switches the symbol', async () => {
    const page = await harness.open({ get_state: { value: { ...DEFAULT_STATE, symbol: 'ABAT', connected: true } } });
    await page.fill('#symbol-input', 'msft');
    await page.press('#symbol-input', 'Enter');
    assert.deepEqual((await calls(page, 'connect')).map((c) => c.args), [{ symbol: 'MSFT', depth: 10 }]);
  });

  test('disconnect disables the button during the call and reports a failure', async () => {
    const page = await harness.open({ disconnect: { pending: true } });
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    await page.click('#connect-btn');
    assert.equal((await calls(page, 'disconnect')).length, 1);
    assert.equal(await page.$eval('#connect-btn', (n) => n.disabled), true);
    await page.evaluate(() => window.__bridge.settle('disconnect', { error: 'window gone' }));
    await page.waitForFunction(() => !document.getElementById('connect-btn').disabled);
    assert.equal(await text(page, '#status-text'), 'Error: window gone');
  });
});

describe('depth ladder', () => {
  test('levels break down by exchange, unnamed exchanges read L1, rows share the level colour', async () => {
    const page = await harness.open();
    await emit(page, 'depth-update', depthPayload({
      bids: [
        level(12.3, [['NSDQ', 200], ['', 100]]),
        level(12.29, [['ARCA', 300], ['EDGX', 100], ['BATS', 50]]),
      ],
      asks: [
        level(12.31, []),
        level(12.32, [['IEX', 400]]),
      ],
      best_bid: 12.3,
      best_ask: 12.31,
      spread: 0.01,
      update_count: 42,
    }));
    assert.deepEqual(await ladder(page), [
      { cls: 'price-color-0', cells: ['200', 'NSDQ', '12.30', '\u2502', '12.31', '', ''] },
      { cls: 'price-color-0', cells: ['100', 'L1', '', '\u2502', '', '', ''] },
      { cls: 'price-color-1', cells: ['300', 'ARCA', '12.29', '\u2502', '12.32', 'IEX', '400'] },
      { cls: 'price-color-1', cells: ['100', 'EDGX', '', '\u2502', '', '', ''] },
      { cls: 'price-color-1', cells: ['50', 'BATS', '', '\u2502', '', '', ''] },
    ]);
    assert.equal(await text(page, '#tob-bid'), '12.30');
    assert.equal(await text(page, '#tob-ask'), '12.31');
    assert.equal(await text(page, '#tob-spread'), '0.0100');
    assert.equal(await text(page, '#spread-display'), 'Spread: $0.0100');
    assert.equal(await text(page, '#update-count'), 'Updates: 42');
  });

  test('level colours cycle every six levels and a side may be missing entirely', async () => {
    const page = await harness.open();
    const asks = Array.from({ length: 8 }, (_, i) => level(0.4567 + i / 100, [['A' + i, 10]]));
    await emit(page, 'depth-update', depthPayload({ asks, best_ask: 0.4567 }));
    const rows = await ladder(page);
    assert.deepEqual(rows.map((r) => r.cls), ['price-color-0', 'price-color-1', 'price-color-2', 'price-color-3',
      'price-color-4', 'price-color-5', 'price-color-0', 'price-color-1']);
    assert.deepEqual(rows[0].cells, ['', '', '', '\u2502', '0.4567', 'A0', '10']);
    assert.equal(await text(page, '#tob-bid'), '--');
    assert.equal(await text(page, '#tob-ask'), '0.4567');
    assert.equal(await text(page, '#tob-spread'), '--');
    assert.equal(await text(page, '#spread-display'), 'Spread: --');
  });

  test('a crossed book shows its negative spread; a new update replaces the whole ladder', async () => {
    const page = await harness.open();
    await emit(page, 'depth-update', depthPayload({
      bids: [level(10.05, [['X', 1]]), level(10.04, [['X', 1]])],
      asks: [level(10, [['Y', 1]])],
      best_bid: 10.05,
      best_ask: 10,
      spread: -0.05,
    }));
    assert.equal(await text(page, '#tob-spread'), '-0.0500');
    assert.equal((await ladder(page)).length, 2);
    await emit(page, 'depth-update', depthPayload({ bids: [level(9, [['Z', 5]])] }));
    assert.deepEqual((await ladder(page)).map((r) => r.cells[1]), ['Z']);
  });

  test('statistics: formats, thresholds and null values', async () => {
    const page = await harness.open();
    const cases = [
      [{ pressure: 1.05 }, 'stat-pressure', '1.05', 'stat-value'],
      [{ pressure: 1.06 }, 'stat-pressure', '1.06', 'stat-value stat-bull'],
      [{ pressure: 0.95 }, 'stat-pressure', '0.95', 'stat-value'],
      [{ pressure: 0.94 }, 'stat-pressure', '0.94', 'stat-value stat-bear'],
      [{ pressure: null }, 'stat-pressure', '--', 'stat-value'],
      [{ pressure_z: null }, 'stat-zscore', '--', 'stat-value'],
      [{ pressure_z: 0 }, 'stat-zscore', '+0.00', 'stat-value'],
      [{ pressure_z: 1 }, 'stat-zscore', '+1.00', 'stat-value'],
      [{ pressure_z: 1.5 }, 'stat-zscore', '+1.50', 'stat-value stat-bull'],
      [{ pressure_z: -2.345 }, 'stat-zscore', '-2.35', 'stat-value stat-bear'],
      [{ cum100: 0 }, 'stat-cum100', '+0.0', 'stat-value'],
      [{ cum100: 0.51 }, 'stat-cum100', '+0.5', 'stat-value stat-bull'],
      [{ cum20: -0.5 }, 'stat-cum20', '-0.5', 'stat-value'],
      [{ cum20: -3.25 }, 'stat-cum20', '-3.3', 'stat-value stat-bear'],
      [{ cum5: 2 }, 'stat-cum5', '+2.0', 'stat-value stat-bull'],
      [{ upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', 'stat-value'],
      [{ upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', 'stat-value stat-bull'],
      [{ upticks: 3, downticks: 6 }, 'stat-ticks', '\u21913 \u21936', 'stat-value stat-bear'],
      [{ total_volume: 1234567 }, 'stat-vol', '1.2M', 'stat-value'],
      [{ total_volume: 1500 }, 'stat-vol', '2K', 'stat-value'],
      [{ total_volume: 999 }, 'stat-vol', '999', 'stat-value'],
      [{ vwap: 12.3 }, 'stat-vwap', '12.30', 'stat-value'],
      [{ vwap: 0.4567 }, 'stat-vwap', '0.4567', 'stat-value'],
    ];
    for (const [fields, id, expectText, expectCls] of cases) {
      await emit(page, 'depth-update', depthPayload(fields));
      assert.deepEqual(await stat(page, id), { text: expectText, cls: expectCls }, JSON.stringify(fields));
    }
    // A zero volume or VWAP keeps what is shown.
    await emit(page, 'depth-update', depthPayload({ total_volume: 0, vwap: 0 }));
    assert.equal(await text(page, '#stat-vol'), '999');
    assert.equal(await text(page, '#stat-vwap'), '0.4567');
  });

  test('depth keys step within 10..50 and redraw the stored ladder at once', async () => {
    const page = await harness.open();
    const bids = Array.from({ length: 12 }, (_, i) => level(20 - i / 10, [['B', 1]]));
    await emit(page, 'depth-update', depthPayload({ bids }));
    assert.equal((await ladder(page)).length, 12);

    await page.click('#book-container');
    await page.keyboard.press('-');
    assert.equal(await text(page, '#depth-value'), '10', 'a step below the minimum does nothing');
    await page.keyboard.press('+');
    await page.keyboard.press('=');
    assert.equal(await text(page, '#depth-value'), '12');
    assert.equal(await page.$eval('#depth-slider', (n) => n.value), '12');
    await page.keyboard.press('-');
    assert.equal(await text(page, '#depth-value'), '11');
    assert.equal((await ladder(page)).length, 11, 'ladder cut to the new depth at once');

    // In the symbol field the keys are text.
    await page.focus('#symbol-input');
    await page.keyboard.press('+');
    assert.equal(await text(page, '#depth-value'), '11');
  });

  test('a burst of depth changes sends set_depth once, 300 ms after the last', async () => {
    const page = await harness.open({ get_state: { value: { ...DEFAULT_STATE, depth: 48 } } });
    // The whole burst runs inside one task, so no debounce timer can fire in between.
    const sentDuringBurst = await page.evaluate(() => {
      document.activeElement.blur(); // the symbol field has the focus after load
      const key = (k) => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      key('+');
      key('+');
      key('+'); // beyond the maximum: ignored
      const slider = document.getElementById('depth-slider');
      slider.value = '30';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      key('=');
      return window.__bridge.calls.filter((c) => c.command === 'set_depth').length;
    });
    assert.equal(sentDuringBurst, 0);
    assert.equal(await text(page, '#depth-value'), '31');
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'set_depth'));
    await page.waitForTimeout(500);
    assert.deepEqual((await calls(page, 'set_depth')).map((c) => c.args), [{ depth: 31 }]);
    // connect uses the slider's depth.
    await page.fill('#symbol-input', 'abat');
    await page.press('#symbol-input', 'Enter');
    assert.deepEqual((await calls(page, 'connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 31 }]);
  });

  test('the depth keys reach 50 and stop there', async () => {
    const page = await harness.open({ get_state: { value: { ...DEFAULT_STATE, depth: 49 } } });
    await page.click('#book-container');
    await page.keyboard.press('+');
    await page.keyboard.press('+');
    assert.equal(await text(page, '#depth-value'), '50');
    assert.equal(await page.$eval('#depth-slider', (n) => n.value), '50');
  });
});

describe('in-place rendering', () => {
  // Emits `count` depth updates whose row counts, exchanges and prices change from one update to
  // the next (a fixed-seed generator runs in the page), checking after each one that the body holds
  // only ladder rows; returns the last payload.
  const churn = (page, count) => page.evaluate((n) => {
    let seed = 12345;
    const rand = (k) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    const names = ['NSDQ', 'ARCA', '', 'EDGX', 'IEX'];
    const side = (levels, base, step) => Array.from({ length: levels }, (_, i) => {
      const exchanges = Array.from({ length: rand(4) }, () => [names[rand(names.length)], 100 * (1 + rand(30))]);
      return { price: base + step * i + rand(3) / 100, total_size: 0, exchanges };
    });
    let last = null;
    const body = document.getElementById('book-body');
    for (let u = 0; u < n; u++) {
      // Mostly small changes, now and then a jump between an empty and a deep book.
      const levels = u % 97 === 0 ? 0 : u % 89 === 0 ? 50 : rand(51);
      last = {
        bids: side(levels, 20, -0.01),
        asks: side(rand(51), 20.01, 0.01),
        best_bid: 20, best_ask: 20.01, spread: 0.01, update_count: u,
        pressure: 1, pressure_z: null, cum100: 0, cum20: 0, cum5: 0, upticks: 0, downticks: 0,
        total_volume: 0, vwap: 0,
      };
      window.__bridge.emit('depth-update', last);
      for (const child of body.childNodes) {
        if (child.nodeName !== 'TR' || child.querySelectorAll(':scope > td:not(.view-col)').length !== 7) {
          throw new Error('stray node in the ladder body');
        }
      }
    }
    return last;
  }, count);

  test('after 1,000 updates with changing row counts the ladder equals a fresh render of the last one',
    async () => {
      const page = await harness.open();
      const last = await churn(page, 1000);
      const rows = await ladder(page);
      const expectedCount = Array.from({ length: Math.max(last.bids.length, last.asks.length) }, (_, i) =>
        Math.max((last.bids[i] || { exchanges: [] }).exchanges.length,
          (last.asks[i] || { exchanges: [] }).exchanges.length, 1)).reduce((a, b) => a + b, 0);
      assert.equal(rows.length, expectedCount);
      assert.ok(rows.length > 0, 'the generator ends on a non-empty book');

      const fresh = await harness.open();
      await emit(fresh, 'depth-update', last);
      assert.deepEqual(rows, await ladder(fresh));
      // Each cell holds at most one text node: nothing accumulates in reused cells.
      assert.equal(await page.$$eval('#book-body td:not(.view-col)', (tds) => tds.filter((td) =>
        td.childNodes.length > 1 || (td.firstChild && td.firstChild.nodeType !== Node.TEXT_NODE)).length), 0);
    });

  test('rows are reused and an unchanged update writes nothing', async () => {
    const page = await harness.open();
    const payload = depthPayload({
      bids: [level(10, [['A', 1], ['B', 2]]), level(9.99, [['C', 3]])],
      asks: [level(10.01, [['D', 4]])],
      best_bid: 10, best_ask: 10.01, spread: 0.01, update_count: 1,
    });
    await emit(page, 'depth-update', payload);
    const mutations = await page.evaluate((p) => {
      const body = document.getElementById('book-body');
      body.rows[0].dataset.mark = 'first';
      const seen = [];
      const observer = new MutationObserver((list) => seen.push(...list.map((m) => m.type + ' ' + m.target.nodeName)));
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      window.__bridge.emit('depth-update', p);
      const records = observer.takeRecords();
      observer.disconnect();
      return seen.concat(records.map((m) => m.type + ' ' + m.target.nodeName));
    }, payload);
    assert.deepEqual(mutations, [], 'an identical update changes nothing in the document');

    // A deeper book and then a shallower one keep the first row element.
    await emit(page, 'depth-update', { ...payload, bids: [...payload.bids, level(9.98, [['E', 5]])] });
    assert.equal((await ladder(page)).length, 4);
    await emit(page, 'depth-update', { ...payload, bids: [level(11, [['F', 6]])], asks: [] });
    assert.deepEqual(await ladder(page), [{ cls: 'price-color-0', cells: ['6', 'F', '11.00', '\u2502', '', '', ''] }]);
    assert.equal(await page.$eval('#book-body tr', (r) => r.dataset.mark), 'first');
  });

  test('the tape never holds more than 200 rows and keeps the newest in order', async () => {
    const page = await harness.open();
    const prices = Array.from({ length: 1000 }, (_, i) => 10 + ((i * 7919) % 13) / 100);
    const most = await page.evaluate((ps) => {
      const body = document.getElementById('tas-body');
      let most = 0;
      ps.forEach((price, i) => {
        window.__bridge.emit('trade-update', { time: 't' + i, price, size: i, exchange: i % 5 ? 'X' + i : null });
        most = Math.max(most, body.childNodes.length);
      });
      return most;
    }, prices);
    assert.equal(most, 200);
    const rows = await tape(page);
    const expected = [];
    for (let i = 999; i >= 800; i--) {
      const dir = prices[i] > prices[i - 1] ? 'tas-up' : prices[i] < prices[i - 1] ? 'tas-down' : 'tas-flat';
      expected.push({ cls: dir, cells: ['t' + i, prices[i].toFixed(2), String(i), i % 5 ? 'X' + i : ''] });
    }
    assert.deepEqual(rows, expected);
    assert.equal(await page.$$eval('#tas-body tr', (trs) => trs.filter((tr) => {
      const dir = tr.className;
      return tr.cells[1].className !== 'tas-price ' + dir || tr.cells[2].className !== 'tas-size ' + dir;
    }).length), 0, 'reused rows carry their own trade\'s direction on the price and size cells');
  });
});

describe('time and sales', () => {
  test('direction colouring, newest on top, exchange may be missing', async () => {
    const page = await harness.open();
    const trades = [
      { time: '09:30:00.001', price: 10, size: 100, exchange: 'NSDQ' },
      { time: '09:30:01', price: 10.01, size: 5, exchange: 'ARCA' },
      { time: '09:30:02', price: 10.01, size: 7, exchange: '' },
      { time: '09:30:03', price: 0.5, size: 9 },
    ];
    for (const t of trades) await emit(page, 'trade-update', t);
    assert.deepEqual(await tape(page), [
      { cls: 'tas-down', cells: ['09:30:03', '0.5000', '9', ''] },
      { cls: 'tas-flat', cells: ['09:30:02', '10.01', '7', ''] },
      { cls: 'tas-up', cells: ['09:30:01', '10.01', '5', 'ARCA'] },
      { cls: 'tas-flat', cells: ['09:30:00.001', '10.00', '100', 'NSDQ'] },
    ]);
    assert.equal(await cls(page, '#tas-body tr:first-child td:nth-child(2)'), 'tas-price tas-down');
    assert.equal(await cls(page, '#tas-body tr:first-child td:nth-child(3)'), 'tas-size tas-down');
  });

  test('the tape keeps the newest 200 trades', async () => {
    const page = await harness.open();
    await page.evaluate(() => {
      for (let i = 1; i <= 201; i++) {
        window.__bridge.emit('trade-update', { time: 't' + i, price: 10, size: i, exchange: 'X' });
      }
    });
    const rows = await tape(page);
    assert.equal(rows.length, 200);
    assert.equal(rows[0].cells[0], 't201');
    assert.equal(rows[199].cells[0], 't2');
  });

  test('the first trade after a connect is flat whatever its price', async () => {
    const page = await harness.open();
    await emit(page, 'trade-update', { time: 'a', price: 10, size: 1, exchange: 'X' });
    await page.fill('#symbol-input', 'abat');
    await page.press('#symbol-input', 'Enter');
    await emit(page, 'trade-update', { time: 'b', price: 20, size: 1, exchange: 'X' });
    assert.deepEqual((await tape(page)).map((r) => r.cls), ['tas-flat']);
  });
});

describe('company line, depth status and LULD', () => {
  test('company line joins industry and category only when one is present', async () => {
    const page = await harness.open();
    const cases = [
      [{ long_name: 'Acme Corp', industry: 'Tools', category: 'Hardware' }, 'Acme Corp | Tools / Hardware'],
      [{ long_name: 'Acme Corp', industry: '', category: '' }, 'Acme Corp'],
      [{ long_name: 'Acme Corp', industry: '', category: 'Hardware' }, 'Acme Corp |  / Hardware'],
    ];
    for (const [payload, expected] of cases) {
      await emit(page, 'company-info', payload);
      assert.equal(await text(page, '#company-info'), expected);
    }
  });

  test('depth status shows a text and hides on an empty one', async () => {
    const page = await harness.open();
    await emit(page, 'depth-status', 'Depth delayed: relay catching up');
    assert.equal(await display(page, '#depth-status-bar'), 'block');
    assert.equal(await text(page, '#depth-status-bar'), 'Depth delayed: relay catching up');
    await emit(page, 'depth-status', '');
    assert.equal(await display(page, '#depth-status-bar'), 'none');
    assert.equal(await text(page, '#depth-status-bar'), '');
    await emit(page, 'depth-status', 'again');
    await emit(page, 'depth-status', null);
    assert.equal(await display(page, '#depth-status-bar'), 'none');
  });

  test('LULD band, its connection dot and the check box', async () => {
    const page = await harness.open();
    await emit(page, 'luld-connection-status', { connected: true });
    assert.equal(await cls(page, '#luld-dot'), 'luld-dot connected');
    await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 12.3, limit_down: 0.4567, indicator: null });
    assert.equal(await display(page, '#luld-bar'), 'flex');
    assert.equal(await text(page, '#luld-up'), '12.30');
    assert.equal(await text(page, '#luld-down'), '0.4567');

    await emit(page, 'luld-connection-status', { connected: false });
    assert.equal(await cls(page, '#luld-dot'), 'luld-dot disconnected');
    assert.equal(await display(page, '#luld-bar'), 'none');
    assert.equal(await text(page, '#luld-up'), '--');
    assert.equal(await text(page, '#luld-down'), '--');

    await page.check('#luld-checkbox');
    await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 13, limit_down: 11, indicator: null });
    await page.uncheck('#luld-checkbox');
    assert.deepEqual((await calls(page, 'set_luld_enabled')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
    assert.equal(await display(page, '#luld-bar'), 'none');
    assert.equal(await text(page, '#luld-up'), '--');
  });
});

describe('check boxes and keyboard', () => {
  test('Stats hides both bars at once; AOT is sent as is', async () => {
    const page = await harness.open();
    await page.uncheck('#stats-checkbox');
    assert.equal(await display(page, '#stats-bar'), 'none');
    assert.equal(await display(page, '#volume-bar'), 'none');
    await page.check('#stats-checkbox');
    assert.equal(await display(page, '#stats-bar'), 'flex');
    assert.equal(await display(page, '#volume-bar'), 'flex');
    await page.check('#aot-checkbox');
    assert.deepEqual((await calls(page, 'set_stats_visible')).map((c) => c.args), [{ visible: false }, { visible: true }]);
    assert.deepEqual((await calls(page, 'set_always_on_top')).map((c) => c.args), [{ enabled: true }]);
  });

  test('Ctrl+W asks to close the window, in the symbol field and elsewhere', async () => {
    const page = await harness.open();
    await page.focus('#symbol-input');
    await page.keyboard.press('Control+w');
    assert.equal((await calls(page, 'close_window')).length, 1);
    await page.click('#book-container');
    await page.keyboard.press('Control+w');
    assert.equal((await calls(page, 'close_window')).length, 2);
  });
});

describe('settings dialog', () => {
  const SETTINGS = {
    remote: 'wss://relay.example/api/ws/l2',
    api_key: 'k-123',
    protocol: '',
    quic_url: 'quic://relay.example:4433',
    tunnel_quic_url: 'quic://tunnel.example:4433',
    tunnel_ibkr_host: 'gw:4001',
  };

  test('opening fills the fields; the protocol chooses the tunnel fields; Save sends camelCase keys', async () => {
    const page = await harness.open({ get_settings: { value: SETTINGS } });
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    assert.equal((await calls(page, 'get_settings')).length, 1);
    assert.equal(await page.$eval('#settings-remote', (n) => n.value), SETTINGS.remote);
    assert.equal(await page.$eval('#settings-apikey', (n) => n.value), 'k-123');
    assert.equal(await page.$eval('#settings-apikey', (n) => n.type), 'password');
    assert.equal(await page.$eval('#settings-protocol', (n) => n.value), 'quic', 'empty protocol shows as quic');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-apikey');
    assert.equal(await display(page, '#tunnel-fields'), 'none');

    await page.selectOption('#settings-protocol', 'quic-tunnel');
    assert.equal(await display(page, '#tunnel-fields'), 'block');
    await page.selectOption('#settings-protocol', 'ws');
    assert.equal(await display(page, '#tunnel-fields'), 'none');
    await page.selectOption('#settings-protocol', 'quic-tunnel');

    await page.click('#apikey-toggle');
    assert.equal(await page.$eval('#settings-apikey', (n) => n.type), 'text');
    assert.equal(await page.$eval('#apikey-toggle', (n) => n.title), 'Hide key');
    await page.click('#apikey-toggle');
    assert.equal(await page.$eval('#settings-apikey', (n) => n.type), 'password');
    assert.equal(await page.$eval('#apikey-toggle', (n) => n.title), 'Show key');

    await page.fill('#settings-remote', '  wss://other.example/l2  ');
    await page.fill('#settings-apikey', ' key with spaces ');
    await page.fill('#settings-quic-url', ' quic://q.example:4433 ');
    await page.fill('#settings-tunnel-quic-url', ' quic://t.example:4433 ');
    await page.fill('#settings-tunnel-host', ' gw2:4002 ');
    await page.click('#settings-save');
    await page.waitForFunction(() => document.getElementById('settings-overlay').classList.contains('hidden'));
    assert.deepEqual((await calls(page, 'save_settings')).map((c) => c.args), [{
      remote: 'wss://other.example/l2',
      apiKey: ' key with spaces ',
      protocol: 'quic-tunnel',
      quicUrl: 'quic://q.example:4433',
      tunnelQuicUrl: 'quic://t.example:4433',
      tunnelIbkrHost: 'gw2:4002',
    }]);
    assert.equal(await page.$eval('#settings-save', (n) => n.disabled), false);
  });

  test('a failed save alerts with the error and keeps the dialog open', async () => {
    const page = await harness.open({
      get_settings: { value: { ...SETTINGS, protocol: 'quic-tunnel' } },
      save_settings: { error: 'could not determine config directory' },
    });
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    assert.equal(await display(page, '#tunnel-fields'), 'block');
    await page.click('#settings-save');
    await page.waitForFunction(() => window.__bridge.alerts.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__bridge.alerts),
      ['Failed to save settings: could not determine config directory']);
    assert.equal(await display(page, '#settings-overlay'), 'flex');
    assert.equal(await page.$eval('#settings-save', (n) => n.disabled), false);
  });

  test('Escape toggles the dialog, Ctrl+, re-reads it, the backdrop and Cancel close it', async () => {
    const page = await harness.open({ get_settings: { value: SETTINGS } });
    const isOpen = () => page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    await page.click('#book-container');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    await page.keyboard.press('Control+,');
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'get_settings').length === 2);
    assert.equal(await isOpen(), true);
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(), false);

    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    await page.click('.modal-dialog .modal-header');
    assert.equal(await isOpen(), true, 'a click inside the box keeps it open');
    await page.mouse.click(5, 445);
    assert.equal(await isOpen(), false, 'a click on the backdrop closes it');

    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    await page.click('#settings-cancel');
    assert.equal(await isOpen(), false);
    assert.deepEqual(await calls(page, 'save_settings'), []);
  });

  test('a failing get_settings is logged and the dialog opens anyway', async () => {
    const page = await harness.open({ get_settings: { error: 'no settings' } });
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    assert.ok(page.consoleMessages.some((m) => m.startsWith('error: get_settings failed:') && m.includes('no settings')));
  });

  test('a protocol the dialog does not offer is shown as WebSocket, which is what the backend runs', async () => {
    const page = await harness.open({ get_settings: { value: { ...SETTINGS, protocol: 'tcp' } } });
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    assert.equal(await page.$eval('#settings-protocol', (n) => n.value), 'ws');
  });
});

describe('settings dialog: TWS / IB Gateway direct', () => {
  const SETTINGS = {
    remote: 'wss://relay.example/api/ws/l2',
    api_key: 'k-123',
    protocol: 'direct',
    quic_url: 'quic://relay.example:4433',
    tunnel_quic_url: 'quic://tunnel.example:4433',
    tunnel_ibkr_host: 'gw:4001',
  };
  const DIRECT = { host: '127.0.0.1', port: 7497, client_id: 1100 };
  const openDialog = async (page) => {
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
  };
  const fields = (page) => page.evaluate(() => ({
    host: document.getElementById('settings-direct-host').value,
    port: document.getElementById('settings-direct-port').value,
    clientId: document.getElementById('settings-direct-client-id').value,
  }));

  test('connected over the direct mode, the status text says so; the other labels stay', async () => {
    const page = await harness.open();
    for (const [protocol, label] of [['direct', 'TWS Direct'], ['Direct', 'WebSocket'], ['quic-tunnel', 'Tunnel'],
      ['quic', 'QUIC'], ['ws', 'WebSocket']]) {
      await emit(page, 'connection-status', { connected: true, symbol: 'X', ibkr_rows: 10, protocol });
      assert.equal(await text(page, '#status-text'), label, protocol);
    }
  });

  test('the mode is offered with its own fields, filled from the backend, shown only in that mode', async () => {
    const page = await harness.open({ get_settings: { value: SETTINGS }, get_direct_settings: { value: DIRECT } });
    assert.equal(await page.$eval('#settings-protocol option[value="direct"]', (n) => n.textContent),
      'TWS / IB Gateway (direct)');
    await openDialog(page);
    assert.equal((await calls(page, 'get_direct_settings')).length, 1);
    assert.equal(await page.$eval('#settings-protocol', (n) => n.value), 'direct');
    assert.deepEqual(await fields(page), { host: '127.0.0.1', port: '7497', clientId: '1100' });
    assert.equal(await display(page, '#direct-fields'), 'block');
    assert.equal(await display(page, '#tunnel-fields'), 'none');

    for (const [protocol, direct, tunnel] of [['ws', 'none', 'none'], ['quic-tunnel', 'none', 'block'],
      ['quic', 'none', 'none'], ['direct', 'block', 'none']]) {
      await page.selectOption('#settings-protocol', protocol);
      assert.equal(await display(page, '#direct-fields'), direct, protocol);
      assert.equal(await display(page, '#tunnel-fields'), tunnel, protocol);
    }
  });

  test('Save sends the gateway first, as numbers, then the connection settings', async () => {
    const page = await harness.open({ get_settings: { value: SETTINGS }, get_direct_settings: { value: DIRECT } });
    await openDialog(page);
    await page.fill('#settings-direct-host', '  gw.lan ');
    await page.fill('#settings-direct-port', ' 4002 ');
    await page.fill('#settings-direct-client-id', '-7');
    await page.click('#settings-save');
    await page.waitForFunction(() => document.getElementById('settings-overlay').classList.contains('hidden'));
    const saves = (await calls(page)).filter((c) => c.command.startsWith('save_'));
    assert.deepEqual(saves.map((c) => c.command), ['save_direct_settings', 'save_settings']);
    assert.deepEqual(saves[0].args, { host: 'gw.lan', port: 4002, clientId: -7 });
    assert.equal(saves[1].args.protocol, 'direct');
    assert.deepEqual(Object.keys(saves[1].args).sort(),
      ['apiKey', 'protocol', 'quicUrl', 'remote', 'tunnelIbkrHost', 'tunnelQuicUrl'], 'the documented keys only');
  });

  test('outside the direct mode only the connection settings are saved', async () => {
    const page = await harness.open({ get_settings: { value: SETTINGS }, get_direct_settings: { value: DIRECT } });
    await openDialog(page);
    await page.selectOption('#settings-protocol', 'quic');
    await page.click('#settings-save');
    await page.waitForFunction(() => document.getElementById('settings-overlay').classList.contains('hidden'));
    assert.deepEqual(await calls(page, 'save_direct_settings'), []);
    assert.equal((await calls(page, 'save_settings'))[0].args.protocol, 'quic');
  });

  test('a refused gateway save alerts, keeps the dialog open and saves nothing else', async () => {
    const refusal = 'invalid args for command `save_direct_settings`: invalid type for argument `port`: '
      + 'expected an integer from 1 to 65535';
    const page = await harness.open({
      get_settings: { value: SETTINGS },
      get_direct_settings: { value: DIRECT },
      save_direct_settings: { error: refusal },
    });
    await openDialog(page);
    await page.fill('#settings-direct-port', '74x97');
    await page.click('#settings-save');
    await page.waitForFunction(() => window.__bridge.alerts.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__bridge.alerts), ['Failed to save settings: ' + refusal]);
    assert.equal((await calls(page, 'save_direct_settings'))[0].args.port, null, 'not a number: sent as null');
    assert.deepEqual(await calls(page, 'save_settings'), []);
    assert.equal(await display(page, '#settings-overlay'), 'flex');
    assert.equal(await page.$eval('#settings-save', (n) => n.disabled), false);
  });

  test('a host is shown as text, and a failing read is logged while the dialog still opens', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    let page = await harness.open({
      get_settings: { value: SETTINGS },
      get_direct_settings: { value: { ...DIRECT, host: evil } },
    });
    await openDialog(page);
    assert.equal((await fields(page)).host, evil);
    assert.equal(await page.$$eval('#direct-fields img', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    page = await harness.open({ get_settings: { value: SETTINGS }, get_direct_settings: { error: 'no file' } });
    await openDialog(page);
    assert.ok(page.consoleMessages.some((m) => m.startsWith('error: get_direct_settings failed:') && m.includes('no file')));
    assert.equal(await page.$eval('#settings-protocol', (n) => n.value), 'direct', 'the connection settings still load');
  });
});

describe('feed health', () => {
  function health(overrides = {}) {
    return {
      transport: 'ws',
      state: 'live',
      next_attempt_ms: null,
      messages: 1200,
      messages_per_second: 300,
      last_message_age_ms: 12,
      gaps: 0,
      missed: 0,
      reconnects: 0,
      stale: false,
      gateway_notice: null,
      ...overrides,
    };
  }
  const isStaleShown = (page) => page.evaluate(() => ({
    badge: getComputedStyle(document.getElementById('stale-badge')).display !== 'none',
    text: document.getElementById('stale-badge').textContent,
    ladderOpacity: getComputedStyle(document.getElementById('book-container')).opacity,
    bidOpacity: getComputedStyle(document.getElementById('tob-bid')).opacity,
  }));
  const dotColour = (page) => page.$eval('#status-dot', (n) => getComputedStyle(n).backgroundColor);
  const AMBER = 'rgb(232, 163, 23)';
  const GREEN = 'rgb(0, 200, 80)';
  const connect = (page) =>
    emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });

  test('the footer strip shows rate, age of the last message, gaps and reconnects', async () => {
    const page = await harness.open();
    assert.equal(await display(page, '#feed-health'), 'none', 'hidden before the first report');
    await connect(page);
    await emit(page, 'feed-health', health({ gaps: 2, missed: 37, reconnects: 1 }));
    assert.equal(await display(page, '#feed-health'), 'flex');
    assert.equal(await text(page, '#feed-rate'), '300/s');
    assert.equal(await text(page, '#feed-age'), 'last 12 ms');
    assert.equal(await text(page, '#feed-gaps'), 'gaps 2 (37 missed)');
    assert.equal(await text(page, '#feed-reconnects'), 'reconnects 1');
    assert.equal(await text(page, '#feed-state'), '');
    const cases = [
      [{ last_message_age_ms: 999 }, '#feed-age', 'last 999 ms'],
      [{ last_message_age_ms: 1250 }, '#feed-age', 'last 1.2 s'],
      [{ last_message_age_ms: 75000 }, '#feed-age', 'last 75 s'],
      [{ last_message_age_ms: null }, '#feed-age', 'last --'],
      [{ messages_per_second: 0 }, '#feed-rate', '0/s'],
      [{ gaps: 3, missed: 0 }, '#feed-gaps', 'gaps 3'],
      [{ state: 'connecting' }, '#feed-state', 'connecting'],
      [{ state: 'reconnecting', next_attempt_ms: 2500 }, '#feed-state', 'reconnecting in 3 s'],
      [{ state: 'reconnecting', next_attempt_ms: null }, '#feed-state', 'reconnecting'],
      [{ gateway_notice: 1100 }, '#feed-state', 'gateway lost'],
      [{ gateway_notice: 1101 }, '#feed-state', 'gateway back, data lost'],
      [{ gateway_notice: 1102 }, '#feed-state', ''],
    ];
    for (const [fields, sel, expected] of cases) {
      await emit(page, 'feed-health', health(fields));
      assert.equal(await text(page, sel), expected, JSON.stringify(fields));
    }
    // A disconnect clears the strip.
    await emit(page, 'connection-status', { connected: false, symbol: null, ibkr_rows: 10, protocol: null });
    assert.equal(await display(page, '#feed-health'), 'none');
    for (const id of ['feed-state', 'feed-rate', 'feed-age', 'feed-gaps', 'feed-reconnects']) {
      assert.equal(await text(page, '#' + id), '', id);
    }
  });

  test('a stale feed dims the ladder and top of book with its age until the next fresh event', async () => {
    const page = await harness.open();
    await connect(page);
    await emit(page, 'depth-update', depthPayload({ bids: [level(10, [['A', 1]])], best_bid: 10 }));
    assert.deepEqual(await isStaleShown(page), { badge: false, text: '', ladderOpacity: '1', bidOpacity: '1' });
    assert.equal(await dotColour(page), GREEN);

    await emit(page, 'feed-health', health({ stale: true, last_message_age_ms: 12999, messages_per_second: 0 }));
    assert.deepEqual(await isStaleShown(page), { badge: true, text: 'STALE 12s', ladderOpacity: '0.4', bidOpacity: '0.4' });
    assert.equal(await dotColour(page), AMBER);
    await emit(page, 'feed-health', health({ stale: true, last_message_age_ms: 14001 }));
    assert.equal((await isStaleShown(page)).text, 'STALE 14s');

    // The next report with stale false ends it.
    await emit(page, 'feed-health', health({ stale: false }));
    assert.deepEqual(await isStaleShown(page), { badge: false, text: '', ladderOpacity: '1', bidOpacity: '1' });
    assert.equal(await dotColour(page), GREEN);
    assert.equal(await cls(page, '#status-dot'), 'connected');

    // So does a new ladder, which only a fresh market message can produce.
    await emit(page, 'feed-health', health({ stale: true, last_message_age_ms: 6000 }));
    assert.equal((await isStaleShown(page)).text, 'STALE 6s');
    await emit(page, 'depth-update', depthPayload({ bids: [level(10, [['A', 2]])], best_bid: 10 }));
    assert.equal((await isStaleShown(page)).badge, false);
    assert.equal(await dotColour(page), GREEN);

    // Stale before any message: counted from the connect.
    await page.evaluate(() => {
      const real = performance.now.bind(performance);
      const start = real();
      window.__bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
      performance.now = () => real() - start + 7400 + start;
    });
    await emit(page, 'feed-health', health({ stale: true, last_message_age_ms: null, messages: 0 }));
    assert.equal((await isStaleShown(page)).text, 'STALE 7s');

    // A disconnect ends it too.
    await emit(page, 'connection-status', { connected: false, symbol: null, ibkr_rows: 10, protocol: null });
    assert.equal((await isStaleShown(page)).badge, false);
    assert.equal(await cls(page, '#status-dot'), 'disconnected');
  });

  test('the status dot is amber while reconnecting', async () => {
    const page = await harness.open();
    await connect(page);
    await emit(page, 'feed-health', health({ state: 'reconnecting', next_attempt_ms: 1000, last_message_age_ms: 800 }));
    assert.equal(await dotColour(page), AMBER);
    assert.equal((await isStaleShown(page)).badge, false, 'reconnecting alone does not dim the book');
    await emit(page, 'feed-health', health({ state: 'live', reconnects: 1 }));
    assert.equal(await dotColour(page), GREEN);
    assert.equal(await text(page, '#feed-reconnects'), 'reconnects 1');
  });

  test('a rising gap count is highlighted for a few seconds', async () => {
    const page = await harness.open();
    await connect(page);
    await page.clock.install();
    const highlighted = () => page.$eval('#feed-gaps', (n) => n.classList.contains('feed-alert'));
    await emit(page, 'feed-health', health({ gaps: 0 }));
    assert.equal(await highlighted(), false);
    await emit(page, 'feed-health', health({ gaps: 1, missed: 4 }));
    assert.equal(await highlighted(), true, 'first gap of the connection');
    await page.clock.runFor(2000);
    await emit(page, 'feed-health', health({ gaps: 1, missed: 4 }));
    assert.equal(await highlighted(), true, 'still within the highlight');
    await page.clock.runFor(1100);
    assert.equal(await highlighted(), false, 'the highlight ends');
    await emit(page, 'feed-health', health({ gaps: 3, missed: 9 }));
    assert.equal(await highlighted(), true, 'rising again');
    assert.equal(await page.$eval('#feed-gaps', (n) => getComputedStyle(n).backgroundColor), AMBER);
  });

  test('hostile feed-health texts stay text', async () => {
    const page = await harness.open();
    await connect(page);
    const evil = '<img src=x onerror="window.__pwned=1">';
    await emit(page, 'feed-health', health({
      transport: evil, state: evil, messages: evil, messages_per_second: evil, last_message_age_ms: evil,
      gaps: evil, missed: evil, reconnects: evil, stale: evil, gateway_notice: evil,
    }));
    assert.equal(await text(page, '#feed-state'), evil);
    assert.equal(await text(page, '#feed-rate'), '--/s');
    assert.equal(await text(page, '#feed-age'), 'last --');
    assert.equal(await text(page, '#feed-gaps'), 'gaps --');
    assert.equal(await page.$eval('#feed-health', (n) => n.title), evil + ', -- messages since connect');
    assert.equal((await isStaleShown(page)).badge, false, 'only true means stale');
    assert.equal(await page.$$eval('#feed-health *, #stale-badge *', (n) => n.length), 5, 'only the five fields');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.pageErrors, []);
  });
});

describe('network text is never markup', () => {
  test('hostile strings in exchange, time, company and status render as text', async () => {
    const page = await harness.open();
    const evil = '<img src=x onerror="window.__pwned=1">';
    const evil2 = '<b>bold</b><script>window.__pwned=2</script>';
    await emit(page, 'depth-update', depthPayload({ bids: [level(10, [[evil, 1]])], asks: [level(11, [[evil2, 2]])] }));
    await emit(page, 'trade-update', { time: evil2, price: 10, size: 1, exchange: evil });
    await emit(page, 'company-info', { long_name: evil, industry: evil2, category: '&amp;' });
    await emit(page, 'depth-status', evil);
    await emit(page, 'connection-status', { connected: true, symbol: evil, ibkr_rows: 1, protocol: evil });
    await page.waitForTimeout(100);

    const row = (await ladder(page))[0].cells;
    assert.equal(row[1], evil);
    assert.equal(row[5], evil2);
    const t = (await tape(page))[0].cells;
    assert.equal(t[0], evil2);
    assert.equal(t[3], evil);
    assert.equal(await text(page, '#company-info'), `${evil} | ${evil2} / &amp;`);
    assert.equal(await text(page, '#depth-status-bar'), evil);
    assert.equal(await page.$$eval('img, b, #book-body script, #tas-body script', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
