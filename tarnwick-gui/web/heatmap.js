// Orlo liquidity heatmap: the recent past of the book on a canvas. Time runs left to right, price
// runs up the rows of the ladder's price grid (0.01, or 0.0001 below one dollar) centred on the mid;
// each cell is coloured by the size displayed at that price at that moment (log scale), with the
// best bid and ask as lines and trades as dots whose area follows their size.
//
// Sampling: every PERIOD_MS the latest ladder becomes one sample of a fixed-size history ring. The
// page's "depth-update" handler only keeps a reference to the payload (and, once a period has
// passed, asks for the frame that shows the ladder to take the sample), so the cost per event is
// nil; drawing happens once per sample: both canvases shift left and one new column is drawn. The
// whole history is redrawn only when the geometry changes (span, size, re-centring on a moved mid,
// a grown colour scale), never per event.
//
// Memory: the history is allocated once for MAX_SPAN_MS and never grows:
//   samples: 7200 x (100 levels x (4 B price + 4 B size) + 27 B) = 5.95 MB
//   trades:  32768 x 17 B                                          = 0.56 MB
// about 6.5 MB in all (`memoryBytes()` reports the exact figure).

import { fmtScale, isNum } from './format.js';
import { OrloViews } from './views.js';

export const OrloHeatmap = (() => {
  const PERIOD_MS = 250;
  const SPANS_MINUTES = [1, 5, 15, 30];
  const DEFAULT_SPAN_MINUTES = 5;
  const MAX_SPAN_MS = 30 * 60 * 1000;
  const LEVELS_PER_SIDE = 50;
  const TRADE_CAPACITY = 32768;
  const FLAG_BREAK = 1;
  const FLAG_STALE = 2;
  const ROW_CSS_PX = 4;
  const MAX_BACKFILL = 20; // 5 s, the feed's stale threshold
  // How long after a period's start the timer waits for a ladder to bring the sample (more than the
  // ladder's period of 100 ms).
  const TIMER_GRACE_MS = 150;
  const INITIAL_SCALE = 100;
  const BACKGROUND = '#0e0e0e';
  const BID_LINE = '#00c850';
  const ASK_LINE = '#dc3232';
  const BREAK_MARK = '#c8902a';
  const STALE_SHADE = 'rgba(0, 0, 0, 0.55)';
  const DOT_COLOURS = { buy: '#00c850', sell: '#dc3232', split: '#bbbbbb' };
  const SIDE_CODE = { buy: 1, sell: -1, split: 0 };
  const SIDE_NAME = { 1: 'buy', '-1': 'sell', 0: 'split' };

  const priceKey = (p) => Math.round(p * 10000);

  // ---- history ----

  /// Fixed-capacity ring of book samples; absolute sample indices keep growing, the oldest sample
  /// is overwritten once `capacity` samples are held.
  class HistoryRing {
    constructor(spanMs, periodMs, levelsPerSide) {
      this.periodMs = periodMs;
      this.capacity = Math.max(1, Math.round(spanMs / periodMs));
      this.levelsPerSide = levelsPerSide;
      this.slots = 2 * levelsPerSide;
      const c = this.capacity;
      this.time = new Float64Array(c);
      this.bestBid = new Float64Array(c);
      this.bestAsk = new Float64Array(c);
      this.flags = new Uint8Array(c);
      this.counts = new Uint8Array(2 * c);
      this.keys = new Int32Array(c * this.slots);
      this.sizes = new Float32Array(c * this.slots);
      this.first = 0;
      this.next = 0;
    }

    get length() {
      return this.next - this.first;
    }

    get latest() {
      return this.next - 1;
    }

    clear() {
      this.first = 0;
      this.next = 0;
    }

    has(k) {
      return k >= this.first && k < this.next;
    }

    /// Appends one sample and returns its absolute index. `bids`, `asks`: ladder levels, best first;
    /// prices become grid keys relative to `baseKey` (levels too far from it to fit are left out).
    push(time, bids, asks, bestBid, bestAsk, flags, baseKey) {
      const k = this.next++;
      if (this.next - this.first > this.capacity) this.first = this.next - this.capacity;
      const p = k % this.capacity;
      this.time[p] = time;
      this.bestBid[p] = isNum(bestBid) ? bestBid : NaN;
      this.bestAsk[p] = isNum(bestAsk) ? bestAsk : NaN;
      this.flags[p] = flags;
      this.counts[2 * p] = this._fill(p * this.slots, bids, baseKey);
      this.counts[2 * p + 1] = this._fill(p * this.slots + this.levelsPerSide, asks, baseKey);
      return k;
    }

    _fill(offset, levels, baseKey) {
      let n = 0;
      if (!Array.isArray(levels)) return 0;
      for (let i = 0; i < levels.length && n < this.levelsPerSide; i++) {
        const level = levels[i];
        if (!level || !isNum(level.price)) continue;
        const rel = priceKey(level.price) - baseKey;
        if (rel > 0x7fffffff || rel < -0x80000000) continue;
        this.keys[offset + n] = rel;
        this.sizes[offset + n] = OrloViews.levelSize(level);
        n++;
      }
      return n;
    }

    /// The sample's levels as [relative key, size] pairs, bids then asks (for tests and redraws).
    levels(k) {
      const p = k % this.capacity;
      const out = [];
      const nb = this.counts[2 * p];
      const na = this.counts[2 * p + 1];
      for (let i = 0; i < nb; i++) out.push([this.keys[p * this.slots + i], this.sizes[p * this.slots + i]]);
      for (let i = 0; i < na; i++) {
        const o = p * this.slots + this.levelsPerSide + i;
        out.push([this.keys[o], this.sizes[o]]);
      }
      return out;
    }

    bytes() {
      return (
        this.time.byteLength +
        this.bestBid.byteLength +
        this.bestAsk.byteLength +
        this.flags.byteLength +
        this.counts.byteLength +
        this.keys.byteLength +
        this.sizes.byteLength
      );
    }
  }

  /// Fixed-capacity ring of trades, each attached to the sample it falls into.
  class TradeRing {
    constructor(capacity) {
      this.capacity = capacity;
      this.sample = new Float64Array(capacity);
      this.keys = new Int32Array(capacity);
      this.sizes = new Float32Array(capacity);
      this.sides = new Int8Array(capacity);
      this.first = 0;
      this.next = 0;
    }

    clear() {
      this.first = 0;
      this.next = 0;
    }

    push(sample, key, size, side) {
      const i = this.next++;
      if (this.next - this.first > this.capacity) this.first = this.next - this.capacity;
      const p = i % this.capacity;
      this.sample[p] = sample;
      this.keys[p] = key;
      this.sizes[p] = size;
      this.sides[p] = side;
    }

    bytes() {
      return this.sample.byteLength + this.keys.byteLength + this.sizes.byteLength + this.sides.byteLength;
    }
  }

  // ---- colours ----

  // Dark blue through blue, cyan and yellow to white: small sizes stay visible against the page
  // background, large ones stand out.
  const RAMP = [
    [0.0, [16, 28, 64]],
    [0.35, [31, 95, 191]],
    [0.6, [37, 161, 179]],
    [0.82, [224, 192, 32]],
    [1.0, [255, 255, 255]],
  ];

  function rampColour(t) {
    for (let i = 1; i < RAMP.length; i++) {
      const [t1, c1] = RAMP[i];
      const [t0, c0] = RAMP[i - 1];
      if (t <= t1) {
        const f = (t - t0) / (t1 - t0);
        return c0.map((v, j) => Math.round(v + (c1[j] - v) * f));
      }
    }
    return RAMP[RAMP.length - 1][1].slice();
  }

  const LUT = [];
  for (let i = 0; i < 256; i++) LUT.push(rampColour(i / 255));
  // The same colours as canvas pixels (one 32-bit word of RGBA bytes, in the machine's byte order),
  // for painting a whole picture in memory.
  const pixelOf = (r, g, b) => new Uint32Array(new Uint8ClampedArray([r, g, b, 255]).buffer)[0];
  const LUT_PIXELS = Uint32Array.from(LUT, (c) => pixelOf(c[0], c[1], c[2]));
  const BACKGROUND_PIXEL = pixelOf(0x0e, 0x0e, 0x0e);

  /// Colour index (1..255) of a size on the log scale ending at `scaleMax`; -1 for nothing.
  function colourIndex(size, scaleMax) {
    if (!(size > 0)) return -1;
    const t = Math.log1p(size) / Math.log1p(scaleMax);
    return Math.max(1, Math.min(255, Math.round(255 * t)));
  }

  /// [r, g, b] of a size, or null for an empty cell.
  function colourOf(size, scaleMax) {
    const i = colourIndex(size, scaleMax);
    return i < 0 ? null : LUT[i].slice();
  }

  /// The scale's upper end: the next power of ten at or above the largest size seen.
  function scaleFor(size) {
    let s = INITIAL_SCALE;
    while (s < size) s *= 10;
    return s;
  }

  /// Dot radius in CSS pixels: the area grows with the size (within bounds that keep a single lot
  /// visible and a block print from covering the view).
  function dotRadius(size) {
    if (!(size > 0)) return 0;
    return Math.max(2, Math.min(12, 0.15 * Math.sqrt(size)));
  }

  // ---- the view ----

  /// `cells`, `overlay` and `dots` are three stacked canvases of the same size: the sizes, then the
  /// best-price lines and marks, then the trade dots (so a dot is never painted over by a later
  /// column or line).
  /// `onScale(max)` and `onAxis({top, centre, bottom})` report legend and price-axis changes.
  function create({ cells, overlay, dots, onScale, onAxis }) {
    const ring = new HistoryRing(MAX_SPAN_MS, PERIOD_MS, LEVELS_PER_SIDE);
    const trades = new TradeRing(TRADE_CAPACITY);
    const cctx = cells.getContext('2d');
    const octx = overlay.getContext('2d');
    const dctx = dots.getContext('2d');

    let spanMinutes = DEFAULT_SPAN_MINUTES;
    let visible = false;
    let live = true;
    let stale = false;
    let pendingBreak = false;
    let book = null;
    let lastSlot = -1;
    let baseKey = null;
    let centreKey = null;
    let tickKey = 100;
    let scaleMax = INITIAL_SCALE;
    let timer = null;
    let running = false;
    // The animation frame asked for to take a sample with the ladder (0: none).
    let sampleFrame = 0;
    // The price ladder's rows, when the heatmap shares them: { step, top, rowCssPx, offsetCssPx }
    // (keys per row, the row index at the top of the ladder, its row height, and how far below the
    // heatmap's top the ladder's first row starts). Null: the heatmap keeps its own grid.
    let grid = null;
    const geo = { W: 0, H: 0, dpr: 1, rowPx: ROW_CSS_PX, nRows: 0, centreRow: 0, samplesInSpan: 1, w: 1 };

    function layout() {
      const dpr = window.devicePixelRatio || 1;
      const W = Math.max(0, Math.round(cells.clientWidth * dpr));
      const H = Math.max(0, Math.round(cells.clientHeight * dpr));
      for (const c of [cells, overlay, dots]) {
        if (c.width !== W) c.width = W;
        if (c.height !== H) c.height = H;
      }
      geo.W = W;
      geo.H = H;
      geo.dpr = dpr;
      geo.rowPx = Math.max(1, Math.round((grid ? grid.rowCssPx : ROW_CSS_PX) * dpr));
      geo.nRows = Math.floor(H / geo.rowPx);
      geo.centreRow = Math.floor(geo.nRows / 2);
      geo.samplesInSpan = Math.round((spanMinutes * 60000) / PERIOD_MS);
      geo.w = W / geo.samplesInSpan;
    }

    const drawable = () => visible && geo.W > 0 && geo.H > 0 && ring.length > 0 && centreKey !== null;

    // Pixel columns of sample k: anchored to the absolute index, so that shifting by whole pixels
    // and redrawing from scratch put every sample in the same place. A sample narrower than a pixel
    // still paints the pixel it ends in (the later sample wins).
    function columnOf(k) {
      const offset = Math.floor((ring.latest + 1) * geo.w) - geo.W;
      const x1 = Math.floor((k + 1) * geo.w) - offset;
      const x0 = Math.min(Math.floor(k * geo.w) - offset, x1 - 1);
      return { x0, x1 };
    }

    /// Top pixel row of a relative price key, or null when it is off the view or off the grid.
    function rowTop(relKey) {
      if (grid !== null) {
        const y = Math.round(grid.offsetCssPx * geo.dpr) + (grid.top - Math.floor((relKey + baseKey) / grid.step)) * geo.rowPx;
        return y < 0 || y >= geo.H ? null : y;
      }
      const row = geo.centreRow - Math.round((relKey - centreKey) / tickKey);
      if (row < 0 || row >= geo.nRows) return null;
      return row * geo.rowPx;
    }

    // The sizes of sample k by the top pixel row they are drawn in. On the ladder's rows a row may
    // hold several prices (a grouping of ticks): its cell shows their summed size, as the ladder's
    // row beside it does. Only rows reaching into [y0, y1) are wanted (a strip being painted).
    // Reused from sample to sample.
    const rowSizes = new Map();
    function sampleRows(k, y0 = -Infinity, y1 = Infinity) {
      rowSizes.clear();
      const p = k % ring.capacity;
      const base = p * ring.slots;
      const add = (offset, n) => {
        for (let i = 0; i < n; i++) {
          const size = ring.sizes[offset + i];
          if (!(size > 0)) continue;
          const y = rowTop(ring.keys[offset + i]);
          if (y !== null && y < y1 && y + geo.rowPx > y0) rowSizes.set(y, (rowSizes.get(y) || 0) + size);
        }
      };
      add(base, ring.counts[2 * p]);
      add(base + ring.levelsPerSide, ring.counts[2 * p + 1]);
      return rowSizes;
    }

    // A column's pixels, by width (a sample is one or two pixels wide), kept from column to column.
    const columnImages = new Map();
    function columnImage(width) {
      let image = columnImages.get(width);
      if (image === undefined || image.height !== geo.H) {
        image = cctx.createImageData(width, geo.H);
        columnImages.set(width, image);
      }
      return image;
    }

    /// Sample k's column, painted in memory and put on the canvas at once: a column holds up to a
    /// hundred cells, each a call of its own (and a colour to parse) if filled one by one.
    function drawCells(k) {
      const { x0, x1 } = columnOf(k);
      const a = Math.max(0, x0);
      const b = Math.min(geo.W, x1);
      if (b <= a) return;
      const width = b - a;
      const image = columnImage(width);
      const px = new Uint32Array(image.data.buffer);
      px.fill(BACKGROUND_PIXEL);
      for (const [y, size] of sampleRows(k)) {
        const ci = colourIndex(size, scaleMax);
        if (ci < 0) continue;
        const end = Math.min(geo.H, y + geo.rowPx);
        px.fill(LUT_PIXELS[ci], y * width, end * width);
      }
      cctx.putImageData(image, a, 0);
    }

    function lineY(price) {
      if (!isNum(price)) return null;
      const top = rowTop(priceKey(price) - baseKey);
      return top === null ? null : top + Math.floor(geo.rowPx / 2);
    }

    function drawOverlay(k) {
      const { x0, x1 } = columnOf(k);
      if (x1 <= 0) return;
      const width = x1 - x0;
      const p = k % ring.capacity;
      const flags = ring.flags[p];
      if (flags & FLAG_STALE) {
        octx.fillStyle = STALE_SHADE;
        octx.fillRect(x0, 0, width, geo.H);
      }
      if (flags & FLAG_BREAK) {
        const bw = Math.max(2, Math.round(2 * geo.dpr));
        const dash = Math.round(4 * geo.dpr);
        octx.fillStyle = BREAK_MARK;
        for (let y = 0; y < geo.H; y += 2 * dash) octx.fillRect(x0, y, bw, dash);
      }
      const t = Math.max(1, Math.round(geo.dpr));
      const prev = ring.has(k - 1) && !(flags & FLAG_BREAK) ? (k - 1) % ring.capacity : -1;
      for (const [series, colour] of [
        [ring.bestBid, BID_LINE],
        [ring.bestAsk, ASK_LINE],
      ]) {
        const y = lineY(series[p]);
        if (y === null) continue;
        octx.fillStyle = colour;
        octx.fillRect(x0, y, width, t);
        const yPrev = prev >= 0 ? lineY(series[prev]) : null;
        if (yPrev !== null && yPrev !== y) octx.fillRect(x0, Math.min(y, yPrev), t, Math.abs(y - yPrev) + t);
      }
    }

    // Where dots are drawn: the dots layer, or the canvas a strip of it is painted again on.
    let dotTarget = dctx;

    function drawDot(k, key, size, side, minRight) {
      const { x0, x1 } = columnOf(k);
      const top = rowTop(key);
      if (top === null) return;
      const r = dotRadius(size) * geo.dpr;
      const cx = (x0 + x1) / 2;
      if (cx + r <= minRight) return;
      const cy = top + geo.rowPx / 2;
      if (cy + r + geo.dpr <= band.y0 || cy - r - geo.dpr >= band.y1) return;
      const ctx = dotTarget;
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, 2 * Math.PI);
      ctx.fillStyle = DOT_COLOURS[SIDE_NAME[side]];
      ctx.fill();
      // An outline keeps neighbouring dots apart; on the smallest dots it would hide the colour.
      if (r >= 3 * geo.dpr) {
        ctx.lineWidth = geo.dpr;
        ctx.strokeStyle = '#000';
        ctx.stroke();
      }
    }

    /// Draws the dots of trades attached to samples >= fromSample whose right edge lies beyond
    /// `minRight` (newest trades are at the end of the ring).
    function drawDotsFrom(fromSample, minRight) {
      let i = trades.next - 1;
      while (i >= trades.first && trades.sample[i % trades.capacity] >= fromSample) i--;
      for (i++; i < trades.next; i++) {
        const p = i % trades.capacity;
        const k = trades.sample[p];
        if (ring.has(k)) drawDot(k, trades.keys[p], trades.sizes[p], trades.sides[p], minRight);
      }
    }

    // The rows the cells and dots are painted in (device pixels): all of them, but for the strip
    // that moving rows uncovers.
    const band = { y0: 0, y1: Infinity };

    // The whole picture's pixels, kept for the next repaint of the same size (a few megabytes that
    // would otherwise be allocated and collected at every re-centring).
    let picture = null;

    /// The cells of samples `from`..latest painted in memory and put on the canvas at once: a whole
    /// picture is tens of thousands of cells, each a call if drawn one by one. A sample whose pixel
    /// columns the next one paints over is left out, so each pixel column is painted once.
    function paintAllCells(from) {
      const W = geo.W;
      const y0 = Math.max(0, band.y0);
      const y1 = Math.min(geo.H, band.y1);
      if (picture === null || picture.width !== W || picture.height !== geo.H) picture = cctx.createImageData(W, geo.H);
      const image = picture;
      const px = new Uint32Array(image.data.buffer);
      px.fill(BACKGROUND_PIXEL, y0 * W, y1 * W);
      let next = columnOf(from);
      for (let k = from; k <= ring.latest; k++) {
        const { x0, x1 } = next;
        if (k < ring.latest) {
          next = columnOf(k + 1);
          if (next.x0 <= x0 && next.x1 >= x1) continue;
        }
        const a = Math.max(0, x0);
        const b = Math.min(W, x1);
        if (a >= b) continue;
        for (const [y, size] of sampleRows(k, y0, y1)) {
          const ci = colourIndex(size, scaleMax);
          if (ci < 0) continue;
          const colour = LUT_PIXELS[ci];
          const end = Math.min(y1, y + geo.rowPx);
          for (let row = Math.max(y, y0); row < end; row++) px.fill(colour, row * W + a, row * W + b);
        }
      }
      cctx.putImageData(image, 0, 0, 0, y0, W, y1 - y0);
    }

    function clearCanvases() {
      cctx.globalCompositeOperation = 'source-over';
      cctx.fillStyle = BACKGROUND;
      cctx.fillRect(0, 0, cells.width, cells.height);
      octx.clearRect(0, 0, overlay.width, overlay.height);
      dctx.clearRect(0, 0, dots.width, dots.height);
    }

    function redraw() {
      drawnAs = null;
      if (!visible) return;
      layout();
      clearCanvases();
      if (!drawable()) return;
      paintHistory();
      drawnAs = drawnState();
    }

    /// The whole history in view.
    function paintHistory() {
      const from = Math.max(ring.first, ring.latest - geo.samplesInSpan - 1);
      paintAllCells(from);
      for (let k = from; k <= ring.latest; k++) drawOverlay(k);
      drawDotsFrom(from, 0);
    }

    // What the canvases show, for telling whether rows that moved can be moved as pixels: the
    // latest sample drawn, the colour scale and the geometry. Null: nothing trustworthy is drawn.
    let drawnAs = null;
    function drawnState() {
      return { latest: ring.latest, scaleMax, W: geo.W, H: geo.H, dpr: geo.dpr, rowPx: geo.rowPx, span: geo.samplesInSpan };
    }
    function showsCurrent() {
      if (drawnAs === null || !drawable()) return false;
      const now = drawnState();
      return Object.keys(now).every((key) => now[key] === drawnAs[key]);
    }

    /// The rows moved by `dy` device pixels (down when positive) and nothing else changed: the cells
    /// and the dots are moved as pixels and only what came into view is drawn; the lines are drawn
    /// again (a line joining a row that came into view reaches into the rest). A re-centred column
    /// then costs a strip of cells and dots, not the whole history.
    function moveRows(dy) {
      for (const [ctx, canvas] of [
        [cctx, cells],
        [dctx, dots],
      ]) {
        ctx.imageSmoothingEnabled = false;
        ctx.globalCompositeOperation = 'copy';
        ctx.drawImage(canvas, 0, dy);
        ctx.globalCompositeOperation = 'source-over';
      }
      const from = Math.max(ring.first, ring.latest - geo.samplesInSpan - 1);
      // The strip that came into view, and the opposite edge, where a row now cut by it is not
      // drawn (its top is off the view) though its moved pixels still show.
      repaintStrip(from, dy > 0 ? 0 : geo.H + dy, dy > 0 ? dy : geo.H);
      if (dy > 0) repaintStrip(from, geo.H, geo.H);
      else repaintStrip(from, 0, 0);
      octx.clearRect(0, 0, overlay.width, overlay.height);
      for (let k = from; k <= ring.latest; k++) drawOverlay(k);
    }

    /// Cells and dots between y0 and y1 as a whole redraw paints them. A row reaching across y0 or
    /// y1 is painted whole; cells are painted over, so painting more of them is harmless. A dot
    /// reaches further (its radius and outline): the dots layer is painted again a dot's reach
    /// further, with every dot touching that strip, in their order.
    let strip = null;
    function repaintStrip(from, y0, y1) {
      band.y0 = Math.max(0, y0 - geo.rowPx);
      band.y1 = Math.min(geo.H, y1 + geo.rowPx);
      paintAllCells(from);
      const reach = geo.rowPx + Math.ceil(13 * geo.dpr);
      band.y0 = Math.max(0, y0 - reach);
      band.y1 = Math.min(geo.H, y1 + reach);
      const h = band.y1 - band.y0;
      if (h > 0) {
        // Drawn whole on a canvas of their own, the layer's size, and the strip copied in: clipped
        // on the layer itself, or cut by the edge of a smaller canvas, a dot's edge is smoothed
        // differently from a whole redraw.
        if (strip === null) strip = document.createElement('canvas');
        if (strip.width !== geo.W) strip.width = geo.W;
        if (strip.height !== geo.H) strip.height = geo.H;
        const sctx = strip.getContext('2d');
        sctx.clearRect(0, 0, geo.W, geo.H);
        dotTarget = sctx;
        try {
          drawDotsFrom(from, 0);
        } finally {
          dotTarget = dctx;
        }
        dctx.clearRect(0, band.y0, geo.W, h);
        dctx.drawImage(strip, 0, band.y0, geo.W, h, 0, band.y0, geo.W, h);
      }
      band.y0 = 0;
      band.y1 = Infinity;
    }

    function shift(ctx, canvas, dx) {
      ctx.imageSmoothingEnabled = false;
      ctx.globalCompositeOperation = 'copy';
      ctx.drawImage(canvas, -dx, 0);
      ctx.globalCompositeOperation = 'source-over';
    }

    /// New samples on screen, `first` to the latest: shift the three layers by the width they
    /// take, draw their columns, and redraw the dots that reach into the uncovered strip (they were
    /// cut at the right edge when first drawn).
    function drawIncrement(first) {
      const dx = Math.floor((ring.latest + 1) * geo.w) - Math.floor(first * geo.w);
      if (dx > 0) {
        shift(cctx, cells, dx);
        shift(octx, overlay, dx);
        shift(dctx, dots, dx);
      }
      for (let k = first; k <= ring.latest; k++) {
        drawCells(k);
        drawOverlay(k);
      }
      if (dx === 0) {
        drawDotsFrom(first, 0);
      } else {
        const reach = Math.ceil((12 * geo.dpr) / geo.w) + 1;
        drawDotsFrom(first - reach, geo.W - dx);
      }
      if (drawnAs !== null && drawnAs.latest === first - 1) drawnAs.latest = ring.latest;
      else drawnAs = null;
    }

    function notifyAxis() {
      if (onAxis && grid !== null && geo.rowPx > 0) {
        // The prices of the rows at the top, middle and bottom edge of the panel.
        const rowAtY = (y) => grid.top - Math.floor((y - Math.round(grid.offsetCssPx * geo.dpr)) / geo.rowPx);
        const price = (row) => (row * grid.step) / 10000;
        onAxis({ top: price(rowAtY(0)), centre: price(rowAtY(geo.H / 2)), bottom: price(rowAtY(geo.H - 1)) });
        return;
      }
      if (!onAxis || centreKey === null || geo.nRows === 0) return;
      const centre = (centreKey + baseKey) / 10000;
      const tick = tickKey / 10000;
      onAxis({
        top: centre + geo.centreRow * tick,
        centre: centre,
        bottom: centre - (geo.nRows - 1 - geo.centreRow) * tick,
      });
    }

    /// Re-centres on the mid when it has moved a quarter of the view away (or the grid changed).
    function recentre(mid) {
      if (!isNum(mid)) return false;
      const tick = mid >= 1 ? 100 : 1;
      const absMid = priceKey(mid);
      const moved = centreKey === null ? Infinity : Math.abs(absMid - baseKey - centreKey) / tick;
      if (tick === tickKey && moved <= Math.max(1, geo.nRows / 4)) return false;
      tickKey = tick;
      centreKey = Math.round(absMid / tick) * tick - baseKey;
      // On the ladder's rows the ladder decides where the prices stand.
      return grid === null;
    }

    function midOf(bid, ask) {
      if (isNum(bid) && isNum(ask)) return (bid + ask) / 2;
      if (isNum(bid)) return bid;
      if (isNum(ask)) return ask;
      return null;
    }

    /// The largest size a cell of this book shows: a level's, or on the ladder's rows a row's sum.
    function largestSize(bids, asks) {
      let m = 0;
      const sums = grid === null ? null : new Map();
      for (const side of [bids, asks]) {
        if (!Array.isArray(side)) continue;
        for (let i = 0; i < side.length && i < LEVELS_PER_SIDE; i++) {
          const size = OrloViews.levelSize(side[i]);
          if (sums === null || !(size > 0) || !isNum(side[i].price)) {
            m = Math.max(m, size);
            continue;
          }
          const row = Math.floor(priceKey(side[i].price) / grid.step);
          const sum = (sums.get(row) || 0) + size;
          sums.set(row, sum);
          m = Math.max(m, sum);
        }
      }
      return m;
    }

    // ---- inputs ----

    /// Keeps the latest ladder. Once a period has passed, the sample is taken and drawn in the next
    /// animation frame, the one that shows this ladder: the heatmap's column then changes with the
    /// ladder instead of in frames of its own (each frame the page changes costs a paint in both
    /// processes). The timer takes the samples that no ladder brings.
    function onDepth(payload) {
      book = payload;
      if (!running || !visible || sampleFrame !== 0 || !live) return;
      if (Math.floor(Date.now() / PERIOD_MS) <= lastSlot) return;
      sampleFrame = requestAnimationFrame(() => {
        sampleFrame = 0;
        if (running) tick(Date.now());
      });
    }

    /// The timer's tick: a period's sample is its own only once a ladder has had time to bring it.
    function timerTick() {
      const now = Date.now() - TIMER_GRACE_MS;
      const slot = Math.floor(now / PERIOD_MS);
      // A slot the ladder already took (the grace puts the timer one behind): nothing to do; a
      // clock that went back further is for `tick` to see.
      if (slot === lastSlot || slot === lastSlot - 1) return;
      tick(now);
    }

    /// A trade joins the sample that the next tick takes.
    function onTrade(price, size, side) {
      if (!isNum(price) || !isNum(size) || size <= 0) return;
      if (baseKey === null) baseKey = priceKey(price);
      trades.push(ring.next, priceKey(price) - baseKey, size, SIDE_CODE[side] ?? 0);
    }

    /// Takes the samples due at `nowMs` (one per elapsed period) and draws them.
    function tick(nowMs) {
      const slot = Math.floor(nowMs / PERIOD_MS);
      if (!live || book === null) {
        lastSlot = slot;
        return;
      }
      if (slot === lastSlot) return;
      if (slot < lastSlot) {
        // The wall clock went back: carry on from here and mark the discontinuity.
        lastSlot = slot - 1;
        pendingBreak = true;
      }
      // A timer a little late fills the periods it missed with the book as it stands; after a
      // longer pause (a suspended machine, a frozen page) nothing is known about the gap, so one
      // sample is taken and marked as a break.
      let n = lastSlot < 0 ? 1 : slot - lastSlot;
      if (n > MAX_BACKFILL) {
        n = 1;
        pendingBreak = true;
      }
      lastSlot = slot;
      const bids = Array.isArray(book.bids) ? book.bids : [];
      const asks = Array.isArray(book.asks) ? book.asks : [];
      const mid = midOf(book.best_bid, book.best_ask);
      if (baseKey === null) {
        if (!isNum(mid)) return;
        baseKey = priceKey(mid);
      }
      let full = false;
      const wanted = scaleFor(largestSize(bids, asks));
      if (wanted > scaleMax) {
        scaleMax = wanted;
        full = true;
        if (onScale) onScale(scaleMax);
      }
      for (let i = 0; i < n; i++) {
        const flags = (pendingBreak ? FLAG_BREAK : 0) | (stale ? FLAG_STALE : 0);
        pendingBreak = false;
        ring.push((slot - n + 1 + i) * PERIOD_MS, bids, asks, book.best_bid, book.best_ask, flags, baseKey);
      }
      if (!visible) {
        recentre(mid);
        return;
      }
      if (geo.W === 0) layout();
      if (recentre(mid)) {
        full = true;
        notifyAxis();
      }
      if (!drawable()) return; // a panel laid out with no room: nothing to draw into
      // Periods a late timer missed are drawn as new samples like any other: the picture moves by
      // whole pixels per sample, so this gives what a whole redraw would.
      if (full) redraw();
      else drawIncrement(ring.latest - n + 1);
    }

    /// Forgets the history (symbol change, reconnect). With `withBreak` the first column of the new
    /// history carries the break mark.
    function reset(withBreak) {
      const hadHistory = ring.length > 0;
      ring.clear();
      trades.clear();
      book = null;
      lastSlot = -1;
      baseKey = null;
      centreKey = null;
      stale = false;
      // A break needs something before it: a reconnect announced twice, or before any sample,
      // marks nothing.
      pendingBreak = !!withBreak && hadHistory;
      if (scaleMax !== INITIAL_SCALE) {
        scaleMax = INITIAL_SCALE;
        if (onScale) onScale(scaleMax);
      }
      drawnAs = null;
      if (visible) clearCanvases();
    }

    /// Stale: samples keep being taken (the last book stands) but are shaded; the first fresh
    /// sample after a stale period carries the break mark.
    function setStale(value) {
      const next = !!value;
      if (stale && !next) pendingBreak = true;
      stale = next;
    }

    function setLive(value) {
      live = !!value;
    }

    function setSpan(minutes) {
      if (!SPANS_MINUTES.includes(minutes)) return false;
      spanMinutes = minutes;
      if (visible) redraw();
      return true;
    }

    function setVisible(value) {
      visible = !!value;
      if (visible) {
        layout();
        if (centreKey !== null && book !== null) recentre(midOf(book.best_bid, book.best_ask));
        notifyAxis();
        redraw();
      }
    }

    /// Draws on the price ladder's rows (see `grid` above), or on the heatmap's own grid again with
    /// null. Redraws when the rows moved.
    function setGrid(next) {
      const same =
        next === grid ||
        (next !== null &&
          grid !== null &&
          next.step === grid.step &&
          next.top === grid.top &&
          next.rowCssPx === grid.rowCssPx &&
          next.offsetCssPx === grid.offsetCssPx);
      if (same) return;
      const before = grid;
      const current = showsCurrent();
      grid = next === null ? null : { ...next };
      if (!visible) return;
      layout();
      if (grid === null && book !== null) recentre(midOf(book.best_bid, book.best_ask));
      notifyAxis();
      // The same rows further up or down (a re-centred column, the ladder moved in the panel).
      if (current && before !== null && grid !== null && before.step === grid.step && before.rowCssPx === grid.rowCssPx && showsCurrent()) {
        const firstRowY = (g) => Math.round(g.offsetCssPx * geo.dpr) + g.top * geo.rowPx;
        const dy = firstRowY(grid) - firstRowY(before);
        if (Math.abs(dy) < geo.H) {
          moveRows(dy);
          return;
        }
      }
      redraw();
    }

    /// The panel's size may have changed: a new size draws everything again; the same size keeps
    /// the picture it shows.
    function resized() {
      if (!visible) return;
      const before = geo.nRows;
      const current = showsCurrent();
      layout();
      if (geo.nRows !== before) notifyAxis();
      if (!current || !showsCurrent()) redraw();
    }

    function start() {
      running = true;
      if (timer === null) timer = setInterval(timerTick, PERIOD_MS);
    }

    function stop() {
      running = false;
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (sampleFrame !== 0) cancelAnimationFrame(sampleFrame);
      sampleFrame = 0;
    }

    /// Where sample k at `price` is drawn, in canvas pixels: { x0, x1, y0, y1 }, or null when off
    /// the view. For the price axis, hover read-outs and tests.
    function cellRect(k, price) {
      if (!ring.has(k) || baseKey === null || centreKey === null) return null;
      const top = rowTop(priceKey(price) - baseKey);
      if (top === null) return null;
      const { x0, x1 } = columnOf(k);
      return { x0: Math.max(0, x0), x1, y0: top, y1: top + geo.rowPx };
    }

    return {
      ring,
      trades,
      onDepth,
      onTrade,
      tick,
      reset,
      setStale,
      setLive,
      setSpan,
      setVisible,
      setGrid,
      resized,
      redraw,
      start,
      stop,
      cellRect,
      span: () => spanMinutes,
      scale: () => scaleMax,
      geometry: () => ({ ...geo }),
      memoryBytes: () => ring.bytes() + trades.bytes(),
    };
  }

  return {
    PERIOD_MS,
    SPANS_MINUTES,
    DEFAULT_SPAN_MINUTES,
    MAX_SPAN_MS,
    LEVELS_PER_SIDE,
    FLAG_BREAK,
    FLAG_STALE,
    HistoryRing,
    LUT,
    colourOf,
    colourIndex,
    scaleFor,
    dotRadius,
    fmtScale,
    rampColour,
    create,
  };
})();
