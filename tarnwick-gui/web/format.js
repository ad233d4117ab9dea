// Number formats shared by the ladder, the tape, the statistics, the views and the alerts, so that
// one price or one size reads the same wherever it is shown.

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

/// A price: two decimals from one dollar up, four below.
export function fmtPrice(p) {
  return p >= 1 ? p.toFixed(2) : p.toFixed(4);
}

/// An average price (a sweep of the book), two decimals finer than a quoted price.
export function fmtAvgPrice(p) {
  return p >= 1 ? p.toFixed(4) : p.toFixed(6);
}

/// The day's volume in the statistics bar: millions with one decimal, thousands with none.
export function fmtVolume(v) {
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

/// A share count in a narrow ladder column: exact below 10,000, then thousands or millions with
/// one decimal.
export function fmtCount(v) {
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 10000) return (v / 1000).toFixed(1) + 'K';
  return String(Math.round(v));
}

/// A round scale mark (a power of ten): 100, 1K, 10K, 1M.
export function fmtScale(v) {
  if (v >= 1000000) return v / 1000000 + 'M';
  if (v >= 1000) return v / 1000 + 'K';
  return String(v);
}

/// A signed value: "+" for zero and above.
export function fmtSigned(v, decimals) {
  return (v >= 0 ? '+' : '') + v.toFixed(decimals);
}

/// Any value from the network as display text; missing values are empty.
export function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}
