// Orlo order-flow views: pure functions and small records behind the volume-at-price and
// cumulative-depth ladder columns and the heatmap's trade dots. Nothing here touches the DOM.
//
// Prices are compared on a fixed grid of 1/10000 (the finest the ladder shows), so that 10.01 from
// a trade and 10.01 from a ladder level are the same price whatever their floating-point noise.

export const OrloViews = (() => {
  const PRICE_SCALE = 10000;

  function isNum(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  /// The integer grid key of a price (1/10000 units).
  function priceKey(price) {
    return Math.round(price * PRICE_SCALE);
  }

  /// Aggressor side of one print: 'buy', 'sell' or 'split'.
  ///
  /// A print at or above the prevailing best ask lifted the offer (buy); at or below the best bid it
  /// hit the bid (sell). Inside the spread, or with a side of the book missing, the tape's own rule
  /// decides: higher than the previous print is a buy, lower a sell, and the same price (or no
  /// previous print) is 'split', counted half to each side. On a locked or crossed book the ask test
  /// comes first.
  function classifyPrint(price, bestBid, bestAsk, previousPrice) {
    if (!isNum(price)) return 'split';
    const key = priceKey(price);
    if (isNum(bestAsk) && key >= priceKey(bestAsk)) return 'buy';
    if (isNum(bestBid) && key <= priceKey(bestBid)) return 'sell';
    if (!isNum(previousPrice)) return 'split';
    const prev = priceKey(previousPrice);
    if (key > prev) return 'buy';
    if (key < prev) return 'sell';
    return 'split';
  }

  /// The session's traded volume at each price, split by aggressor side. Bounded: a feed that sends
  /// ever new prices cannot grow it past `maxPrices` (the prices first seen are forgotten first).
  class VolumeAtPrice {
    constructor(maxPrices = 100000) {
      this.maxPrices = maxPrices;
      this.byKey = new Map();
    }

    clear() {
      this.byKey.clear();
    }

    /// Adds one print; sizes that are not positive finite numbers are ignored.
    add(price, size, side) {
      if (!isNum(price) || !isNum(size) || size <= 0) return;
      const key = priceKey(price);
      let entry = this.byKey.get(key);
      if (entry === undefined) {
        if (this.byKey.size >= this.maxPrices) this.byKey.delete(this.byKey.keys().next().value);
        entry = { buy: 0, sell: 0 };
        this.byKey.set(key, entry);
      }
      if (side === 'buy') entry.buy += size;
      else if (side === 'sell') entry.sell += size;
      else {
        entry.buy += size / 2;
        entry.sell += size / 2;
      }
    }

    /// { buy, sell, total } at a price; zeros where nothing traded.
    at(price) {
      const entry = isNum(price) ? this.byKey.get(priceKey(price)) : undefined;
      if (entry === undefined) return { buy: 0, sell: 0, total: 0 };
      return { buy: entry.buy, sell: entry.sell, total: entry.buy + entry.sell };
    }

    /// { buy, sell, total } summed over the grid keys lowKey..highKey (both included).
    between(lowKey, highKey) {
      let buy = 0;
      let sell = 0;
      if (highKey - lowKey < this.byKey.size) {
        for (let key = lowKey; key <= highKey; key++) {
          const entry = this.byKey.get(key);
          if (entry === undefined) continue;
          buy += entry.buy;
          sell += entry.sell;
        }
      } else {
        for (const [key, entry] of this.byKey) {
          if (key < lowKey || key > highKey) continue;
          buy += entry.buy;
          sell += entry.sell;
        }
      }
      return { buy, sell, total: buy + sell };
    }

    get size() {
      return this.byKey.size;
    }
  }

  /// The displayed size of a ladder level: its total, or the sum of its exchanges when the total is
  /// missing.
  function levelSize(level) {
    if (!level) return 0;
    if (isNum(level.total_size)) return level.total_size;
    let sum = 0;
    if (Array.isArray(level.exchanges)) {
      for (const pair of level.exchanges) if (Array.isArray(pair) && isNum(pair[1])) sum += pair[1];
    }
    return sum;
  }

  /// Running totals from the top of book for one side (levels best first), with the average price
  /// paid (or received) by an order that sweeps the book down to and including each level.
  /// Levels without a usable price end the walk: nothing beyond them can be swept meaningfully.
  function cumulativeDepth(levels) {
    const out = [];
    if (!Array.isArray(levels)) return out;
    let total = 0;
    let notional = 0;
    for (const level of levels) {
      if (!level || !isNum(level.price)) break;
      const size = Math.max(0, levelSize(level));
      total += size;
      notional += size * level.price;
      out.push({ total: total, sweepPrice: total > 0 ? notional / total : null });
    }
    return out;
  }

  /// Split of a volume-at-price bar: the buy fraction and the bar's length relative to `scale`
  /// (the largest total among the rows shown), both in 0..1.
  function volumeBar(entry, scale) {
    if (!entry || !(entry.total > 0) || !(scale > 0)) return { length: 0, buyShare: 0 };
    return { length: Math.min(1, entry.total / scale), buyShare: entry.buy / entry.total };
  }

  return { PRICE_SCALE, priceKey, classifyPrint, VolumeAtPrice, levelSize, cumulativeDepth, volumeBar };
})();
