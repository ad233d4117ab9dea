// The time-and-sales tape drawn on a canvas.
//
// Prints arrive tens of times a second and each one moves every row below it, so the tape is drawn
// once per delivery of events (the shell delivers the events of one moment as one script), whatever
// the number of prints in it: with the view at the top, the canvas moves its picture down by the new
// rows and draws only those; scrolled, it draws the rows in view. The draw waits for the end of the
// script in a microtask rather than for an animation frame: asking for animation frames keeps the
// window's frame clock running in both processes, a cost paid at the display's rate.
// Like the ladder, the canvas covers the viewport of the scroll area (below the sticky header) and
// a spacer gives the scroll area the tape's full height.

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

/// Height of one tape row (CSS pixels): the height of its 12-pixel text.
export const ROW_HEIGHT = 14;

/// The four columns; `side` decides the alignment (the exchange reads from the left).
export const COLUMNS = [
  { name: 'tas-time', px: 11, muted: true, left: false },
  { name: 'tas-price', px: 12, muted: false, left: false },
  { name: 'tas-size', px: 12, muted: false, left: false },
  { name: 'tas-exch', px: 11, muted: true, left: true },
];
const PAD = 4;

/// `scroller`: the tape's scroll area; `header`: its sticky header (the canvas sits below it);
/// `headerCells`: the four header cells; `canvas`, `spacer`: inside the scroll area. A row is
/// { dir: 'tas-up' | 'tas-down' | 'tas-flat', large: boolean, cells: four texts }.
export function createTapeCanvas({ scroller, header, headerCells, canvas, spacer, maxRows }) {
  const surface = createSurface(canvas);
  const { ctx, geo } = surface;
  const atlas = createTextAtlas({ shelves: 16 });
  // Newest first.
  let rows = [];
  let added = 0;
  let full = true;
  let pending = false;
  let drawnScroll = -1;
  const fitSpacer = spacerFor(spacer);
  const scrolled = scrollOffset(scroller);
  let columns = [];
  let palette = null;
  let fonts = null;
  let fontsFor = '';

  function readPalette() {
    const c = readColours(scroller, {
      up: ['--bid', '#00c850'],
      down: ['--ask', '#dc3232'],
      flat: ['--text-primary', '#ececec'],
      upTint: ['--tas-up-bg', 'rgba(0, 200, 80, 0.4)'],
      downTint: ['--tas-down-bg', 'rgba(220, 50, 50, 0.4)'],
      muted: ['--text-muted', '#888'],
      large: ['--large-print', '#c8902a'],
    });
    return {
      text: { 'tas-up': c.up, 'tas-down': c.down, 'tas-flat': c.flat },
      tint: { 'tas-up': c.upTint, 'tas-down': c.downTint },
      muted: c.muted,
      large: c.large,
      family: fontFamilyOf(canvas),
    };
  }

  // Each column's font, plain and bold, centred in the row.
  function makeFonts() {
    return COLUMNS.map((col) => ({
      normal: fontFor(surface, col.px, palette.family, { line: ROW_HEIGHT }),
      bold: fontFor(surface, col.px, palette.family, { line: ROW_HEIGHT, bold: true }),
    }));
  }

  // The columns' edges, their texts' anchor and room (clipped at the cell's padding, as the cells'
  // overflow is) in device pixels, and a text style for each direction and weight.
  function readColumns(edges) {
    if (!edges.every((e) => e !== null)) return [];
    const slot = Math.ceil(ROW_HEIGHT * geo.dpr);
    const pad = PAD * geo.dpr;
    return COLUMNS.map((col, i) => {
      const { x0, x1 } = edges[i];
      const styles = {};
      for (const dir of Object.keys(palette.text)) {
        const ink = col.muted ? palette.muted : palette.text[dir];
        styles[dir] = {
          normal: atlas.style(fonts[i].normal, ink, col.left ? 'left' : 'right', slot),
          bold: atlas.style(fonts[i].bold, ink, col.left ? 'left' : 'right', slot),
        };
      }
      return { ...col, x0, x1, anchor: col.left ? x0 + pad : x1 - pad, left: x0 + pad, right: x1 - pad, styles };
    });
  }

  /// Sizes the canvas to the viewport below the header and redraws everything.
  function layout() {
    // Everything read from the page first, then written: one layout of the page, not one per read.
    const headerHeight = header.getBoundingClientRect().height;
    const cssW = canvas.clientWidth;
    const cssH = Math.max(0, scroller.clientHeight - headerHeight);
    scrolled.read();
    const edges = columnEdges(headerCells, { cssW, dpr: window.devicePixelRatio || 1 });
    palette = readPalette();
    const top = headerHeight + 'px';
    if (canvas.style.top !== top) canvas.style.top = top;
    surface.resize(cssW, cssH);
    geo.top = headerHeight;
    // Resolving a font is dear; a new size of the window keeps the fonts it had.
    const fontKey = geo.dpr + ' ' + palette.family;
    if (fontKey !== fontsFor) {
      fonts = makeFonts();
      fontsFor = fontKey;
    }
    columns = readColumns(edges);
    updateSpacer();
    full = true;
    draw();
  }

  function updateSpacer() {
    scrolled.limit(fitSpacer(rows.length * ROW_HEIGHT, geo.cssH));
  }

  function rowTop(i, scroll) {
    return Math.round((i * ROW_HEIGHT - scroll) * geo.dpr);
  }

  function drawRow(row, y0, y1) {
    ctx.clearRect(0, y0, geo.W, y1 - y0);
    const tint = palette.tint[row.dir];
    if (tint) {
      surface.fill(tint);
      ctx.fillRect(0, y0, geo.W, y1 - y0);
    }
    const weight = row.large ? 'bold' : 'normal';
    for (let c = 0; c < columns.length; c++) {
      const col = columns[c];
      if (row.large) {
        // Each cell carries its own one-pixel frame.
        const t = Math.max(1, Math.round(geo.dpr));
        surface.fill(palette.large);
        ctx.fillRect(col.x0, y0, col.x1 - col.x0, t);
        ctx.fillRect(col.x0, y1 - t, col.x1 - col.x0, t);
        ctx.fillRect(col.x0, y0, t, y1 - y0);
        ctx.fillRect(col.x1 - t, y0, t, y1 - y0);
      }
      const text = row.cells[c];
      if (text !== '') atlas.draw(ctx, col.styles[row.dir][weight], text, col.anchor, y0, y1 - y0, col.left, col.right);
    }
  }

  function drawRange(from, to, scroll) {
    for (let i = from; i < to; i++) {
      const y0 = rowTop(i, scroll);
      const y1 = rowTop(i + 1, scroll);
      if (y1 <= 0) continue;
      if (y0 >= geo.H) break;
      if (i < rows.length) drawRow(rows[i], y0, y1);
      else ctx.clearRect(0, y0, geo.W, y1 - y0);
    }
  }

  /// Draws what changed since the last draw.
  function draw() {
    pending = false;
    if (!surface.ready() || palette === null) return;
    const scroll = scrolled.top;
    const first = Math.floor(scroll / ROW_HEIGHT);
    const slots = Math.ceil(geo.cssH / ROW_HEIGHT) + 1;
    if (!full && scroll === 0 && drawnScroll === 0 && added < slots) {
      if (added > 0) {
        // The picture moves down by the new rows; only they are drawn.
        const dy = rowTop(added, 0);
        ctx.save();
        ctx.globalCompositeOperation = 'copy';
        ctx.imageSmoothingEnabled = false;
        ctx.drawImage(canvas, 0, dy);
        ctx.restore();
        drawRange(0, added, 0);
      }
    } else {
      ctx.clearRect(0, 0, geo.W, geo.H);
      drawRange(first, first + slots, scroll);
    }
    added = 0;
    full = false;
    drawnScroll = scroll;
  }

  function schedule() {
    if (pending) return;
    pending = true;
    queueMicrotask(draw);
  }

  /// Puts a print at the top; the oldest beyond `maxRows` leaves at the bottom.
  function push(row) {
    rows.unshift(row);
    if (rows.length > maxRows) rows.length = maxRows;
    added++;
    updateSpacer();
    schedule();
  }

  function clear() {
    rows = [];
    full = true;
    updateSpacer();
    schedule();
  }

  scroller.addEventListener(
    'scroll',
    () => {
      scrolled.read();
      full = true;
      schedule();
    },
    { passive: true },
  );
  if (typeof ResizeObserver === 'function') {
    // The scroll area's content box: its size, and its width less a scroll bar that appears.
    new ResizeObserver(() => layout()).observe(scroller);
  }

  return { push, clear, layout, draw, geometry: () => ({ ...geo, columns: columns.map((c) => ({ ...c })) }) };
}
