// Orlo view panels: wires the heatmap, the volume-at-price and cumulative-depth ladder columns and
// their toolbar toggles to the backend's events, and keeps the view settings (which views are on,
// the heatmap span) through the `get_view_settings` / `save_view_settings` commands.
//
// Listens to the same events as main.js (the bridge keeps every handler). Network text is only
// ever written with textContent; the views themselves show numbers.

'use strict';

const OrloViewsUi = (() => {
  // A window at least this wide shows the heatmap unless the user has switched it off.
  const HEATMAP_AUTO_MIN_WIDTH = 1100;

  const $ = (id) => document.getElementById(id);
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

  const dom = {
    heatmapCheckbox: $('heatmap-checkbox'),
    vapCheckbox: $('vap-checkbox'),
    cumCheckbox: $('cum-checkbox'),
    panel: $('heatmap-panel'),
    span: $('heatmap-span'),
    cells: $('heatmap-cells'),
    overlay: $('heatmap-overlay'),
    dots: $('heatmap-dots'),
    legend: $('heatmap-legend'),
    legendMax: $('heatmap-legend-max'),
    axisTop: $('heatmap-axis-top'),
    axisMid: $('heatmap-axis-mid'),
    axisBottom: $('heatmap-axis-bottom'),
    bookTable: $('book-table'),
    bookFixedTable: $('book-fixed-table'),
  };

  // What the user chose; `heatmap` null means "not chosen": on when the window is wide enough.
  // The ladder's extra columns start off: a first start shows the plain seven-column ladder.
  const settings = { heatmap: null, volumeAtPrice: false, cumulativeDepth: false, heatmapSpan: 5 };

  const vap = new OrloViews.VolumeAtPrice();
  let bestBid = null;
  let bestAsk = null;
  let previousPrint = null;
  let symbol = null;
  let reconnects = null;
  let ladderRefresh = null;

  const heatmap = OrloHeatmap.create({
    cells: dom.cells,
    overlay: dom.overlay,
    dots: dom.dots,
    onScale: (max) => {
      dom.legendMax.textContent = OrloHeatmap.fmtScale(max);
    },
    onAxis: (axis) => {
      dom.axisTop.textContent = fmtAxis(axis.top);
      dom.axisMid.textContent = fmtAxis(axis.centre);
      dom.axisBottom.textContent = fmtAxis(axis.bottom);
    },
  });

  function fmtAxis(p) {
    return p >= 1 ? p.toFixed(2) : p.toFixed(4);
  }

  function drawLegend() {
    const ctx = dom.legend.getContext('2d');
    const w = dom.legend.width;
    const h = dom.legend.height;
    for (let x = 0; x < w; x++) {
      const c = OrloHeatmap.LUT[Math.max(1, Math.round((x / Math.max(1, w - 1)) * 255))];
      ctx.fillStyle = 'rgb(' + c[0] + ',' + c[1] + ',' + c[2] + ')';
      ctx.fillRect(x, 0, 1, h);
    }
    dom.legendMax.textContent = OrloHeatmap.fmtScale(heatmap.scale());
  }

  // ---- settings ----

  function heatmapOn() {
    if (settings.heatmap === null) return window.innerWidth >= HEATMAP_AUTO_MIN_WIDTH;
    return settings.heatmap;
  }

  function applySettings() {
    const on = heatmapOn();
    dom.heatmapCheckbox.checked = on;
    dom.panel.classList.toggle('hidden', !on);
    dom.span.value = String(settings.heatmapSpan);
    heatmap.setSpan(settings.heatmapSpan);
    heatmap.setVisible(on);
    dom.vapCheckbox.checked = settings.volumeAtPrice;
    dom.cumCheckbox.checked = settings.cumulativeDepth;
    for (const table of [dom.bookTable, dom.bookFixedTable]) {
      table.classList.toggle('show-vap', settings.volumeAtPrice);
      table.classList.toggle('show-cum', settings.cumulativeDepth);
    }
    if (ladderRefresh) ladderRefresh(true);
  }

  function saveSettings() {
    invoke('save_view_settings', {
      heatmap: settings.heatmap,
      volumeAtPrice: settings.volumeAtPrice,
      cumulativeDepth: settings.cumulativeDepth,
      heatmapSpan: settings.heatmapSpan,
    }).catch((err) => console.warn('save_view_settings failed:', err instanceof Error ? err.message : String(err)));
  }

  /// Takes what the backend answered; anything missing or malformed keeps the default.
  function takeSettings(s) {
    if (!s || typeof s !== 'object') return;
    if (s.heatmap === null || typeof s.heatmap === 'boolean') settings.heatmap = s.heatmap;
    if (typeof s.volume_at_price === 'boolean') settings.volumeAtPrice = s.volume_at_price;
    if (typeof s.cumulative_depth === 'boolean') settings.cumulativeDepth = s.cumulative_depth;
    if (OrloHeatmap.SPANS_MINUTES.includes(s.heatmap_span)) settings.heatmapSpan = s.heatmap_span;
  }

  // ---- events ----

  function onDepth(p) {
    bestBid = isNum(p.best_bid) ? p.best_bid : null;
    bestAsk = isNum(p.best_ask) ? p.best_ask : null;
    heatmap.onDepth(p);
  }

  function onTrade(t) {
    const price = Number(t.price);
    const size = Number(t.size);
    if (!isNum(price)) return;
    const side = OrloViews.classifyPrint(price, bestBid, bestAsk, previousPrint);
    previousPrint = price;
    vap.add(price, size, side);
    heatmap.onTrade(price, size, side);
    if (ladderRefresh && settings.volumeAtPrice) ladderRefresh(false);
  }

  /// A connect to another symbol starts a fresh session; a connect to the same one (a reconnect
  /// made by a settings change) starts a fresh heatmap history marked by a break.
  function onConnectionStatus(p) {
    const up = !!p.connected;
    heatmap.setLive(up);
    reconnects = null;
    if (!up) return;
    const next = typeof p.symbol === 'string' ? p.symbol : null;
    if (symbol !== null && next === symbol) {
      heatmap.reset(true);
    } else {
      symbol = next;
      newSession();
    }
  }

  function newSession() {
    vap.clear();
    previousPrint = null;
    bestBid = null;
    bestAsk = null;
    heatmap.reset(false);
    if (ladderRefresh) ladderRefresh(true);
  }

  /// Feed health: stale or reconnecting shades the heatmap; a reconnect made by the transport
  /// itself starts a fresh history with a break mark.
  function onFeedHealth(p) {
    if (!p || typeof p !== 'object') return;
    heatmap.setStale(p.stale === true || p.state === 'reconnecting');
    if (isNum(p.reconnects)) {
      if (reconnects !== null && p.reconnects > reconnects) heatmap.reset(true);
      reconnects = p.reconnects;
    }
  }

  // ---- ladder columns (used by the ladder renderer in main.js) ----

  /// What the ladder renderer needs for one ladder, or null when both columns are off: cumulative
  /// depth per side with sweep prices, and the scale of the volume bars (the largest total among
  /// the prices shown).
  function ladderExtras(bids, asks) {
    const vapOn = settings.volumeAtPrice;
    const cumOn = settings.cumulativeDepth;
    if (!vapOn && !cumOn) return null;
    let scale = 0;
    if (vapOn) {
      for (const side of [bids, asks]) {
        for (const level of side) if (level && isNum(level.price)) scale = Math.max(scale, vap.at(level.price).total);
      }
    }
    return {
      vap: vapOn,
      cum: cumOn,
      bidCum: cumOn ? OrloViews.cumulativeDepth(bids) : [],
      askCum: cumOn ? OrloViews.cumulativeDepth(asks) : [],
      vapScale: scale,
    };
  }

  /// Sizes in a narrow column: exact below 10,000, then thousands or millions with one decimal.
  function fmtCount(v) {
    if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
    if (v >= 10000) return (v / 1000).toFixed(1) + 'K';
    return String(Math.round(v));
  }

  function fmtVolumeNumber(v) {
    if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
    if (v >= 10000) return (v / 1000).toFixed(0) + 'K';
    return Math.round(v).toString();
  }

  /// Fills a volume-at-price cell in place: the total as the cell's one text node, and a
  /// two-colour bar (buy, sell; from the price outwards) painted as a thin strip along the bottom
  /// of the cell's background (no extra elements to lay out). Only a changed text or bar is written.
  function fillVapCell(td, price, scale) {
    let text = td.firstChild;
    if (text === null) text = td.appendChild(document.createTextNode(''));
    const entry = isNum(price) ? vap.at(price) : { buy: 0, sell: 0, total: 0 };
    const shape = OrloViews.volumeBar(entry, scale);
    // Whole percent: finer steps would not show and would cost a style change on most trades.
    const buy = Math.round(shape.length * shape.buyShare * 100);
    const end = Math.round(shape.length * 100);
    const bar = end > 0 ? buy + ' ' + end : '';
    if (td.orloBar !== bar) {
      td.orloBar = bar;
      td.style.backgroundImage =
        bar === ''
          ? ''
          : 'linear-gradient(' + (td.classList.contains('bid-vap') ? 'to left' : 'to right') + ', var(--bid) 0 ' + buy + '%, var(--ask) ' + buy + '% ' + end + '%, transparent ' +
            end + '%)';
    }
    const value = entry.total > 0 ? fmtVolumeNumber(entry.total) : '';
    if (text.data !== value) text.data = value;
  }

  /// Fills a cumulative-depth cell in place: the running total on the level's first row.
  function fillCumCell(td, cum, firstRow) {
    let text = td.firstChild;
    if (text === null) text = td.appendChild(document.createTextNode(''));
    const value = cum && firstRow ? fmtCount(cum.total) : '';
    if (text.data !== value) text.data = value;
  }

  function fmtSweep(p) {
    return p >= 1 ? p.toFixed(4) : p.toFixed(6);
  }

  /// The hover text of a ladder level: what sweeping each side down to it costs on average.
  function sweepTitle(bidCum, askCum) {
    const parts = [];
    if (bidCum && isNum(bidCum.sweepPrice)) parts.push('Sell ' + bidCum.total + ' @ avg ' + fmtSweep(bidCum.sweepPrice));
    if (askCum && isNum(askCum.sweepPrice)) parts.push('Buy ' + askCum.total + ' @ avg ' + fmtSweep(askCum.sweepPrice));
    return parts.join('  |  ');
  }

  // ---- wiring ----

  function wire() {
    dom.heatmapCheckbox.addEventListener('change', () => {
      settings.heatmap = dom.heatmapCheckbox.checked;
      applySettings();
      saveSettings();
    });
    dom.vapCheckbox.addEventListener('change', () => {
      settings.volumeAtPrice = dom.vapCheckbox.checked;
      applySettings();
      saveSettings();
    });
    dom.cumCheckbox.addEventListener('change', () => {
      settings.cumulativeDepth = dom.cumCheckbox.checked;
      applySettings();
      saveSettings();
    });
    dom.span.addEventListener('change', () => {
      const minutes = parseInt(dom.span.value, 10);
      if (!OrloHeatmap.SPANS_MINUTES.includes(minutes)) return;
      settings.heatmapSpan = minutes;
      heatmap.setSpan(minutes);
      saveSettings();
    });
    // Until the user chooses, the heatmap follows the window's width.
    window.addEventListener('resize', () => {
      if (settings.heatmap === null && heatmapOn() !== dom.heatmapCheckbox.checked) applySettings();
    });
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => heatmap.resized()).observe(dom.cells);
    }

    listen('depth-update', (e) => onDepth(e.payload || {}));
    listen('trade-update', (e) => onTrade(e.payload || {}));
    listen('connection-status', (e) => onConnectionStatus(e.payload || {}));
    listen('feed-health', (e) => onFeedHealth(e.payload));
  }

  async function init() {
    drawLegend();
    try {
      takeSettings(await invoke('get_view_settings', {}));
    } catch (err) {
      console.warn('get_view_settings failed:', err instanceof Error ? err.message : String(err));
    }
    applySettings();
    heatmap.start();
  }

  wire();
  const ready = init();

  return {
    heatmap,
    vap,
    settings,
    ready,
    ladderExtras,
    fillVapCell,
    fillCumCell,
    sweepTitle,
    setLadderRefresh: (fn) => {
      ladderRefresh = fn;
    },
  };
})();
