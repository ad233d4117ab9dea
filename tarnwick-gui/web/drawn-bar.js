// A row of short texts (labels, numbers, separators) drawn on one canvas.
//
// The statistics bar, the top of book and the footer's numbers change with every ladder update.
// As HTML, each changed text is styled, laid out and painted again, and the frame's repainted area
// (which spans the bars and the ladder and tape canvases between them) paints every HTML text in
// it. Drawn, a changed number costs one text drawn on its own canvas, and painting a bar is a copy
// of the canvas.
//
// The row's elements stay in the document as the canvas's fallback content (never rendered), with
// their texts and classes written as before: assistive technology and the tests read them. What
// the canvas shows comes from them: each item's text, and its font, colour, opacity, minimum
// width, alignment and padding from the style sheet (read once per class the element takes), laid
// out as the style sheet's flex row would: the items side by side, the container's gap apart, on
// one baseline, centred (from the left edge when they do not fit) or from the left.
//
// Measuring a text on a canvas costs several times drawing it here, so widths come from each
// character's advance, measured once per font, when the font has a fixed pitch (the page's is
// monospaced: no kerning, so a text's width is the sum of its characters'); other fonts measure
// each new text once.
//
// Usage:
//   const bar = createDrawnBar({ canvas, items: [node, ...], justify: 'center' | 'start',
//                                fitWidth, context });
//   (`fitWidth`: the canvas takes its texts' width; `context()`: a text naming the state of the
//   page that the items' styles depend on)
//   bar.changed();   // after writing an item's text or class: draws once, at the end of the script
//   bar.flush();     // draws now what changed (a caller that knows its writes are done)

import { createSurface } from './canvas-surface.js';

// Widths by font: per character for a fixed-pitch font, else per text (bounded: texts come from
// the feed).
const widthsByFont = new Map();
const MAX_TEXTS = 2048;

function widthsOf(ctx, font) {
  let w = widthsByFont.get(font);
  if (w === undefined) {
    const one = (t) => ctx.measureText(t).width;
    const a = one('i');
    const fixed = a > 0 && a === one('W') && a === one('0') && one('iW') === 2 * a;
    w = { fixed, chars: new Map(), texts: new Map() };
    widthsByFont.set(font, w);
  }
  return w;
}

export function createDrawnBar({ canvas, items: nodes, justify = 'center', fitWidth = false, context = () => '' }) {
  const surface = createSurface(canvas);
  const { ctx } = surface;
  const family = getComputedStyle(canvas).fontFamily;
  const gapCss = parseFloat(getComputedStyle(canvas.parentElement).columnGap) || 0;

  // Per item: what is drawn now (text, look, box in device pixels).
  const items = nodes.map((node) => ({ node, text: null, look: null, x: 0, w: 0, textW: 0 }));
  // Looks by element and class: reading a computed style makes the engine style the element, so
  // it is done once per class an element takes, not per update.
  const looks = new Map();
  let laidOut = false;
  let pending = false;
  // The line in CSS pixels: its height and the baseline's offset from its top.
  let baseline = 0;
  let lineH = 0;
  // The canvas's width in CSS pixels as the engine last laid it out (from a resize observer, so
  // that drawing never asks for layout), or null before the first report.
  let observedW = null;
  // The font last set on the canvas's own context (its `font` reads back normalised, so it is not
  // compared with what was set).
  let ctxFont = '';

  function lookOf(node) {
    const key = node.id + '|' + node.className + '|' + context();
    let look = looks.get(key);
    if (look === undefined) {
      const s = getComputedStyle(node);
      look = {
        shown: s.display !== 'none',
        size: parseFloat(s.fontSize),
        bold: s.fontWeight === 'bold' || Number(s.fontWeight) >= 600,
        colour: s.color,
        alpha: Number(s.opacity),
        minWidth: parseFloat(s.minWidth) || 0,
        right: s.textAlign === 'right',
        padX: parseFloat(s.paddingLeft) || 0,
        font: null,
        dpr: 0,
        ascent: 0,
        descent: 0,
        widths: null,
      };
      looks.set(key, look);
    }
    if (look.dpr !== surface.geo.dpr) fontOf(look);
    return look;
  }

  function setFont(font) {
    if (ctxFont !== font) {
      ctx.font = font;
      ctxFont = font;
    }
  }

  // The font in device pixels and the line box the engine gives it: ascent and descent rounded
  // to whole CSS pixels, as a line of normal height is.
  function fontOf(look) {
    const dpr = surface.geo.dpr;
    look.dpr = dpr;
    look.font = (look.bold ? 'bold ' : '') + look.size * dpr + 'px ' + family;
    setFont(look.font);
    const m = ctx.measureText('0');
    const ascent = Number.isFinite(m.fontBoundingBoxAscent) ? m.fontBoundingBoxAscent / dpr : look.size * 0.8;
    const descent = Number.isFinite(m.fontBoundingBoxDescent) ? m.fontBoundingBoxDescent / dpr : look.size * 0.2;
    look.ascent = Math.round(ascent);
    look.descent = Math.round(descent);
    look.widths = widthsOf(ctx, look.font);
  }

  function textWidth(look, text) {
    const w = look.widths;
    if (w.fixed) {
      let sum = 0;
      for (const ch of text) {
        let a = w.chars.get(ch);
        if (a === undefined) {
          setFont(look.font);
          a = ctx.measureText(ch).width;
          w.chars.set(ch, a);
        }
        sum += a;
      }
      return sum;
    }
    let a = w.texts.get(text);
    if (a === undefined) {
      setFont(look.font);
      a = ctx.measureText(text).width;
      if (w.texts.size >= MAX_TEXTS) w.texts.clear();
      w.texts.set(text, a);
    }
    return a;
  }

  // Takes the item's text and look, and the text's width (0 when not shown).
  function take(item, look, text) {
    item.text = text;
    item.look = look;
    item.textW = look.shown ? textWidth(look, text) : 0;
  }

  // The width an item takes in device pixels (0 when it is not shown). Positions stay fractional,
  // as the engine's layout keeps them, so that texts fall where the HTML put them.
  function boxWidth(look, textW) {
    if (!look.shown) return 0;
    const dpr = surface.geo.dpr;
    return Math.max(textW, look.minWidth * dpr) + 2 * look.padX * dpr;
  }

  // Sizes the canvas to the bar's line box (and, with `fitWidth`, to its items' width) and places
  // the items: on resize, and when an item's width changes.
  function layout() {
    const dpr = window.devicePixelRatio || 1;
    surface.geo.dpr = dpr;
    let ascent = 0;
    let descent = 0;
    for (const item of items) {
      const look = lookOf(item.node);
      if (!look.shown) continue;
      ascent = Math.max(ascent, look.ascent);
      descent = Math.max(descent, look.descent);
    }
    lineH = ascent + descent;
    baseline = ascent;
    const gap = gapCss * dpr;
    let total = 0;
    let shown = 0;
    for (const item of items) {
      const look = lookOf(item.node);
      take(item, look, item.node.textContent);
      item.w = boxWidth(look, item.textW);
      if (look.shown) {
        total += item.w;
        shown++;
      }
    }
    total += gap * Math.max(0, shown - 1);
    let cssW;
    if (fitWidth) {
      cssW = Math.ceil(total / dpr);
      const w = cssW + 'px';
      if (canvas.style.width !== w) canvas.style.width = w;
    } else {
      if (observedW === null) observedW = canvas.clientWidth;
      cssW = observedW;
    }
    surface.resize(cssW, lineH);
    ctxFont = '';
    let x = justify === 'center' ? Math.max(0, (surface.geo.W - total) / 2) : 0;
    for (const item of items) {
      item.x = x;
      if (item.look.shown) x += item.w + gap;
    }
    laidOut = true;
  }

  function paint(item) {
    const { look, text } = item;
    if (!look.shown || text === '') return;
    const dpr = surface.geo.dpr;
    if (look.alpha !== 1) ctx.globalAlpha = look.alpha;
    const inner = item.w - 2 * look.padX * dpr;
    const left = item.x + look.padX * dpr + (look.right ? inner - item.textW : 0);
    surface.fill(look.colour);
    setFont(look.font);
    ctx.fillText(text, left, baseline * dpr);
    if (look.alpha !== 1) ctx.globalAlpha = 1;
  }

  function drawAll() {
    if (!surface.ready()) return;
    ctx.clearRect(0, 0, surface.geo.W, surface.geo.H);
    for (const item of items) paint(item);
  }

  /// Draws what changed since the last draw: only the changed items when every item keeps its
  /// width, else the whole row laid out again.
  function draw() {
    pending = false;
    if (!laidOut || surface.geo.dpr !== (window.devicePixelRatio || 1)) {
      layout();
      drawAll();
      return;
    }
    const changed = [];
    for (const item of items) {
      const text = item.node.textContent;
      const look = lookOf(item.node);
      if (text === item.text && look === item.look) continue;
      const wasShown = item.look.shown;
      const w = item.w;
      take(item, look, text);
      if (look.shown !== wasShown || boxWidth(look, item.textW) !== w) {
        layout();
        drawAll();
        return;
      }
      changed.push(item);
    }
    if (!surface.ready()) return;
    for (const item of changed) {
      const x0 = Math.floor(item.x);
      ctx.clearRect(x0, 0, Math.ceil(item.x + item.w) - x0, surface.geo.H);
    }
    for (const item of changed) paint(item);
  }

  function flush() {
    if (pending) draw();
  }

  /// Something was written: the bar draws once at the end of the running script, however many
  /// texts one delivery of events changes (or earlier, through `flush`).
  function changed() {
    if (pending) return;
    pending = true;
    queueMicrotask(flush);
  }

  if (!fitWidth && typeof ResizeObserver === 'function') {
    new ResizeObserver((entries) => {
      const w = entries[entries.length - 1].contentRect.width;
      if (w === observedW) return;
      observedW = w;
      laidOut = false;
      changed();
    }).observe(canvas);
  }
  window.addEventListener('resize', () => {
    if (surface.geo.dpr !== (window.devicePixelRatio || 1)) {
      laidOut = false;
      changed();
    }
  });

  changed();
  return { changed, flush };
}
