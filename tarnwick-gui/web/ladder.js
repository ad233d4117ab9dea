// The depth ladder drawn on a canvas.
//
// Only the rows in view are drawn, and of those only the cells whose text, bar or level colour
// changed since the last draw: an update of a 50-level book costs a few rectangles and texts, with
// no style or layout work. The canvas covers the scroll area's viewport and stays put (sticky) while
// a spacer below it gives the scroll area the ladder's full height; a scroll redraws the view.
//
// The columns take the header table's proportions (so the canvas lines up with the header, and
// with a scroll bar keeps the header's shares of the narrower width); the colours come from the
// style sheet's variables. Everything is drawn in device pixels, so text and cell edges stay crisp
// at any device pixel ratio.

import {
  columnEdges,
  createSurface,
  createTextAtlas,
  fontFamilyOf,
  fontFor,
  readColours,
  scrollOffset,
  spacerFor,
} from './canvas-surface.js';

/// Height of one ladder row, and of the line box inside its one-pixel vertical padding (CSS pixels).
export const ROW_HEIGHT = 17;
const LINE_HEIGHT = 15;
const PAD_TOP = 1;
/// Height of the volume bar along the bottom of a volume-at-price cell.
const BAR_HEIGHT = 3;

/// The eleven columns, left to right, as the header table has them. `cell` indexes the row data;
/// `view` names the optional column group a column belongs to.
export const COLUMNS = [
  { name: 'bid-vap', kind: 'vap', side: 'bid', view: 'vap' },
  { name: 'bid-cum', kind: 'cum', side: 'bid', view: 'cum' },
  { name: 'bid-size', kind: 'size', side: 'bid' },
  { name: 'bid-exch', kind: 'exch', side: 'bid' },
  { name: 'bid-price', kind: 'price', side: 'bid' },
  { name: 'sep-col', kind: 'sep', side: null },
  { name: 'ask-price', kind: 'price', side: 'ask' },
  { name: 'ask-exch', kind: 'exch', side: 'ask' },
  { name: 'ask-size', kind: 'size', side: 'ask' },
  { name: 'ask-cum', kind: 'cum', side: 'ask', view: 'cum' },
  { name: 'ask-vap', kind: 'vap', side: 'ask', view: 'vap' },
];

// Type size, horizontal padding, colour variable and overflow of each kind of cell.
const KINDS = {
  size: { px: 13, pad: 4, colour: '--ladder-text', ellipsis: true },
  exch: { px: 11, pad: 4, colour: '--ladder-exch-text', ellipsis: true },
  price: { px: 13, pad: 4, colour: '--ladder-text', ellipsis: true },
  sep: { px: 13, pad: 0, colour: '--ladder-sep-text', ellipsis: true },
  vap: { px: 10, pad: 2, colour: '--ladder-vap-text', ellipsis: false },
  cum: { px: 10, pad: 2, colour: '--ladder-cum-text', ellipsis: false },
};

export const LEVEL_COLOURS = 6;

/// The longest start of `text` that fits `room` with an ellipsis after it.
function ellipsize(measure, text, room) {
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (measure(text.slice(0, mid) + '\u2026') <= room) lo = mid;
    else hi = mid - 1;
  }
  return lo === 0 ? '' : text.slice(0, lo) + '\u2026';
}

/// `scroller`: the ladder's scroll area; `canvas` and `spacer` inside it; `headerCells`: the header
/// table's eleven cells (hidden ones have no width). A row is
/// { colour: level colour index or -1, cells: eleven texts, bars: [bid bar, ask bar] }, a bar being
/// '' or "buyPercent endPercent" (the buy part and the whole bar, as shares of the cell's width).
export function createLadderCanvas({ scroller, canvas, spacer, headerCells }) {
  const surface = createSurface(canvas);
  const { ctx, geo } = surface;
  const atlas = createTextAtlas({ shelves: 48 });

  let rows = [];
  let rowCount = 0;
  // What each slot of the view (a row position on the canvas) shows, for drawing only changes.
  let drawn = [];
  let drawnScroll = -1;
  const fitSpacer = spacerFor(spacer);
  const scrolled = scrollOffset(scroller);
  let columns = [];
  let palette = null;
  let fonts = null;
  let fontsFor = '';

  function readPalette() {
    const vars = { none: ['--level-none', '#aaa'], bid: ['--bid', '#00c850'], ask: ['--ask', '#dc3232'] };
    for (let i = 0; i < LEVEL_COLOURS; i++) vars['level' + i] = ['--level-' + i, '#aaa'];
    for (const k of Object.keys(KINDS)) vars['kind-' + k] = [KINDS[k].colour, '#000'];
    const c = readColours(scroller, vars);
    const levels = [];
    for (let i = 0; i < LEVEL_COLOURS; i++) levels.push(c['level' + i]);
    const colours = {};
    for (const k of Object.keys(KINDS)) colours[k] = c['kind-' + k];
    return { levels, none: c.none, colours, bid: c.bid, ask: c.ask, family: fontFamilyOf(canvas) };
  }

  // One device-pixel font per kind of cell, placed as a line box of LINE_HEIGHT below the row's top
  // padding would place it.
  function makeFonts() {
    const out = {};
    for (const [kind, k] of Object.entries(KINDS)) {
      const f = fontFor(surface, k.px, palette.family, { top: PAD_TOP, line: LINE_HEIGHT });
      out[kind] = { ...f, pad: k.pad * geo.dpr, ellipsis: k.ellipsis };
    }
    return out;
  }

  // The shown columns with their edges, the anchor of their texts and the room between their
  // paddings in device pixels, and the text style of each.
  function readColumns(edges) {
    const slot = Math.ceil(ROW_HEIGHT * geo.dpr);
    const out = [];
    COLUMNS.forEach((col, cell) => {
      const e = edges[cell];
      if (!e) return;
      const f = fonts[col.kind];
      const align = col.side === 'bid' ? 'right' : col.side === 'ask' ? 'left' : 'center';
      const anchor = col.side === 'bid' ? e.x1 - f.pad : col.side === 'ask' ? e.x0 + f.pad : (e.x0 + e.x1) / 2;
      const style = atlas.style(f, palette.colours[col.kind], align, slot);
      const jobs = { n: 0, text: [], y: [], h: [], entry: [], clip: [] };
      out.push({ ...col, cell, ...e, anchor, room: e.x1 - e.x0 - 2 * f.pad, left: e.x0 + f.pad, style, ellipsis: f.ellipsis, jobs });
    });
    return out;
  }

  /// Sizes the canvas to the scroll area's viewport and reads columns, colours and fonts again;
  /// everything is redrawn.
  function layout() {
    // Everything read from the page first, then written: one layout of the page, not one per read.
    const cssW = canvas.clientWidth;
    const cssH = scroller.clientHeight;
    scrolled.read();
    const edges = columnEdges(headerCells, { cssW, dpr: window.devicePixelRatio || 1 });
    palette = readPalette();
    surface.resize(cssW, cssH);
    // Resolving a font is dear; a new size of the window keeps the fonts it had.
    const fontKey = geo.dpr + ' ' + palette.family;
    if (fontKey !== fontsFor) {
      fonts = makeFonts();
      fontsFor = fontKey;
    }
    columns = readColumns(edges);
    updateSpacer();
    drawnScroll = -1;
    draw();
  }

  function updateSpacer() {
    scrolled.limit(fitSpacer(rowCount * ROW_HEIGHT, geo.cssH));
  }

  function rowBackground(row) {
    return row.colour >= 0 ? palette.levels[row.colour % LEVEL_COLOURS] : palette.none;
  }

  function drawBar(col, bar, y1) {
    if (bar === '') return;
    const [buy, end] = bar.split(' ').map(Number);
    const w = col.x1 - col.x0;
    const top = y1 - surface.px(BAR_HEIGHT);
    const buyW = Math.round((w * buy) / 100);
    const endW = Math.round((w * end) / 100);
    // From the price outwards: the bid's bar grows to the left, the ask's to the right.
    const at = (from, to) => (col.side === 'bid' ? [col.x1 - to, to - from] : [col.x0 + from, to - from]);
    if (buyW > 0) {
      const [x, width] = at(0, buyW);
      surface.fill(palette.bid);
      ctx.fillRect(x, top, width, y1 - top);
    }
    if (endW > buyW) {
      const [x, width] = at(buyW, endW);
      surface.fill(palette.ask);
      ctx.fillRect(x, top, width, y1 - top);
    }
  }

  // The texts of one draw, kept by column and drawn after every background: first every text's
  // place on the atlas, style by style, then the copies (see createTextAtlas).
  function queueText(col, text, y0, rowH) {
    if (text === '') return;
    const j = col.jobs;
    j.text[j.n] = text;
    j.y[j.n] = y0;
    j.h[j.n] = rowH;
    j.n++;
  }

  // A text that does not fit its cell ends in an ellipsis, or, for the order-flow numbers, is cut
  // at the cell's padding.
  function placeText(col, k) {
    const j = col.jobs;
    const text = j.text[k];
    const e = atlas.entry(col.style, text);
    const width = e !== null ? e.width : atlas.measure(col.style, text);
    j.clip[k] = false;
    if (width <= col.room) {
      j.entry[k] = e;
    } else if (col.ellipsis) {
      const shown = ellipsize((t) => atlas.measure(col.style, t), text, col.room);
      j.text[k] = shown;
      j.entry[k] = shown === '' ? null : atlas.entry(col.style, shown);
    } else {
      j.entry[k] = e;
      j.clip[k] = true;
    }
  }

  function drawTexts() {
    for (const col of columns) for (let k = 0; k < col.jobs.n; k++) placeText(col, k);
    for (const col of columns) {
      const j = col.jobs;
      for (let k = 0; k < j.n; k++) {
        const text = j.text[k];
        if (text === '') continue;
        const left = j.clip[k] ? col.left : -Infinity;
        const right = j.clip[k] ? col.left + col.room : Infinity;
        const e = j.entry[k];
        if (e !== null && e.live) atlas.copy(ctx, e, col.anchor, j.y[k], j.h[k], left, right);
        else atlas.draw(ctx, col.style, text, col.anchor, j.y[k], j.h[k], left, right);
        j.entry[k] = null;
      }
      j.n = 0;
    }
  }

  function barOf(row, col) {
    return row.bars[col.side === 'bid' ? 0 : 1];
  }

  function sameCell(prev, row, col) {
    if (prev.cells[col.cell] !== row.cells[col.cell]) return false;
    return col.kind !== 'vap' || barOf(prev, col) === barOf(row, col);
  }

  // What slot `j` now shows, copied into that slot's own record (kept across draws).
  const memory = [];
  function remember(j, row) {
    const m = memory[j] || (memory[j] = { colour: -1, cells: [], bars: ['', ''] });
    m.colour = row.colour;
    for (let k = 0; k < row.cells.length; k++) m.cells[k] = row.cells[k];
    m.bars[0] = row.bars[0];
    m.bars[1] = row.bars[1];
    return m;
  }

  // The columns of the row being drawn whose cells changed (kept from row to row).
  const changedColumns = [];

  /// Draws the rows in view; only what changed since the last draw unless the view moved.
  function draw() {
    if (!surface.ready() || palette === null) return;
    const scroll = scrolled.top;
    const full = scroll !== drawnScroll;
    if (full) {
      ctx.clearRect(0, 0, geo.W, geo.H);
      drawn = [];
      drawnScroll = scroll;
    }
    const first = Math.floor(scroll / ROW_HEIGHT);
    const slots = Math.ceil(geo.cssH / ROW_HEIGHT) + 1;
    for (let j = 0; j < slots; j++) {
      const i = first + j;
      const y0 = Math.round((i * ROW_HEIGHT - scroll) * geo.dpr);
      const y1 = Math.round(((i + 1) * ROW_HEIGHT - scroll) * geo.dpr);
      if (y0 >= geo.H) break;
      const row = i < rowCount ? rows[i] : null;
      const prev = drawn[j] || null;
      if (row === null) {
        if (prev !== null) {
          ctx.clearRect(0, y0, geo.W, y1 - y0);
          drawn[j] = null;
        }
        continue;
      }
      const whole = prev === null || prev.colour !== row.colour;
      const background = rowBackground(row);
      const fillRun = (x0, x1) => {
        surface.fill(background);
        ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
      };
      if (whole) fillRun(0, geo.W);
      // The changed cells' backgrounds, side by side ones in one fill (a level's sizes, venues and
      // running totals tend to change together), before their bars and texts.
      let n = 0;
      let runX0 = 0;
      let runX1 = -1;
      for (const col of columns) {
        if (!whole && sameCell(prev, row, col)) continue;
        changedColumns[n++] = col;
        if (whole) continue;
        if (col.x0 !== runX1) {
          if (runX1 > runX0) fillRun(runX0, runX1);
          runX0 = col.x0;
        }
        runX1 = col.x1;
      }
      if (runX1 > runX0) fillRun(runX0, runX1);
      for (let c = 0; c < n; c++) {
        const col = changedColumns[c];
        if (col.kind === 'vap') drawBar(col, barOf(row, col), y1);
        queueText(col, row.cells[col.cell], y0, y1 - y0);
      }
      if (n > 0 || whole) drawn[j] = remember(j, row);
    }
    drawTexts();
  }

  /// Takes the first `count` entries of `list` as the ladder's rows and draws what changed. The
  /// rows are read at once; the caller may reuse the objects afterwards.
  function setRows(list, count) {
    rows = list;
    rowCount = count;
    updateSpacer();
    draw();
  }

  /// Index of the row under a point given in the canvas's CSS pixels, or -1.
  function rowAt(y) {
    const i = Math.floor((y + scrolled.read()) / ROW_HEIGHT);
    return i >= 0 && i < rowCount ? i : -1;
  }

  scroller.addEventListener(
    'scroll',
    () => {
      scrolled.read();
      draw();
    },
    { passive: true },
  );
  if (typeof ResizeObserver === 'function') {
    // The scroll area's content box: its size, and its width less a scroll bar that appears.
    new ResizeObserver(() => layout()).observe(scroller);
  }

  return { layout, setRows, rowAt, draw, geometry: () => ({ ...geo, columns: columns.map((c) => ({ ...c })) }) };
}
