// The price ladder drawn on a canvas: a fixed column of rows, each with an optional volume cell,
// the bid size, the price and the ask size. A row is repainted only when what it shows changed
// (its texts, bars or marks), so a book update costs the few rows whose sizes moved; nothing is
// laid out or styled per update.
//
// Drawn through the page's canvas surface (canvas-surface.js), as the montage and the tape are:
// device-pixel sizing, colours from the style sheet's variables read again on layout, and texts
// copied from an atlas of rendered texts.

import { createSurface, createTextAtlas, fontFamilyOf, fontFor, readColours } from './canvas-surface.js';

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

/// The columns' shares of the width, left to right: [{ kind, share }].
export function columnShares(volume) {
  return (volume ? WITH_VOLUME : WITHOUT_VOLUME).map((c) => ({ ...c }));
}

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
  const surface = createSurface(canvas);
  const { ctx, geo } = surface;
  let atlas = createTextAtlas();
  const view = { rows: 0, columns: [], volume: false };
  let palette = null;
  // The text style of each column, and of the price on a flashing row (dark on the flash colour).
  let styles = null;
  // The device pixel ratio, font family and colours the styles were made for.
  let styledFor = '';
  // What each slot shows, as a signature, for repainting only the rows that changed.
  let drawn = [];

  function readPalette() {
    return readColours(box, {
      bg: ['--bg-primary', '#0e0e0e'],
      alt: ['--pl-row-alt', '#121212'],
      text: ['--text-primary', '#ececec'],
      muted: ['--text-muted', '#888'],
      bidText: ['--pl-bid-text', '#7be0a0'],
      askText: ['--pl-ask-text', '#f08c8c'],
      bidBar: ['--pl-bid-bar', 'rgba(0, 200, 80, 0.3)'],
      askBar: ['--pl-ask-bar', 'rgba(220, 50, 50, 0.3)'],
      bestBid: ['--pl-best-bid', '#123a22'],
      bestAsk: ['--pl-best-ask', '#3f1818'],
      large: ['--pl-large', '#6a4a10'],
      lastTrade: ['--pl-last-trade', '#e8a317'],
      flashBuy: ['--pl-flash-buy', '#00c850'],
      flashSell: ['--pl-flash-sell', '#dc3232'],
      flashSplit: ['--pl-flash-split', '#bbbbbb'],
      flashText: ['--pl-flash-text', '#000'],
    });
  }

  function makeStyles() {
    const family = fontFamilyOf(canvas);
    const slot = surface.px(ROW_HEIGHT);
    const style = (kind, ink) =>
      atlas.style(fontFor(surface, FONTS[kind], family, { top: PAD_TOP, line: LINE_HEIGHT }), ink, ALIGN[kind], slot);
    return {
      vol: style('vol', palette.muted),
      bid: style('bid', palette.bidText),
      price: style('price', palette.text),
      ask: style('ask', palette.askText),
      flashPrice: style('price', palette.flashText),
    };
  }

  /// Sizes the canvas to its box and reads colours and fonts again; answers how many whole rows
  /// fit. Everything is repainted at the next `setRows`.
  function layout(volume) {
    view.volume = !!volume;
    const cssW = box.clientWidth + 'px';
    if (canvas.style.width !== cssW) canvas.style.width = cssW;
    surface.resize(box.clientWidth, box.clientHeight);
    palette = readPalette();
    // New fonts or colours: a fresh atlas rather than one holding texts no style uses any more. The
    // same ones (the box only grew or shrank, as when a status bar above it comes and goes) keep
    // the atlas and its texts: drawing every text anew costs more than the rows it repaints.
    const look = [geo.dpr, fontFamilyOf(canvas), ...Object.values(palette)].join('\u0000');
    if (look !== styledFor) {
      atlas = createTextAtlas();
      styles = makeStyles();
      styledFor = look;
    }
    view.columns = columnsFor(geo.W, view.volume);
    view.rows = Math.max(0, Math.floor(geo.cssH / ROW_HEIGHT));
    drawn = [];
    if (surface.ready()) {
      surface.fill(palette.bg);
      ctx.fillRect(0, 0, geo.W, geo.H);
    }
    return view.rows;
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

  function styleOf(r, kind) {
    return kind === 'price' && r.flash !== '' ? styles.flashPrice : styles[kind];
  }

  // The atlas entries of a row's texts, asked for before anything is copied: drawing on the atlas
  // between copies from it would make the engine copy the whole atlas first.
  function entriesOf(r) {
    return view.columns.map((col) => {
      const text = textOf(r, col.kind);
      return text === '' ? null : atlas.entry(styleOf(r, col.kind), text);
    });
  }

  function drawRow(r, y0, y1, entries) {
    const h = y1 - y0;
    surface.fill(r.stripe ? palette.alt : palette.bg);
    ctx.fillRect(0, y0, geo.W, h);
    for (const col of view.columns) {
      const w = col.x1 - col.x0;
      const bg = cellBackground(r, col.kind);
      if (bg !== null) {
        surface.fill(bg);
        ctx.fillRect(col.x0, y0, w, h);
      }
      // Bars grow from the price outwards: the bid's to the left, the ask's to the right.
      if (col.kind === 'bid' && r.bidBar > 0) {
        const bw = Math.max(1, Math.round(w * r.bidBar));
        surface.fill(palette.bidBar);
        ctx.fillRect(col.x1 - bw, y0 + 1, bw, h - 2);
      } else if (col.kind === 'ask' && r.askBar > 0) {
        const bw = Math.max(1, Math.round(w * r.askBar));
        surface.fill(palette.askBar);
        ctx.fillRect(col.x0, y0 + 1, bw, h - 2);
      } else if (col.kind === 'price' && r.lastTrade) {
        const t = Math.max(1, surface.px(FRAME));
        surface.fill(palette.lastTrade);
        ctx.fillRect(col.x0, y0, t, h);
        ctx.fillRect(col.x1 - t, y0, t, h);
      }
    }
    const pad = surface.px(PAD);
    view.columns.forEach((col, i) => {
      const text = textOf(r, col.kind);
      if (text === '') return;
      const align = ALIGN[col.kind];
      const x = align === 'right' ? col.x1 - pad : align === 'left' ? col.x0 + pad : Math.round((col.x0 + col.x1) / 2);
      const e = entries[i];
      if (e !== null && e.live) atlas.copy(ctx, e, x, y0, h, col.x0 + pad, col.x1 - pad);
      else atlas.draw(ctx, styleOf(r, col.kind), text, x, y0, h, col.x0 + pad, col.x1 - pad);
    });
  }

  /// Shows `list` (top row first, at most the rows that fit); repaints the rows that changed.
  function setRows(list) {
    if (!surface.ready() || palette === null) return;
    const changed = [];
    for (let i = 0; i < view.rows; i++) {
      const y0 = surface.px(i * ROW_HEIGHT);
      const y1 = surface.px((i + 1) * ROW_HEIGHT);
      const r = list[i];
      if (r === undefined) {
        if (drawn[i] !== null) {
          surface.fill(palette.bg);
          ctx.fillRect(0, y0, geo.W, y1 - y0);
          drawn[i] = null;
        }
        continue;
      }
      const sig = signature(r);
      if (drawn[i] === sig) continue;
      drawn[i] = sig;
      changed.push({ r, y0, y1, entries: entriesOf(r) });
    }
    for (const c of changed) drawRow(c.r, c.y0, c.y1, c.entries);
  }

  /// The slot under a point (CSS pixels from the canvas's top left) and the kind of its column.
  function hit(x, y) {
    const slot = Math.floor(y / ROW_HEIGHT);
    if (slot < 0 || slot >= view.rows) return null;
    const dx = x * geo.dpr;
    const col = view.columns.find((c) => dx >= c.x0 && dx < c.x1);
    return col ? { slot, kind: col.kind } : null;
  }

  return {
    layout,
    setRows,
    hit,
    rowCount: () => view.rows,
    geometry: () => ({ ...geo, rows: view.rows, columns: view.columns.map((c) => ({ ...c })) }),
  };
}
