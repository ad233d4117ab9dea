// Orlo view panels: wires the heatmap, the volume-at-price and cumulative-depth ladder columns and
// their toolbar toggles to the backend's events, and keeps the view settings (which views are on,
// the heatmap span, the depth view and the price ladder's choices) through the
// `get_view_settings` / `save_view_settings` commands.
//
// Listens to the same events as the ladder (the bridge keeps every handler). Network text is only
// ever written with textContent; the views themselves show numbers.

import { fmtAvgPrice, fmtCount, fmtPrice, fmtScale, isNum } from './format.js';
import { OrloHeatmap } from './heatmap.js';
import { OrloViews } from './views.js';

export const OrloViewsUi = (() => {
  // A window at least this wide shows the heatmap unless the user has switched it off.
  const HEATMAP_AUTO_MIN_WIDTH = 1100;

  const $ = (id) => document.getElementById(id);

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
  };

  // What the user chose; `heatmap` null means "not chosen": on when the window is wide enough.
  // The ladder's extra columns start off: a first start shows the plain seven-column ladder.
  // The montage is the depth view until the user picks the price ladder; the price ladder groups
  // one tick per row for a symbol not listed, and a null large size means five times the median.
  const settings = {
    heatmap: null,
    volumeAtPrice: false,
    cumulativeDepth: false,
    heatmapSpan: 5,
    view: 'montage',
    priceGrouping: {},
    largeSize: null,
    barScale: 'linear',
  };
  const DEPTH_VIEWS = ['montage', 'price_ladder'];
  const BAR_SCALES = ['linear', 'log'];
  const GROUPINGS = [1, 2, 5, 10, 25, 50, 100];
  const MAX_LARGE_SIZE = 1e12;
  const MAX_GROUPED_SYMBOLS = 500;
  // What the backend takes as a symbol for a grouping.
  const GROUPING_SYMBOL = /^[A-Z0-9./ -]{1,16}$/;

  const vap = new OrloViews.VolumeAtPrice();
  let bestBid = null;
  let bestAsk = null;
  let previousPrint = null;
  // The aggressor side of the latest print, for the depth views that mark it.
  let lastSide = 'split';
  let symbol = null;
  let reconnects = null;
  let ladderRefresh = null;
  // Called after the settings were applied (loaded or changed), for the depth views.
  const settingsListeners = [];

  const heatmap = OrloHeatmap.create({
    cells: dom.cells,
    overlay: dom.overlay,
    dots: dom.dots,
    onScale: (max) => {
      dom.legendMax.textContent = fmtScale(max);
    },
    onAxis: (axis) => {
      dom.axisTop.textContent = fmtPrice(axis.top);
      dom.axisMid.textContent = fmtPrice(axis.centre);
      dom.axisBottom.textContent = fmtPrice(axis.bottom);
    },
  });

  function drawLegend() {
    const ctx = dom.legend.getContext('2d');
    const w = dom.legend.width;
    const h = dom.legend.height;
    for (let x = 0; x < w; x++) {
      const c = OrloHeatmap.LUT[Math.max(1, Math.round((x / Math.max(1, w - 1)) * 255))];
      ctx.fillStyle = 'rgb(' + c[0] + ',' + c[1] + ',' + c[2] + ')';
      ctx.fillRect(x, 0, 1, h);
    }
    dom.legendMax.textContent = fmtScale(heatmap.scale());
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
    if (ladderRefresh) ladderRefresh(true);
    for (const fn of settingsListeners) fn(settings);
  }

  function saveSettings() {
    invoke('save_view_settings', {
      heatmap: settings.heatmap,
      volumeAtPrice: settings.volumeAtPrice,
      cumulativeDepth: settings.cumulativeDepth,
      heatmapSpan: settings.heatmapSpan,
      view: settings.view,
      priceGrouping: { ...settings.priceGrouping },
      largeSize: settings.largeSize,
      barScale: settings.barScale,
    }).catch((err) => console.warn('save_view_settings failed:', err instanceof Error ? err.message : String(err)));
  }

  /// Takes what the backend answered; anything missing or malformed keeps the default.
  function takeSettings(s) {
    if (!s || typeof s !== 'object') return;
    if (s.heatmap === null || typeof s.heatmap === 'boolean') settings.heatmap = s.heatmap;
    if (typeof s.volume_at_price === 'boolean') settings.volumeAtPrice = s.volume_at_price;
    if (typeof s.cumulative_depth === 'boolean') settings.cumulativeDepth = s.cumulative_depth;
    if (OrloHeatmap.SPANS_MINUTES.includes(s.heatmap_span)) settings.heatmapSpan = s.heatmap_span;
    if (DEPTH_VIEWS.includes(s.view)) settings.view = s.view;
    if (s.price_grouping && typeof s.price_grouping === 'object' && !Array.isArray(s.price_grouping)) {
      const kept = {};
      for (const [symbol, ticks] of Object.entries(s.price_grouping)) {
        if (GROUPING_SYMBOL.test(symbol) && GROUPINGS.includes(ticks)) kept[symbol] = ticks;
      }
      settings.priceGrouping = kept;
    }
    if (s.large_size === null || isLargeSize(s.large_size)) settings.largeSize = s.large_size;
    if (BAR_SCALES.includes(s.bar_scale)) settings.barScale = s.bar_scale;
  }

  function isLargeSize(v) {
    return Number.isInteger(v) && v >= 1 && v <= MAX_LARGE_SIZE;
  }

  /// Changes the depth view's settings, applies and saves them: `view`, `barScale`, `largeSize`
  /// (null for automatic) and `grouping` for `symbol`. Values the backend would refuse are ignored.
  function changeDepthView({ view, barScale, largeSize, symbol, grouping }) {
    if (DEPTH_VIEWS.includes(view)) settings.view = view;
    if (BAR_SCALES.includes(barScale)) settings.barScale = barScale;
    if (largeSize === null || isLargeSize(largeSize)) settings.largeSize = largeSize;
    if (typeof symbol === 'string' && GROUPING_SYMBOL.test(symbol) && GROUPINGS.includes(grouping)) {
      const next = { ...settings.priceGrouping };
      delete next[symbol];
      next[symbol] = grouping;
      // The symbols set longest ago go first.
      const symbols = Object.keys(next);
      for (let i = 0; i < symbols.length - MAX_GROUPED_SYMBOLS; i++) delete next[symbols[i]];
      settings.priceGrouping = next;
    }
    applySettings();
    saveSettings();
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
    lastSide = side;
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

  // ---- ladder columns (used by the ladder renderer) ----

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

  /// A volume-at-price cell: the total traded at the price, and its two-colour bar (buy, then
  /// sell, from the price outwards) as whole percents of the cell's width: `buy` where the buy part
  /// ends, `end` where the bar ends. Whole percents: finer steps would not show.
  function vapCell(price, scale) {
    const entry = isNum(price) ? vap.at(price) : { buy: 0, sell: 0, total: 0 };
    const shape = OrloViews.volumeBar(entry, scale);
    return {
      text: entry.total > 0 ? fmtCount(entry.total) : '',
      buy: Math.round(shape.length * shape.buyShare * 100),
      end: Math.round(shape.length * 100),
    };
  }

  /// A cumulative-depth cell: the running total, on the level's first row only.
  function cumCell(cum, firstRow) {
    return cum && firstRow ? fmtCount(cum.total) : '';
  }

  /// The hover text of a ladder level: what sweeping each side down to it costs on average.
  function sweepTitle(bidCum, askCum) {
    const parts = [];
    if (bidCum && isNum(bidCum.sweepPrice)) parts.push('Sell ' + bidCum.total + ' @ avg ' + fmtAvgPrice(bidCum.sweepPrice));
    if (askCum && isNum(askCum.sweepPrice)) parts.push('Buy ' + askCum.total + ' @ avg ' + fmtAvgPrice(askCum.sweepPrice));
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
    /// Which ladder columns are on.
    columns: () => ({ vap: settings.volumeAtPrice, cum: settings.cumulativeDepth }),
    vapCell,
    cumCell,
    sweepTitle,
    setLadderRefresh: (fn) => {
      ladderRefresh = fn;
    },
    changeDepthView,
    lastSide: () => lastSide,
    /// `fn(settings)` runs whenever the settings were applied.
    onSettings: (fn) => {
      settingsListeners.push(fn);
    },
  };
})();
