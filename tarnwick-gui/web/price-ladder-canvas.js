// The price ladder drawn on a canvas: a fixed column of rows, each with an optional volume cell,
// the bid size, the price and the ask size. A row is repainted only when what it shows changed
// (its texts, bars or marks), so a book update costs the few rows whose sizes moved; nothing is
// laid out or styled per update.
//
// Colours come from the style sheet's variables, read again on layout; everything is drawn in
// device pixels so text and cell edges stay crisp at any device pixel ratio.

export const ROW_HEIGHT = 17;
const LINE_HEIGHT = 15;
const PAD_TOP = 1;
const PAD = 4;
// A marked cell's frame (the last trade's price), in CSS pixels.
const FRAME = 2;

/// The columns, left to right: their kind and share of the width. The volume column shows only
/// while the volume at price is on.
const WITH_VOLUME = [
  { kind: 'vol', share: 0.24 },
  { kind: 'bid', share: 0.27 },
  { kind: 'price', share: 0.22 },
  { kind: 'ask', share: 0.27 },
];
const WITHOUT_VOLUME = [
  { kind: 'bid', share: 0.37 },
  { kind: 'price', share: 0.26 },
  { kind: 'ask', share: 0.37 },
];

const FONTS = { vol: 10, bid: 13, price: 13, ask: 13 };
const ALIGN = { vol: 'center', bid: 'right', price: 'center', ask: 'left' };

/// The columns' edges in device pixels across a canvas `width` wide: [{ kind, x0, x1 }].
export function columnsFor(width, volume) {
  const list = volume ? WITH_VOLUME : WITHOUT_VOLUME;
  const out = [];
  let x = 0;
  list.forEach((c, i) => {
    const x1 = i === list.length - 1 ? width : Math.round(x + c.share * width);
    out.push({ kind: c.kind, x0: Math.round(x), x1 });
    x = x1;
  });
  return out;
}

/// `canvas` fills `box` (a block whose height the page decides). A row, as `setRows` takes it:
/// { price, bid, ask, vol: texts; bidBar, askBar: shares 0..1 of the cell; bestBid, bestAsk,
/// bidLarge, askLarge, lastTrade, stripe: booleans; flash: '' | 'buy' | 'sell' | 'split' }.
export function createPriceLadderCanvas({ box, canvas }) {
  const ctx = canvas.getContext('2d', { alpha: false });
  const geo = { dpr: 1, W: 0, H: 0, cssW: 0, cssH: 0, rows: 0, columns: [], volume: false };
  let palette = null;
  let family = 'monospace';
  const widths = new Map();
  // What each slot shows, as a signature, for repainting only the rows that changed.
  let drawn = [];
  let rows = [];

  function cssVar(style, name, fallback) {
    const v = style.getPropertyValue(name).trim();
    return v === '' ? fallback : v;
  }

  function readPalette() {
    const style = getComputedStyle(box);
    return {
      bg: cssVar(style, '--bg-primary', '#0e0e0e'),
      alt: cssVar(style, '--pl-row-alt', '#121212'),
      text: cssVar(style, '--text-primary', '#ececec'),
      muted: cssVar(style, '--text-muted', '#888'),
      bidText: cssVar(style, '--pl-bid-text', '#7be0a0'),
      askText: cssVar(style, '--pl-ask-text', '#f08c8c'),
      bidBar: cssVar(style, '--pl-bid-bar', 'rgba(0, 200, 80, 0.3)'),
      askBar: cssVar(style, '--pl-ask-bar', 'rgba(220, 50, 50, 0.3)'),
      bestBid: cssVar(style, '--pl-best-bid', '#123a22'),
      bestAsk: cssVar(style, '--pl-best-ask', '#3f1818'),
      large: cssVar(style, '--pl-large', '#6a4a10'),
      lastTrade: cssVar(style, '--pl-last-trade', '#e8a317'),
      flashBuy: cssVar(style, '--pl-flash-buy', '#00c850'),
      flashSell: cssVar(style, '--pl-flash-sell', '#dc3232'),
      flashSplit: cssVar(style, '--pl-flash-split', '#bbbbbb'),
    };
  }

  function font(kind) {
    return FONTS[kind] * geo.dpr + 'px ' + family;
  }

  function measure(text, kind) {
    const key = kind + '\u0000' + text;
    let w = widths.get(key);
    if (w === undefined) {
      if (widths.size > 4000) widths.clear();
      ctx.font = font(kind);
      w = ctx.measureText(text).width;
      widths.set(key, w);
    }
    return w;
  }

  /// Sizes the canvas to its box and reads colours and fonts again; answers how many whole rows
  /// fit. Everything is repainted at the next `setRows`.
  function layout(volume) {
    geo.volume = !!volume;
    geo.dpr = window.devicePixelRatio || 1;
    geo.cssW = box.clientWidth;
    geo.cssH = box.clientHeight;
    const cssW = geo.cssW + 'px';
    const cssH = geo.cssH + 'px';
    if (canvas.style.width !== cssW) canvas.style.width = cssW;
    if (canvas.style.height !== cssH) canvas.style.height = cssH;
    geo.W = Math.round(geo.cssW * geo.dpr);
    geo.H = Math.round(geo.cssH * geo.dpr);
    if (canvas.width !== geo.W) canvas.width = geo.W;
    if (canvas.height !== geo.H) canvas.height = geo.H;
    palette = readPalette();
    family = getComputedStyle(canvas).fontFamily || 'monospace';
    widths.clear();
    geo.columns = columnsFor(geo.W, geo.volume);
    geo.rows = Math.max(0, Math.floor(geo.cssH / ROW_HEIGHT));
    drawn = [];
    if (geo.W > 0 && geo.H > 0) {
      ctx.fillStyle = palette.bg;
      ctx.fillRect(0, 0, geo.W, geo.H);
    }
    return geo.rows;
  }

  function signature(r) {
    return [
      r.price,
      r.bid,
      r.ask,
      r.vol,
      r.bidBar.toFixed(3),
      r.askBar.toFixed(3),
      r.bestBid ? 1 : 0,
      r.bestAsk ? 1 : 0,
      r.bidLarge ? 1 : 0,
      r.askLarge ? 1 : 0,
      r.lastTrade ? 1 : 0,
      r.flash,
      r.stripe ? 1 : 0,
    ].join('|');
  }

  function cellBackground(r, kind) {
    if (kind === 'bid') return r.bidLarge ? palette.large : r.bestBid ? palette.bestBid : null;
    if (kind === 'ask') return r.askLarge ? palette.large : r.bestAsk ? palette.bestAsk : null;
    if (kind === 'price' && r.flash !== '') {
      return r.flash === 'buy' ? palette.flashBuy : r.flash === 'sell' ? palette.flashSell : palette.flashSplit;
    }
    return null;
  }

  function textOf(r, kind) {
    return kind === 'vol' ? r.vol : kind === 'bid' ? r.bid : kind === 'ask' ? r.ask : r.price;
  }

  function textColour(r, kind) {
    if (kind === 'bid') return palette.bidText;
    if (kind === 'ask') return palette.askText;
    if (kind === 'vol') return palette.muted;
    return r.flash !== '' ? '#000' : palette.text;
  }

  function drawRow(r, y0, y1) {
    const h = y1 - y0;
    ctx.fillStyle = r.stripe ? palette.alt : palette.bg;
    ctx.fillRect(0, y0, geo.W, h);
    for (const col of geo.columns) {
      const w = col.x1 - col.x0;
      const bg = cellBackground(r, col.kind);
      if (bg !== null) {
        ctx.fillStyle = bg;
        ctx.fillRect(col.x0, y0, w, h);
      }
      // Bars grow from the price outwards: the bid's to the left, the ask's to the right.
      if (col.kind === 'bid' && r.bidBar > 0) {
        const bw = Math.max(1, Math.round(w * r.bidBar));
        ctx.fillStyle = palette.bidBar;
        ctx.fillRect(col.x1 - bw, y0 + 1, bw, h - 2);
      } else if (col.kind === 'ask' && r.askBar > 0) {
        const bw = Math.max(1, Math.round(w * r.askBar));
        ctx.fillStyle = palette.askBar;
        ctx.fillRect(col.x0, y0 + 1, bw, h - 2);
      } else if (col.kind === 'price' && r.lastTrade) {
        const t = Math.max(1, Math.round(FRAME * geo.dpr));
        ctx.fillStyle = palette.lastTrade;
        ctx.fillRect(col.x0, y0, t, h);
        ctx.fillRect(col.x1 - t, y0, t, h);
      }
    }
    const baseline = y0 + Math.round((PAD_TOP + LINE_HEIGHT * 0.75) * geo.dpr);
    for (const col of geo.columns) {
      const text = textOf(r, col.kind);
      if (text === '') continue;
      const pad = PAD * geo.dpr;
      const room = col.x1 - col.x0 - 2 * pad;
      ctx.font = font(col.kind);
      ctx.fillStyle = textColour(r, col.kind);
      const align = ALIGN[col.kind];
      ctx.textAlign = align;
      const x = align === 'right' ? col.x1 - pad : align === 'left' ? col.x0 + pad : (col.x0 + col.x1) / 2;
      if (measure(text, col.kind) > room) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(col.x0 + pad, y0, Math.max(0, room), h);
        ctx.clip();
        ctx.fillText(text, x, baseline);
        ctx.restore();
      } else {
        ctx.fillText(text, x, baseline);
      }
    }
  }

  /// Shows `list` (top row first, at most the rows that fit); repaints the rows that changed.
  function setRows(list) {
    rows = list;
    if (geo.W === 0 || geo.H === 0 || palette === null) return;
    ctx.textBaseline = 'alphabetic';
    for (let i = 0; i < geo.rows; i++) {
      const y0 = Math.round(i * ROW_HEIGHT * geo.dpr);
      const y1 = Math.round((i + 1) * ROW_HEIGHT * geo.dpr);
      const r = rows[i];
      if (r === undefined) {
        if (drawn[i] !== null) {
          ctx.fillStyle = palette.bg;
          ctx.fillRect(0, y0, geo.W, y1 - y0);
          drawn[i] = null;
        }
        continue;
      }
      const sig = signature(r);
      if (drawn[i] === sig) continue;
      drawRow(r, y0, y1);
      drawn[i] = sig;
    }
  }

  /// The slot under a point (CSS pixels from the canvas's top left) and the kind of its column.
  function hit(x, y) {
    const slot = Math.floor(y / ROW_HEIGHT);
    if (slot < 0 || slot >= geo.rows) return null;
    const dx = x * geo.dpr;
    const col = geo.columns.find((c) => dx >= c.x0 && dx < c.x1);
    return col ? { slot, kind: col.kind } : null;
  }

  return {
    layout,
    setRows,
    hit,
    rowCount: () => geo.rows,
    geometry: () => ({ ...geo, columns: geo.columns.map((c) => ({ ...c })) }),
  };
}
