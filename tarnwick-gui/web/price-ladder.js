// The price ladder: the book as a fixed column of prices, one row per price step, the bid size left
// and the ask size right of each price, so a price keeps its row while sizes come and go and the
// inside market walks up and down the column.
//
// Two renderings of one column, as for the montage: the table `price-ladder-body` (one row per
// drawn row: price, bid size, ask size, volume) carries the rows for assistive technology and
// tests as the canvas's fallback content, never rendered; the canvas (price-ladder-canvas.js)
// shows the same rows and repaints only what changed.

import { fmtCount, fmtPrice, fmtScale, isNum } from './format.js';
import { columnShares, createPriceLadderCanvas, ROW_HEIGHT } from './price-ladder-canvas.js';
import {
  barShare,
  bookRows,
  createCentring,
  GROUPINGS,
  largeThreshold,
  priceKey,
  rowOf,
  stepKeyFor,
  windowRows,
} from './price-ladder-model.js';

// How long a print's flash lasts at its price.
const FLASH_MS = 400;
// How long past its end a flash may stay while a book is awaited to end it (more than the ladder's
// period of 100 ms).
const FLASH_END_GRACE_MS = 150;

function setData(node, text) {
  if (node.data !== text) node.data = text;
}

/// The smallest 1-2-5 step at or above `v`: the bar scale moves in steps a reader can take in.
function niceScale(v) {
  if (!(v > 0)) return 0;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

/// `root` holds the view; `head` the column titles (a span per column, by class); `box` and
/// `canvas` the drawing; `body` the table's body; `controls` the
/// grouping select, bar scale button, scale text, large-size field and re-centre button;
/// `views`: the view settings and volume at price (views-ui.js); `heatmap`: its panel and view, to
/// share the rows with while both are shown.
export function createPriceLadder({ root, head, box, canvas, body, controls, views, heatmap }) {
  const drawing = createPriceLadderCanvas({ box, canvas });
  const centring = createCentring();

  let shown = false;
  let symbol = null;
  let payload = null;
  let book = null;
  let step = 0;
  let grouping = 1;
  let volumeOn = false;
  let barScale = 'linear';
  let largeSize = null;
  let lastTradeKey = null;
  // Row → { side, until } of the prints flashing now.
  const flashes = new Map();
  let flashTimer = null;
  // When the rows were last built: flashes that ended before then are no longer drawn.
  let drawnAt = -Infinity;
  let drawRows = [];
  let gridOffset = 0;
  let reconnects = null;
  // Trades come faster than frames: what they change is drawn once per frame, or with the next book.
  let framePending = false;
  let frameId = 0;

  function scheduleDraw() {
    if (framePending || !shown) return;
    framePending = true;
    frameId = requestAnimationFrame(() => {
      framePending = false;
      draw();
    });
  }
  // The table rows made so far: { tr, texts: [price, bid, ask, vol] }.
  const tableRows = [];
  let tableShown = 0;

  // ---- table ----

  function tableRow(i) {
    while (tableRows.length <= i) {
      const tr = document.createElement('tr');
      const texts = ['pl-price', 'pl-bid', 'pl-ask', 'pl-vol'].map((cls) => {
        const td = document.createElement('td');
        td.className = cls;
        tr.appendChild(td);
        return td.appendChild(document.createTextNode(''));
      });
      tableRows.push({ tr, texts });
    }
    return tableRows[i];
  }

  function writeTable(list) {
    for (let i = 0; i < list.length; i++) {
      const t = tableRow(i);
      if (i >= tableShown) body.appendChild(t.tr);
      const r = list[i];
      setData(t.texts[0], r.price);
      setData(t.texts[1], r.bid);
      setData(t.texts[2], r.ask);
      setData(t.texts[3], r.vol);
      t.tr.className = (r.bestBid ? 'best-bid ' : '') + (r.bestAsk ? 'best-ask ' : '') + (r.lastTrade ? 'last-trade' : '');
    }
    for (let i = list.length; i < tableShown; i++) tableRows[i].tr.remove();
    tableShown = list.length;
  }

  // ---- rows ----

  function volumeText(row) {
    if (!volumeOn) return '';
    const low = row * step;
    const v = views.vap.between(low, low + step - 1);
    if (!(v.total > 0)) return '';
    return fmtCount(v.buy) + '/' + fmtCount(v.sell);
  }

  function flashOf(row, now) {
    const f = flashes.get(row);
    return f && f.until > now ? f.side : '';
  }

  /// Builds the rows in view from the book as it stands and draws them.
  function draw() {
    if (framePending) {
      cancelAnimationFrame(frameId);
      framePending = false;
    }
    if (!shown) return;
    const count = drawing.rowCount();
    if (book === null || count === 0) {
      drawRows = [];
      writeTable(drawRows);
      drawing.setRows(drawRows);
      showScale(0);
      return;
    }
    const top = centring.update(book.bestBidRow, book.bestAskRow, count);
    if (top === null) {
      drawRows = [];
      writeTable(drawRows);
      drawing.setRows(drawRows);
      shareRows();
      return;
    }
    const visible = windowRows(book, top, count);
    let largest = 0;
    for (const r of visible) largest = Math.max(largest, r.bid, r.ask);
    const scale = niceScale(largest);
    const large = largeThreshold(book, largeSize);
    const lastRow = lastTradeKey === null ? null : rowOf(lastTradeKey, step);
    const now = performance.now();
    drawnAt = now;
    drawRows = visible.map((r) => ({
      row: r.row,
      price: fmtPrice(r.price),
      bid: r.bid > 0 ? fmtCount(r.bid) : '',
      ask: r.ask > 0 ? fmtCount(r.ask) : '',
      vol: volumeText(r.row),
      bidBar: barShare(r.bid, scale, barScale),
      askBar: barShare(r.ask, scale, barScale),
      bestBid: r.row === book.bestBidRow,
      bestAsk: r.row === book.bestAskRow,
      bidLarge: r.bid > 0 && r.bid >= large,
      askLarge: r.ask > 0 && r.ask >= large,
      lastTrade: r.row === lastRow,
      flash: flashOf(r.row, now),
      stripe: r.row % 2 === 0,
    }));
    writeTable(drawRows);
    drawing.setRows(drawRows);
    showScale(scale);
    shareRows();
  }

  function showScale(scale) {
    const text = scale > 0 ? '0\u2013' + fmtScale(scale) + (barScale === 'log' ? ' log' : ' lin') : '';
    if (controls.scaleText.textContent !== text) controls.scaleText.textContent = text;
  }

  // The heatmap draws on these rows while both are shown. When the rows move (a re-centre, a new
  // grouping) it repaints its whole history: that happens in the next frame, as the heatmap's own
  // repaints do, not inside the book update that moved the column.
  let gridFrame = 0;
  function shareRows() {
    if (!heatmap || gridFrame !== 0) return;
    gridFrame = requestAnimationFrame(() => {
      gridFrame = 0;
      const top = centring.top();
      if (!shown || !heatmap.isShown() || top === null || step === 0) heatmap.view.setGrid(null);
      else heatmap.view.setGrid({ step, top, rowCssPx: ROW_HEIGHT, offsetCssPx: gridOffset });
    });
  }

  // How far below the heatmap's top the ladder's first row is; measured when either is laid out,
  // not per update (reading a box forces a layout).
  function measureOffset() {
    if (!heatmap || !shown || !heatmap.isShown()) return;
    gridOffset = Math.round(canvas.getBoundingClientRect().top - heatmap.cells.getBoundingClientRect().top);
  }

  // The titles take the drawn columns' shares of the width.
  function layoutHead() {
    const shares = columnShares(volumeOn);
    for (const kind of ['vol', 'bid', 'price', 'ask']) {
      const span = head.querySelector('.pl-' + kind);
      const column = shares.find((c) => c.kind === kind);
      span.classList.toggle('hidden', !column);
      const width = column ? column.share * 100 + '%' : '';
      if (span.style.width !== width) span.style.width = width;
    }
  }

  function relayout() {
    layoutHead();
    drawing.layout(volumeOn);
    measureOffset();
    draw();
  }

  /// Takes a book ("depth-update" payload) and draws it when shown.
  function render(p) {
    payload = p;
    if (!shown) return;
    rebuild();
    draw();
  }

  function rebuild() {
    if (payload === null) {
      book = null;
      return;
    }
    const bids = Array.isArray(payload.bids) ? payload.bids : [];
    const asks = Array.isArray(payload.asks) ? payload.asks : [];
    const reference = referencePrice(payload, bids, asks);
    if (reference === null) {
      book = null;
      return;
    }
    const next = stepKeyFor(reference, grouping);
    // Rows of another size are other rows: the column starts again on the inside market.
    if (next !== step) {
      step = next;
      centring.recentre();
    }
    book = bookRows(bids, asks, step);
  }

  function referencePrice(p, bids, asks) {
    const bid = isNum(p.best_bid) ? p.best_bid : bids[0] && isNum(bids[0].price) ? bids[0].price : null;
    const ask = isNum(p.best_ask) ? p.best_ask : asks[0] && isNum(asks[0].price) ? asks[0].price : null;
    if (bid !== null && ask !== null) return (bid + ask) / 2;
    return bid !== null ? bid : ask;
  }

  // ---- trades ----

  function onTrade(t) {
    const price = Number(t.price);
    if (!isNum(price)) return;
    lastTradeKey = priceKey(price);
    if (!shown || step === 0) return;
    const side = views.lastSide();
    const now = performance.now();
    flashes.set(rowOf(lastTradeKey, step), { side, until: now + FLASH_MS });
    scheduleFlashEnd();
    scheduleDraw();
  }

  // A flash ends with the first book drawn after it expired (books come several times a flash);
  // only when none has come by then is the ladder drawn for the flash alone, so a streaming feed
  // gets no frames of its own for flashes ending.
  function scheduleFlashEnd() {
    if (flashTimer !== null) return;
    flashTimer = setTimeout(() => {
      flashTimer = null;
      const now = performance.now();
      let stillDrawn = false;
      for (const [row, f] of flashes) {
        if (f.until > now) continue;
        if (f.until > drawnAt) stillDrawn = true;
        flashes.delete(row);
      }
      if (stillDrawn) draw();
      if (flashes.size > 0) scheduleFlashEnd();
    }, FLASH_MS + FLASH_END_GRACE_MS);
  }

  // ---- controls ----

  function setGrouping(ticks, save) {
    if (!GROUPINGS.includes(ticks)) return;
    if (controls.grouping.value !== String(ticks)) controls.grouping.value = String(ticks);
    if (ticks === grouping) return;
    grouping = ticks;
    flashes.clear();
    centring.recentre();
    if (save) views.changeDepthView({ symbol: symbol || '', grouping: ticks });
    rebuild();
    draw();
  }

  /// Steps the grouping coarser (+1) or finer (-1).
  function stepGrouping(delta) {
    const i = GROUPINGS.indexOf(grouping) + delta;
    if (i >= 0 && i < GROUPINGS.length) setGrouping(GROUPINGS[i], true);
  }

  function recentre() {
    centring.recentre();
    draw();
  }

  function groupingFor(settings) {
    const g = symbol !== null ? settings.priceGrouping[symbol] : undefined;
    return GROUPINGS.includes(g) ? g : 1;
  }

  /// The view settings were applied: which view, the bar scale, the threshold, the grouping.
  function takeSettings(settings) {
    barScale = settings.barScale;
    largeSize = settings.largeSize;
    volumeOn = settings.volumeAtPrice;
    controls.barScale.textContent = barScale === 'log' ? 'Log' : 'Lin';
    const large = largeSize === null ? '' : String(largeSize);
    if (document.activeElement !== controls.large && controls.large.value !== large) controls.large.value = large;
    setGrouping(groupingFor(settings), false);
    setShown(settings.view === 'price_ladder');
    if (shown) relayout();
  }

  function setShown(next) {
    if (next === shown) return;
    shown = next;
    root.classList.toggle('hidden', !shown);
    root.parentElement.classList.toggle('price-view', shown);
    if (shown) {
      centring.recentre();
      rebuild();
      relayout();
    } else {
      flashes.clear();
      shareRows();
    }
  }

  /// A connection to a symbol, or a reconnect: the column centres on the new inside market.
  function onConnectionStatus(p) {
    reconnects = null;
    if (!p || !p.connected) return;
    const next = typeof p.symbol === 'string' && p.symbol !== '' ? p.symbol : symbol;
    if (next !== symbol) {
      symbol = next;
      lastTradeKey = null;
      flashes.clear();
      setGrouping(groupingFor(views.settings), false);
    }
    centring.recentre();
    rebuild();
    draw();
  }

  /// A reconnect made by the transport itself also centres the column again.
  function onFeedHealth(p) {
    if (!isNum(p.reconnects)) return;
    if (reconnects !== null && p.reconnects > reconnects) {
      centring.recentre();
      draw();
    }
    reconnects = p.reconnects;
  }

  function exchangesText(entry) {
    if (!entry) return '';
    return [...entry.exchanges.entries()]
      .sort((x, y) => y[1] - x[1])
      .map(([name, size]) => name + ' ' + size)
      .join(', ');
  }

  // The exchange breakdown of the size under the pointer, as the canvas's tooltip.
  function hover(e) {
    const at = drawing.hit(e.offsetX, e.offsetY);
    let title = '';
    if (at !== null && book !== null && drawRows[at.slot]) {
      const row = drawRows[at.slot].row;
      const bid = exchangesText(book.bids.get(row));
      const ask = exchangesText(book.asks.get(row));
      if (at.kind === 'bid') title = bid;
      else if (at.kind === 'ask') title = ask;
      else if (at.kind === 'price') title = [bid && 'Bid: ' + bid, ask && 'Ask: ' + ask].filter(Boolean).join('  |  ');
    }
    if (canvas.title !== title) canvas.title = title;
  }

  function onWheel(e) {
    e.preventDefault();
    if (e.deltaY === 0) return;
    const lines = e.deltaMode === 1 ? Math.abs(e.deltaY) : Math.abs(e.deltaY) / ROW_HEIGHT;
    const rows = Math.max(1, Math.round(lines)) * (e.deltaY < 0 ? 1 : -1);
    centring.scroll(rows);
    draw();
  }

  function wire() {
    controls.grouping.addEventListener('change', () => setGrouping(parseInt(controls.grouping.value, 10), true));
    controls.barScale.addEventListener('click', () =>
      views.changeDepthView({ barScale: barScale === 'log' ? 'linear' : 'log' }),
    );
    controls.large.addEventListener('change', () => {
      const text = controls.large.value.trim();
      const n = Number(text);
      if (text === '') views.changeDepthView({ largeSize: null });
      else if (Number.isInteger(n) && n >= 1) views.changeDepthView({ largeSize: n });
      else controls.large.value = largeSize === null ? '' : String(largeSize);
    });
    controls.recentre.addEventListener('click', () => recentre());
    canvas.addEventListener('wheel', onWheel, { passive: false });
    canvas.addEventListener('mousemove', hover);
    canvas.addEventListener('mouseleave', () => {
      if (canvas.title !== '') canvas.title = '';
    });
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (shown) relayout();
      }).observe(box);
    }
  }

  wire();

  return {
    render,
    onTrade,
    onConnectionStatus,
    onFeedHealth,
    takeSettings,
    stepGrouping,
    recentre,
    setSymbol: (s) => {
      if (typeof s === 'string' && s !== '' && symbol === null) {
        symbol = s;
        setGrouping(groupingFor(views.settings), false);
      }
    },
    isShown: () => shown,
    rows: () => drawRows.map((r) => ({ ...r })),
    centring: () => ({ top: centring.top(), paused: centring.paused(), step, grouping }),
    geometry: drawing.geometry,
  };
}
