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
  const ctx = canvas.getContext('2d', { alpha: true });
  // Newest first.
  let rows = [];
  let added = 0;
  let full = true;
  let pending = false;
  let drawnScroll = -1;
  let spacerHeight = -1;
  const geo = { dpr: 1, W: 0, H: 0, cssW: 0, cssH: 0, top: 0, columns: [] };
  let palette = null;
  let fonts = null;

  function cssVar(style, name, fallback) {
    const v = style.getPropertyValue(name).trim();
    return v === '' ? fallback : v;
  }

  function readPalette() {
    const style = getComputedStyle(scroller);
    return {
      text: {
        'tas-up': cssVar(style, '--bid', '#00c850'),
        'tas-down': cssVar(style, '--ask', '#dc3232'),
        'tas-flat': cssVar(style, '--text-primary', '#ececec'),
      },
      tint: {
        'tas-up': cssVar(style, '--tas-up-bg', 'rgba(0, 200, 80, 0.4)'),
        'tas-down': cssVar(style, '--tas-down-bg', 'rgba(220, 50, 50, 0.4)'),
      },
      muted: cssVar(style, '--text-muted', '#888'),
      large: cssVar(style, '--large-print', '#c8902a'),
      family: getComputedStyle(canvas).fontFamily || 'monospace',
    };
  }

  function makeFonts() {
    const out = [];
    for (const col of COLUMNS) {
      const px = col.px * geo.dpr;
      const entry = {};
      for (const weight of ['normal', 'bold']) {
        const font = (weight === 'bold' ? 'bold ' : '') + px + 'px ' + palette.family;
        ctx.font = font;
        const m = ctx.measureText('0');
        const rowH = ROW_HEIGHT * geo.dpr;
        let baseline;
        if (Number.isFinite(m.fontBoundingBoxAscent) && Number.isFinite(m.fontBoundingBoxDescent)) {
          baseline = rowH / 2 + (m.fontBoundingBoxAscent - m.fontBoundingBoxDescent) / 2;
        } else {
          baseline = rowH * 0.75;
        }
        entry[weight] = { font, baseline };
      }
      out.push(entry);
    }
    return out;
  }

  function readColumns() {
    const boxes = Array.from(headerCells, (c) => c.getBoundingClientRect());
    const left = Math.min(...boxes.map((b) => b.left));
    const right = Math.max(...boxes.map((b) => b.right));
    const width = right - left;
    if (!(width > 0)) return [];
    return COLUMNS.map((col, i) => ({
      ...col,
      x0: Math.round(((boxes[i].left - left) / width) * geo.cssW * geo.dpr),
      x1: Math.round(((boxes[i].right - left) / width) * geo.cssW * geo.dpr),
    }));
  }

  /// Sizes the canvas to the viewport below the header and redraws everything.
  function layout() {
    geo.dpr = window.devicePixelRatio || 1;
    geo.top = header.getBoundingClientRect().height;
    geo.cssW = canvas.clientWidth;
    geo.cssH = Math.max(0, scroller.clientHeight - geo.top);
    const top = geo.top + 'px';
    if (canvas.style.top !== top) canvas.style.top = top;
    const cssH = geo.cssH + 'px';
    if (canvas.style.height !== cssH) canvas.style.height = cssH;
    geo.W = Math.round(geo.cssW * geo.dpr);
    geo.H = Math.round(geo.cssH * geo.dpr);
    if (canvas.width !== geo.W) canvas.width = geo.W;
    if (canvas.height !== geo.H) canvas.height = geo.H;
    palette = readPalette();
    fonts = makeFonts();
    geo.columns = readColumns();
    updateSpacer();
    full = true;
    draw();
  }

  function updateSpacer() {
    const h = Math.max(0, rows.length * ROW_HEIGHT - geo.cssH);
    if (h !== spacerHeight) {
      spacerHeight = h;
      spacer.style.height = h + 'px';
    }
  }

  function rowTop(i, scroll) {
    return Math.round((i * ROW_HEIGHT - scroll) * geo.dpr);
  }

  function drawRow(row, y0, y1) {
    ctx.clearRect(0, y0, geo.W, y1 - y0);
    const tint = palette.tint[row.dir];
    if (tint) {
      ctx.fillStyle = tint;
      ctx.fillRect(0, y0, geo.W, y1 - y0);
    }
    const weight = row.large ? 'bold' : 'normal';
    geo.columns.forEach((col, c) => {
      if (row.large) {
        // Each cell carries its own one-pixel frame.
        const t = Math.max(1, Math.round(geo.dpr));
        ctx.fillStyle = palette.large;
        ctx.fillRect(col.x0, y0, col.x1 - col.x0, t);
        ctx.fillRect(col.x0, y1 - t, col.x1 - col.x0, t);
        ctx.fillRect(col.x0, y0, t, y1 - y0);
        ctx.fillRect(col.x1 - t, y0, t, y1 - y0);
      }
      const text = row.cells[c];
      if (text === '') return;
      const f = fonts[c][weight];
      ctx.font = f.font;
      ctx.fillStyle = col.muted ? palette.muted : palette.text[row.dir];
      ctx.textAlign = col.left ? 'left' : 'right';
      const pad = PAD * geo.dpr;
      // Clipped at the cell's edge, as the cells' overflow is.
      ctx.save();
      ctx.beginPath();
      ctx.rect(col.x0 + pad, y0, col.x1 - col.x0 - 2 * pad, y1 - y0);
      ctx.clip();
      ctx.fillText(text, col.left ? col.x0 + pad : col.x1 - pad, y0 + f.baseline);
      ctx.restore();
    });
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
    if (geo.W === 0 || geo.H === 0 || palette === null) return;
    const scroll = scroller.scrollTop;
    const first = Math.floor(scroll / ROW_HEIGHT);
    const slots = Math.ceil(geo.cssH / ROW_HEIGHT) + 1;
    ctx.textBaseline = 'alphabetic';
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
      full = true;
      schedule();
    },
    { passive: true },
  );
  if (typeof ResizeObserver === 'function') {
    // The scroll area's content box: its size, and its width less a scroll bar that appears.
    new ResizeObserver(() => layout()).observe(scroller);
  }

  return { push, clear, layout, draw, geometry: () => ({ ...geo, columns: geo.columns.map((c) => ({ ...c })) }) };
}
