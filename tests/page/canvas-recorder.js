'use strict';
// Runs in the page before its scripts: wraps the 2D context's drawing calls and keeps, per drawn
// canvas (the ladder's, the tape's, the price ladder's, the statistics', top of book's and footer's,
// and the off-document text atlases), the fills and texts it now shows, in device pixels. Texts
// copied from an atlas follow the copy.
// The page tests' readers find the models in `window.__canvasModels`.
function recordCanvasCalls() {
  const recorded = new Set(['book-canvas', 'tas-canvas', 'price-ladder-canvas', 'stats-canvas', 'volume-canvas',
    'tob-canvas', 'footer-canvas']);
  const models = new Map();
  const modelOf = (ctx) => {
    const canvas = ctx.canvas;
    if (!recorded.has(canvas.id) && canvas.isConnected) return null;
    let m = models.get(canvas);
    if (!m) {
      m = { fills: [], texts: [], draws: 0 };
      models.set(canvas, m);
    }
    const t = ctx.getTransform();
    if (t.a !== 1 || t.b !== 0 || t.c !== 0 || t.d !== 1 || t.e !== 0 || t.f !== 0) {
      throw new Error('drawn under a transform: the model reads device pixels');
    }
    m.draws++;
    return m;
  };
  const inside = (t, x, y, w, h) => t.x >= x && t.x <= x + w && t.y >= y && t.y < y + h;
  const cover = (m, x, y, w, h, colour) => {
    m.texts = m.texts.filter((t) => !inside(t, x, y, w, h));
    m.fills = m.fills.filter((f) => !(f.x >= x && f.y >= y && f.x + f.w <= x + w && f.y + f.h <= y + h));
    m.fills.push({ x, y, w, h, colour });
  };
  const P = CanvasRenderingContext2D.prototype;
  const { fillRect, clearRect, fillText, drawImage } = P;
  P.fillRect = function (x, y, w, h) {
    const m = modelOf(this);
    if (m) cover(m, x, y, w, h, this.fillStyle);
    return fillRect.call(this, x, y, w, h);
  };
  P.clearRect = function (x, y, w, h) {
    const m = modelOf(this);
    if (m) cover(m, x, y, w, h, 'transparent');
    return clearRect.call(this, x, y, w, h);
  };
  P.fillText = function (text, x, y, maxWidth) {
    const m = modelOf(this);
    if (m) {
      if (maxWidth !== undefined) throw new Error('squeezed text');
      m.texts.push({ text: String(text), x, y, font: this.font, colour: this.fillStyle, align: this.textAlign,
        alpha: this.globalAlpha });
    }
    return maxWidth === undefined ? fillText.call(this, text, x, y) : fillText.call(this, text, x, y, maxWidth);
  };
  P.drawImage = function (image, ...args) {
    const m = modelOf(this);
    const source = models.get(image);
    if (m && image !== this.canvas && source) {
      // Texts copied from a store of rendered texts: pixel for pixel, never scaled.
      const [sx, sy, sw, sh, dx, dy, dw, dh] = args;
      if (args.length !== 8 || dw !== sw || dh !== sh || [sx, sy, dx, dy].some((v) => !Number.isInteger(v))) {
        throw new Error('a text copy that is not pixel for pixel: ' + JSON.stringify(args));
      }
      for (const t of source.texts) {
        if (t.x >= sx && t.x <= sx + sw && t.y >= sy && t.y < sy + sh) {
          m.texts.push({ ...t, x: t.x - sx + dx, y: t.y - sy + dy, alpha: t.alpha * this.globalAlpha });
        }
      }
    } else if (m) {
      // The one copy the tape makes: its own picture moved down, the rest cleared.
      if (image !== this.canvas || this.globalCompositeOperation !== 'copy' || args.length !== 2 || args[0] !== 0) {
        throw new Error('a canvas draw the model does not know');
      }
      const dy = args[1];
      for (const t of m.texts) t.y += dy;
      for (const f of m.fills) f.y += dy;
      m.texts = m.texts.filter((t) => t.y < this.canvas.height);
      m.fills.push({ x: 0, y: 0, w: this.canvas.width, h: dy, colour: 'transparent' });
    }
    return drawImage.call(this, image, ...args);
  };
  window.__canvasModels = models;
}

module.exports = { recordCanvasCalls };
