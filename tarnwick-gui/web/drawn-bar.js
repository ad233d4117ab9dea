// A row of short texts (labels, numbers, separators, a badge) drawn on one canvas.
//
// The statistics bar, the top of book and the footer's numbers change with every ladder update.
// As HTML, each changed text is styled, laid out and painted again, and in the engine's software
// mode a frame with many small changed areas is painted as the one rectangle around all of them,
// with every text inside it. Drawn, a changed number costs one text on its own canvas, and painting
// the bar is a copy of the canvas.
//
// The row's elements stay in the document as the canvas's fallback content (never rendered), with
// their texts and classes written as before: assistive technology and the tests read them. What
// the canvas shows comes from them: each item's text, and its font, colour, opacity, minimum
// width and alignment from the style sheet (read once per class the element takes), laid out as
// the style sheet's flex row would: the items side by side `gap` CSS pixels apart on one baseline,
// centred (starting at the left edge when they do not fit) or from the left.
//
// Usage:
//   const bar = createDrawnBar({ canvas, items: [node, ...], justify: 'center' | 'start',
//                                fitWidth, context });
//   bar.changed();   // after writing an item's text or class: draws once, at the end of the script
//   bar.flush();     // draws now what changed (a caller that knows its writes are done)

import { createSurface } from './canvas-surface.js';

export function createDrawnBar({ canvas, items: nodes, justify = 'center', fitWidth = false, context = () => '' }) {
  const surface = createSurface(canvas);
  const { ctx } = surface;
  const family = getComputedStyle(canvas).fontFamily;
  const gapCss = parseFloat(getComputedStyle(canvas.parentElement).columnGap) || 0;

  // Per item: what is drawn now (text, look, box in device pixels).
  const items = nodes.map((node) => ({ node, text: null, look: null, x: 0, w: 0, textW: 0 }));
  // Looks by element kind and class: reading a computed style makes the engine style the element,
  // so it is done once per class an element takes, not per update.
  const looks = new Map();
  const widths = new Map();
  let laidOut = false;
  let pending = false;
  let baseline = 0;
  let lineH = 0;
  // The canvas's width in CSS pixels as the engine last laid it out (from a resize observer, so
  // that drawing never asks for layout), or null before the first report.
  let observedW = null;

  function lookOf(node) {
    const key = node.id + '|' + node.className + '|' + context();
    let look = looks.get(key);
    if (look === undefined) {
      const s = getComputedStyle(node);
      const size = parseFloat(s.fontSize);
      const bold = s.fontWeight === 'bold' || Number(s.fontWeight) >= 600;
      look = {
        shown: s.display !== 'none',
        size,
        bold,
        colour: s.color,
        alpha: Number(s.opacity),
        minWidth: parseFloat(s.minWidth) || 0,
        right: s.textAlign === 'right',
        background: s.backgroundColor,
        padX: parseFloat(s.paddingLeft) || 0,
        radius: parseFloat(s.borderTopLeftRadius) || 0,
        centred: s.alignSelf === 'center',
        font: null,
        dpr: 0,
        ascent: 0,
        descent: 0,
      };
      looks.set(key, look);
    }
    if (look.dpr !== surface.geo.dpr) fontOf(look);
    return look;
  }

  // The font in device pixels and the line box the engine gives it: ascent and descent rounded
  // to whole CSS pixels, as a line of normal height is.
  function fontOf(look) {
    const dpr = surface.geo.dpr;
    look.dpr = dpr;
    look.font = (look.bold ? 'bold ' : '') + look.size * dpr + 'px ' + family;
    ctx.font = look.font;
    const m = ctx.measureText('0');
    const ascent = Number.isFinite(m.fontBoundingBoxAscent) ? m.fontBoundingBoxAscent / dpr : look.size * 0.8;
    const descent = Number.isFinite(m.fontBoundingBoxDescent) ? m.fontBoundingBoxDescent / dpr : look.size * 0.2;
    look.ascent = Math.round(ascent);
    look.descent = Math.round(descent);
  }

  function textWidth(look, text) {
    const key = look.font + '\u0000' + text;
    let w = widths.get(key);
    if (w === undefined) {
      if (ctx.font !== look.font) ctx.font = look.font;
      w = ctx.measureText(text).width;
      // Texts come from the feed: the cache is bounded by starting again.
      if (widths.size > 4096) widths.clear();
      widths.set(key, w);
    }
    return w;
  }

  // The width an item takes in device pixels (0 when it is not shown). Positions stay fractional,
  // as the engine's layout keeps them, so that texts fall where the HTML put them.
  function boxWidth(item, look, text) {
    if (!look.shown) return 0;
    const dpr = surface.geo.dpr;
    const inner = Math.max(textWidth(look, text), look.minWidth * dpr);
    return inner + 2 * look.padX * dpr;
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
      if (!look.shown || look.centred) continue;
      ascent = Math.max(ascent, look.ascent);
      descent = Math.max(descent, look.descent);
    }
    lineH = ascent + descent;
    baseline = ascent;
    const gap = Math.round(gapCss * dpr);
    let total = 0;
    let shown = 0;
    for (const item of items) {
      const look = lookOf(item.node);
      item.text = item.node.textContent;
      item.look = look;
      item.textW = look.shown ? textWidth(look, item.text) : 0;
      item.w = boxWidth(item, look, item.text);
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
    ctx.globalAlpha = look.alpha;
    let top = 0;
    let base = baseline * dpr;
    if (look.centred) {
      const h = (look.ascent + look.descent) * dpr;
      top = Math.round((lineH * dpr - h) / 2);
      base = top + look.ascent * dpr;
      surface.fill(look.background);
      ctx.beginPath();
      ctx.roundRect(Math.round(item.x), top, Math.round(item.w), h, look.radius * dpr);
      ctx.fill();
    }
    surface.fill(look.colour);
    const inner = item.w - 2 * look.padX * dpr;
    const left = item.x + look.padX * dpr + (look.right ? inner - item.textW : 0);
    if (ctx.font !== look.font) ctx.font = look.font;
    ctx.fillText(text, left, base);
    ctx.globalAlpha = 1;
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
      if (look.shown !== item.look.shown || boxWidth(item, look, text) !== item.w) {
        layout();
        drawAll();
        return;
      }
      changed.push(item);
      item.text = text;
      item.look = look;
      item.textW = look.shown ? textWidth(look, text) : 0;
    }
    if (!surface.ready()) return;
    for (const item of changed) {
      const x0 = Math.floor(item.x);
      ctx.clearRect(x0, 0, Math.ceil(item.x + item.w) - x0, surface.geo.H);
    }
    for (const item of changed) paint(item);
  }

  /// Something was written: the bar draws once at the end of the running script, however many
  /// texts one delivery of events changes (or earlier, through `flush`).
  function changed() {
    if (pending) return;
    pending = true;
    queueMicrotask(flush);
  }

  function flush() {
    if (pending) draw();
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
