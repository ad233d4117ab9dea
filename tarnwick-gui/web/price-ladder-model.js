// The price ladder's model: the book as a fixed column of prices, and where that column stands.
// Nothing here touches the DOM.
//
// Prices are held as integer keys on a 1/10000 grid (as the views and the heatmap hold them), so a
// row is a whole number of keys and a price never drifts between rows by floating-point noise.
// A row covers the prices [price, price + step): its price is the lowest it holds, for bids and asks
// alike, so a level, a trade and a heatmap cell at one price always land in the same row.

export const PRICE_SCALE = 10000;
/// The row groupings offered, in ticks per row.
export const GROUPINGS = [1, 2, 5, 10, 25, 50, 100];

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

export function priceKey(price) {
  return Math.round(price * PRICE_SCALE);
}

/// The tick at a price, in keys: 0.01 from one dollar up, 0.0001 below.
export function tickKeyAt(price) {
  return price >= 1 ? 100 : 1;
}

/// Keys per row for a reference price (the mid) and a grouping; an unknown grouping counts as 1.
export function stepKeyFor(referencePrice, grouping) {
  const ticks = GROUPINGS.includes(grouping) ? grouping : 1;
  return tickKeyAt(referencePrice) * ticks;
}

/// The row index holding a price key: rows are numbered up the price axis, row r holding the keys
/// [r * step, (r + 1) * step).
export function rowOf(key, step) {
  return Math.floor(key / step);
}

/// The price a row stands for.
export function rowPrice(row, step) {
  return (row * step) / PRICE_SCALE;
}

function exchangesOf(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

/// The size of one level: its exchange lines summed, or its total when it lists none.
function levelSize(level) {
  const ex = exchangesOf(level);
  if (ex.length === 0) return isNum(level.total_size) ? Math.max(0, level.total_size) : 0;
  let sum = 0;
  for (const pair of ex) if (Array.isArray(pair) && isNum(pair[1]) && pair[1] > 0) sum += pair[1];
  return sum;
}

function exchangeName(pair) {
  const name = pair[0];
  return name === undefined || name === null || name === '' ? 'L1' : String(name);
}

/// One side of the book summed into rows: Map row → { size, exchanges: Map name → size }.
function sideRows(levels, step) {
  const out = new Map();
  if (!Array.isArray(levels)) return out;
  for (const level of levels) {
    if (!level || !isNum(level.price)) continue;
    const size = levelSize(level);
    if (size <= 0) continue;
    const row = rowOf(priceKey(level.price), step);
    let entry = out.get(row);
    if (entry === undefined) {
      entry = { size: 0, exchanges: new Map() };
      out.set(row, entry);
    }
    entry.size += size;
    const ex = exchangesOf(level);
    if (ex.length === 0) {
      entry.exchanges.set('L1', (entry.exchanges.get('L1') || 0) + size);
    } else {
      for (const pair of ex) {
        if (!Array.isArray(pair) || !isNum(pair[1]) || pair[1] <= 0) continue;
        const name = exchangeName(pair);
        entry.exchanges.set(name, (entry.exchanges.get(name) || 0) + pair[1]);
      }
    }
  }
  return out;
}

/// The book in rows of `step` keys: { step, bids, asks } (each a Map row → { size, exchanges }),
/// with the inside market's rows (`bestBidRow`, `bestAskRow`, null for a missing side) and the
/// highest and lowest rows holding any size.
export function bookRows(bids, asks, step) {
  const b = sideRows(bids, step);
  const a = sideRows(asks, step);
  let high = null;
  let low = null;
  for (const row of [...b.keys(), ...a.keys()]) {
    if (high === null || row > high) high = row;
    if (low === null || row < low) low = row;
  }
  const bestBidRow = b.size > 0 ? Math.max(...b.keys()) : null;
  const bestAskRow = a.size > 0 ? Math.min(...a.keys()) : null;
  return { step, bids: b, asks: a, bestBidRow, bestAskRow, high, low };
}

/// The rows `top`, `top - 1`, … (`count` of them), highest price first, each
/// { row, price, bid, ask } with the sizes summed (0 for an empty row).
export function windowRows(book, top, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const row = top - i;
    const bid = book.bids.get(row);
    const ask = book.asks.get(row);
    out.push({ row, price: rowPrice(row, book.step), bid: bid ? bid.size : 0, ask: ask ? ask.size : 0 });
  }
  return out;
}

/// Every row from the highest price in the book down to the lowest, gaps included.
export function allRows(book) {
  if (book.high === null) return [];
  return windowRows(book, book.high, book.high - book.low + 1);
}

/// The median of the sizes shown in the book's rows (both sides, empty rows left out), 0 for none.
export function medianSize(book) {
  const sizes = [];
  for (const side of [book.bids, book.asks]) for (const entry of side.values()) sizes.push(entry.size);
  if (sizes.length === 0) return 0;
  sizes.sort((x, y) => x - y);
  const mid = sizes.length >> 1;
  return sizes.length % 2 === 1 ? sizes[mid] : (sizes[mid - 1] + sizes[mid]) / 2;
}

/// Sizes at or above this are large: the chosen threshold, or five times the median size shown.
export function largeThreshold(book, chosen) {
  if (isNum(chosen) && chosen > 0) return chosen;
  const median = medianSize(book);
  return median > 0 ? 5 * median : Infinity;
}

/// A size bar's length as a share (0..1) of `scale`, linear or logarithmic.
export function barShare(size, scale, mode) {
  if (!(size > 0) || !(scale > 0)) return 0;
  if (mode === 'log') return Math.min(1, Math.log1p(size) / Math.log1p(scale));
  return Math.min(1, size / scale);
}

/// Where the column stands: which row is on top. The column starts centred on the inside market
/// and keeps still while the inside market stays within the middle half of the visible rows; once
/// it leaves that band the column jumps to centre it again. A wheel scroll moves the column and
/// pauses the centring until `recentre()`; a new symbol, a reconnect or a new grouping recentres.
export function createCentring() {
  let top = null;
  let paused = false;
  let pending = true;

  /// The centred top row for an inside market spanning rows `low`..`high` in `count` rows: the
  /// middle of the span on the middle row (the upper middle row for an even count).
  function centredTop(low, high, count) {
    return Math.ceil((low + high) / 2) + Math.floor((count - 1) / 2);
  }

  /// Takes the inside market's rows (either may be null) and the number of visible rows; answers
  /// the top row (null while nothing has been centred yet).
  function update(bestBidRow, bestAskRow, count) {
    const rows = [bestBidRow, bestAskRow].filter((r) => r !== null && r !== undefined);
    if (rows.length === 0 || count <= 0) return top;
    const low = Math.min(...rows);
    const high = Math.max(...rows);
    if (pending || top === null) {
      top = centredTop(low, high, count);
      pending = false;
      return top;
    }
    if (paused) return top;
    // The band: the middle half of the rows, a quarter of them kept free above and below.
    const margin = Math.floor(count / 4);
    const first = top - margin;
    const last = top - (count - 1 - margin);
    if (high > first || low < last) top = centredTop(low, high, count);
    return top;
  }

  /// A wheel scroll by `rows` (positive: towards higher prices); pauses the centring.
  function scroll(rows) {
    if (top === null || rows === 0) return top;
    top += rows;
    paused = true;
    return top;
  }

  /// Centres at the next update and resumes the centring.
  function recentre() {
    paused = false;
    pending = true;
  }

  return { update, scroll, recentre, top: () => top, paused: () => paused };
}
