// What every drawn table of the page shares: a canvas whose backing store is sized in device
// pixels, so text and cell edges stay crisp at any device pixel ratio; colours read from the style
// sheet's variables; column edges taken from a header table; fonts with the baseline a line box
// would give them.
//
// Usage:
//   const surface = createSurface(canvas);
//   surface.resize(canvas.clientWidth, viewportHeight);      // on layout; geometry in surface.geo
//   const colours = readColours(element, { bid: ['--bid', '#00c850'] });
//   const columns = columnEdges(headerCells, surface.geo);    // [{ x0, x1 } | null] per cell ({ cssW, dpr })
//   const f = fontFor(surface, 13, family, { top: 1, line: 15 }); // { font, baseline }
//   const fit = spacerFor(spacer); fit(rowCount * ROW_HEIGHT, surface.geo.cssH);
//   const scroll = scrollOffset(scroller);                  // scroll.top, read on scroll and layout
//   surface.fill(colour); surface.ctx.fillRect(...);        // colours set only when they change
//   const atlas = createTextAtlas(); atlas.draw(ctx, atlas.style(f, ink, 'right', slot), text, ...)

/// The value of the custom property `name` in `style`, or `fallback` when it is not set.
export function cssVar(style, name, fallback) {
  const v = style.getPropertyValue(name).trim();
  return v === '' ? fallback : v;
}

/// Reads colours from `element`'s computed style: `vars` maps a key to [variable, fallback]; the
/// result maps the same keys to colour texts.
export function readColours(element, vars) {
  const style = getComputedStyle(element);
  const out = {};
  for (const [key, [name, fallback]] of Object.entries(vars)) out[key] = cssVar(style, name, fallback);
  return out;
}

/// The font family `element` is styled with.
export function fontFamilyOf(element) {
  return getComputedStyle(element).fontFamily || 'monospace';
}

/// A canvas drawn in device pixels. `geo` holds the device pixel ratio (`dpr`), the backing store's
/// size (`W`, `H`) and the CSS size it covers (`cssW`, `cssH`).
export function createSurface(canvas) {
  const ctx = canvas.getContext('2d', { alpha: true });
  const geo = { dpr: 1, W: 0, H: 0, cssW: 0, cssH: 0 };

  /// Sizes the canvas to `cssW` × `cssH` CSS pixels (its CSS height is set here, its width comes
  /// from the style sheet) at the current device pixel ratio. Resizing the backing store clears it.
  function resize(cssW, cssH) {
    geo.dpr = window.devicePixelRatio || 1;
    geo.cssW = cssW;
    geo.cssH = cssH;
    const h = cssH + 'px';
    if (canvas.style.height !== h) canvas.style.height = h;
    geo.W = Math.round(cssW * geo.dpr);
    geo.H = Math.round(cssH * geo.dpr);
    if (canvas.width !== geo.W) canvas.width = geo.W;
    if (canvas.height !== geo.H) canvas.height = geo.H;
    fillColour = null;
    // Every copy onto the surface is pixel for pixel: no filtering to work out.
    ctx.imageSmoothingEnabled = false;
    return geo;
  }

  /// A length in CSS pixels as whole device pixels.
  function px(css) {
    return Math.round(css * geo.dpr);
  }

  /// Whether there is anything to draw on.
  function ready() {
    return geo.W > 0 && geo.H > 0;
  }

  // The fill colour last set through `fill`: setting one parses its text, so an unchanged colour
  // is not set again. Resizing resets the context, and with it the colour.
  let fillColour = null;

  /// Sets the fill colour (all fills of a surface go through here).
  function fill(colour) {
    if (colour !== fillColour) {
      ctx.fillStyle = colour;
      fillColour = colour;
    }
  }

  return { canvas, ctx, geo, resize, px, ready, fill };
}

/// The font `sizePx` CSS pixels of `family` (optionally `bold`) in device pixels, with the baseline
/// that puts its text where a line box of `line` CSS pixels starting `top` CSS pixels below a row's
/// top would: half the leading above the text.
export function fontFor(surface, sizePx, family, { top = 0, line, bold = false }) {
  const { ctx, geo } = surface;
  const font = (bold ? 'bold ' : '') + sizePx * geo.dpr + 'px ' + family;
  ctx.font = font;
  const m = ctx.measureText('0');
  let baseline;
  if (Number.isFinite(m.fontBoundingBoxAscent) && Number.isFinite(m.fontBoundingBoxDescent)) {
    baseline = (top + line / 2) * geo.dpr + (m.fontBoundingBoxAscent - m.fontBoundingBoxDescent) / 2;
  } else {
    baseline = (top + line * 0.75) * geo.dpr;
  }
  return { font, baseline };
}

/// Column edges in device pixels for each of `headerCells`: the cells' shares of the header's width
/// applied to a canvas `cssW` CSS pixels wide at `dpr` device pixels per CSS pixel, so the canvas lines up with the header (and, with a scroll bar,
/// keeps the header's shares of the narrower width). A hidden cell (no width) gives null.
/// This reads layout: call it on layout, never per update.
export function columnEdges(headerCells, geo) {
  const boxes = Array.from(headerCells, (c) => c.getBoundingClientRect());
  let left = Infinity;
  let right = -Infinity;
  for (const b of boxes) {
    if (b.width <= 0) continue;
    left = Math.min(left, b.left);
    right = Math.max(right, b.right);
  }
  const width = right - left;
  if (!(width > 0)) return boxes.map(() => null);
  const edge = (x) => Math.round(((x - left) / width) * geo.cssW * geo.dpr);
  return boxes.map((b) => (b.width <= 0 ? null : { x0: edge(b.left), x1: edge(b.right) }));
}

/// The canvas covers a scroll area's viewport and stays put (sticky) while a spacer below it gives
/// the scroll area the full height of the content. Returns `fit(contentHeight, viewHeight)`, which
/// sets the spacer's height (CSS pixels), writing the style only when it changes, and returns it:
/// the furthest the area can scroll.
export function spacerFor(spacer) {
  let height = -1;
  return (contentHeight, viewHeight) => {
    const h = Math.max(0, contentHeight - viewHeight);
    if (h !== height) {
      height = h;
      spacer.style.height = h + 'px';
    }
    return h;
  };
}

/// The scroll offset of `scroller`, read when it scrolls and on layout, never while drawing: reading
/// it then would make the engine lay out the page at once, in the middle of an update, and again
/// once the update has changed more. `top` is the offset; `read()` takes it from the element;
/// `limit(max)` keeps it within a content that shrank, as the element itself will.
export function scrollOffset(scroller) {
  const offset = {
    top: 0,
    read() {
      offset.top = scroller.scrollTop;
      return offset.top;
    },
    limit(max) {
      if (offset.top > max) offset.top = max;
    },
  };
  return offset;
}

// Transparent room left and right of each text in the atlas, for glyphs that reach past their
// advance (device pixels).
const ATLAS_MARGIN = 2;

/// Rendered texts, kept on one canvas (an atlas) and copied to where they are shown: copying a
/// rectangle of pixels costs a fraction of laying out and rasterising a text, and a ladder or tape
/// shows the same prices, sizes and venue names over and over.
///
/// A `style` is one font, colour and alignment with a line of `slot` device pixels and the text's
/// `baseline` inside it. Each text is drawn once per style on a shelf of the atlas (a strip one
/// line high), anchored as `align` says, and copied pixel for pixel (no scaling) to its row. The
/// atlas holds `shelves` shelves of `width` device pixels; when they are all full, the oldest shelf
/// is emptied and takes the new texts, so the memory stays fixed whatever the feed sends and the
/// texts in use come back at the cost of one text each.
///
/// Drawing on the atlas between copies from it can make the engine copy the whole atlas first, and
/// switching fonts is dear: a caller drawing many texts asks for all their entries first (`entry`),
/// style by style, then copies them (`copy`), checking `live` in case a shelf was emptied meanwhile.
export function createTextAtlas({ width = 1024, shelves = 32 } = {}) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = 0;
  const ctx = canvas.getContext('2d', { alpha: true });
  const styles = new Map();
  // Each shelf: its top, how far it is filled, and the entries on it.
  let shelf = [];
  let shelfH = 0;
  let current = 0;
  let font = '';
  let colour = '';
  let align = '';

  function empty(sh) {
    for (const e of sh.entries) {
      e.live = false;
      e.texts.delete(e.text);
    }
    sh.entries.length = 0;
    sh.x = 0;
    ctx.clearRect(0, sh.y, width, shelfH);
  }

  // Shelves one `slot` high: the atlas is laid out again (and emptied) for a taller line.
  function fitShelves(slot) {
    if (slot <= shelfH) return;
    for (const sh of shelf) for (const e of sh.entries) e.live = false;
    for (const st of styles.values()) st.texts.clear();
    shelfH = slot;
    canvas.height = shelves * shelfH;
    ctx.textBaseline = 'alphabetic';
    font = colour = align = '';
    shelf = Array.from({ length: shelves }, (_, i) => ({ y: i * shelfH, x: 0, entries: [] }));
    current = 0;
  }

  /// The style for `f` ({ font, baseline }) in `ink`, aligned 'left', 'right' or 'center', on rows
  /// of `slot` device pixels. Ask for it on layout and keep it.
  function style(f, ink, anchor, slot) {
    const key = f.font + '\u0000' + f.baseline + '\u0000' + ink + '\u0000' + anchor + '\u0000' + slot;
    let st = styles.get(key);
    if (st === undefined) {
      st = { font: f.font, baseline: f.baseline, colour: ink, align: anchor, slot, texts: new Map() };
      styles.set(key, st);
    }
    return st;
  }

  function use(st) {
    if (font !== st.font) ctx.font = font = st.font;
    if (colour !== st.colour) ctx.fillStyle = colour = st.colour;
    if (align !== st.align) ctx.textAlign = align = st.align;
  }

  /// Where `text` of style `st` is on the atlas: { sx, sy, w, h, ax (the anchor's offset from sx),
  /// width (the text's advance), live }, drawing it there first if needed; null when it cannot fit.
  function entry(st, text) {
    let e = st.texts.get(text);
    if (e !== undefined) return e;
    fitShelves(st.slot);
    use(st);
    const advance = ctx.measureText(text).width;
    const inner = Math.ceil(advance);
    const w = inner + 2 * ATLAS_MARGIN;
    if (w > width) return null;
    let sh = shelf[current];
    if (sh.x + w > width) {
      current = (current + 1) % shelves;
      sh = shelf[current];
      empty(sh);
    }
    const ax = ATLAS_MARGIN + (st.align === 'right' ? inner : st.align === 'center' ? inner / 2 : 0);
    e = { sx: sh.x, sy: sh.y, w, h: st.slot, ax, width: advance, live: true, texts: st.texts, text };
    ctx.fillText(text, sh.x + ax, sh.y + st.baseline);
    st.texts.set(text, e);
    sh.entries.push(e);
    sh.x += w;
    return e;
  }

  /// The advance of `text` in style `st`, in device pixels.
  function measure(st, text) {
    const e = entry(st, text);
    if (e !== null) return e.width;
    use(st);
    return ctx.measureText(text).width;
  }

  /// Copies entry `e` to `target` with its anchor at `x` in the row starting at `y0`, `rowH` device
  /// pixels high, showing only what lies between `left` and `right` (device pixels).
  function copy(target, e, x, y0, rowH, left = -Infinity, right = Infinity) {
    let dx = Math.round(x - e.ax);
    let sx = e.sx;
    let w = e.w;
    if (dx < left) {
      sx += left - dx;
      w -= left - dx;
      dx = left;
    }
    if (dx + w > right) w = right - dx;
    const h = Math.min(e.h, rowH);
    if (w > 0 && h > 0) target.drawImage(canvas, sx, e.sy, w, h, dx, y0, w, h);
  }

  /// Draws `text` of style `st` on `target` as `copy` places it; a text too wide for the atlas is
  /// drawn directly.
  function draw(target, st, text, x, y0, rowH, left = -Infinity, right = Infinity) {
    const e = entry(st, text);
    if (e !== null) {
      copy(target, e, x, y0, rowH, left, right);
      return;
    }
    target.save();
    if (left > -Infinity || right < Infinity) {
      const l = Math.max(left, 0);
      const r = Math.min(right, target.canvas.width);
      target.beginPath();
      target.rect(l, y0, Math.max(0, r - l), rowH);
      target.clip();
    }
    target.font = st.font;
    target.fillStyle = st.colour;
    target.textAlign = st.align;
    target.fillText(text, x, y0 + st.baseline);
    target.restore();
  }

  return { style, entry, copy, draw, measure };
}
