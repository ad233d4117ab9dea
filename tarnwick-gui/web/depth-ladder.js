// The depth ladder: bids and asks side by side, every price level broken down by exchange.
//
// Two renderings of one ladder. The table `book-body` carries the rows for assistive technology and
// tests: one row per exchange line of a level, its cells' texts and classes. It is the canvas's
// fallback content, which is never rendered, so writing it costs no style, layout or paint. The canvas (ladder.js)
// shows the same rows and redraws only what changed.
//
// The table is written in place: its rows live across updates, each cell holds one text node, and
// an update writes only the texts that differ. A row belongs to one price level (its position in the
// book) and one exchange line of it, so its level class never changes: when a level gains or loses
// an exchange line, one row is attached or detached there and the rows below keep their elements.
// Detached rows wait in their level's list for reuse.

import { fmtPrice, isNum } from './format.js';
import { COLUMNS, createLadderCanvas, LEVEL_COLOURS } from './ladder.js';

const SEPARATOR = '\u2502';
// The seven ladder cells and the four order-flow cells around them, in column order.
const CELL_CLASSES = COLUMNS.map((c) => (c.view ? 'view-col ' + c.name : c.name));
const CELL = Object.fromEntries(COLUMNS.map((c, i) => [c.name, i]));
// Trades can come far faster than ladders; their volume reaches the ladder at most this often, or
// with the next ladder update, which redraws the volume cells anyway.
const VIEW_REFRESH_MS = 200;

function exchangesOf(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

function exchangeName(pair) {
  const name = pair[0];
  return name === undefined || name === null || name === '' ? 'L1' : String(name);
}


/// `tables`: the header table and the body's table, which show or hide the order-flow columns;
/// `body`: the table body; `scroller`, `canvas`, `spacer`, `headerCells`: see ladder.js;
/// `views`: the order-flow columns (columns, ladderExtras, vapCell, cumCell, sweepTitle), or null.
export function createDepthLadder({ tables, body, scroller, canvas, spacer, headerCells, views }) {
  const drawing = createLadderCanvas({ scroller, canvas, spacer, headerCells });

  // For each price level shown or shown before: `rows`, every table row made for it (one per
  // exchange line), and `shown`, how many of them are attached, in order, to the body.
  const levels = [];
  let levelsShown = 0;
  // The canvas's rows, reused across updates.
  const drawRows = [];
  let drawCount = 0;
  // The ladder last drawn, for the volume refresh, a view switched on, and the hover text.
  let shownBids = [];
  let shownAsks = [];
  let refreshTimer = null;
  let hoverRow = -1;

  function levelEntry(level) {
    while (levels.length <= level) levels.push({ rows: [], shown: 0 });
    return levels[level];
  }

  // Row `sub` (an exchange line) of price level `level`, made on first use with the level's class.
  function tableRow(level, sub) {
    const entry = levelEntry(level);
    while (entry.rows.length <= sub) {
      const tr = document.createElement('tr');
      tr.className = 'price-color-' + (level % LEVEL_COLOURS);
      const texts = CELL_CLASSES.map((cls) => {
        const td = document.createElement('td');
        td.className = cls;
        tr.appendChild(td);
        return td.appendChild(document.createTextNode(''));
      });
      texts[CELL['sep-col']].data = SEPARATOR;
      // What the cells hold, kept here so that an update compares strings instead of asking the
      // document for each cell's text.
      const shown = CELL_CLASSES.map(() => '');
      shown[CELL['sep-col']] = SEPARATOR;
      entry.rows.push({ tr, texts, shown });
    }
    return entry.rows[sub];
  }

  // Attaches or detaches rows at the end of level `level` so that it shows `count` of them. Levels
  // are attached in order and each shows at least one row, so the level before ends where this one
  // starts.
  function showLevelRows(level, count) {
    const entry = levelEntry(level);
    if (count > entry.shown) {
      let anchor = entry.shown > 0 ? entry.rows[entry.shown - 1].tr : null;
      if (anchor === null && level > 0) {
        const before = levels[level - 1];
        anchor = before.rows[before.shown - 1].tr;
      }
      const fragment = document.createDocumentFragment();
      for (let s = entry.shown; s < count; s++) fragment.appendChild(tableRow(level, s).tr);
      body.insertBefore(fragment, anchor ? anchor.nextSibling : body.firstChild);
    } else {
      for (let s = entry.shown - 1; s >= count; s--) entry.rows[s].tr.remove();
    }
    entry.shown = count;
  }

  function drawRow(n) {
    while (drawRows.length <= n) drawRows.push({ colour: -1, cells: CELL_CLASSES.map(() => ''), bars: ['', ''], level: 0 });
    return drawRows[n];
  }

  function barOf(cell) {
    return cell.end > 0 ? cell.buy + ' ' + cell.end : '';
  }

  /// Shows `bids` and `asks` (levels best first) in the table and on the canvas.
  function render(bids, asks) {
    shownBids = bids;
    shownAsks = asks;
    const extras = views ? views.ladderExtras(bids, asks) : null;
    // This draw brings the volume cells up to date: a refresh still waiting would only cost a frame.
    if (refreshTimer !== null) {
      clearTimeout(refreshTimer);
      refreshTimer = null;
    }
    const count = Math.max(bids.length, asks.length);
    // Levels no longer in the book go first, so that the rows of those that stay are found in order.
    for (let i = levelsShown - 1; i >= count; i--) showLevelRows(i, 0);
    let n = 0;
    for (let i = 0; i < count; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEx = exchangesOf(bid);
      const askEx = exchangesOf(ask);
      const span = Math.max(bidEx.length, askEx.length, 1);
      showLevelRows(i, span);
      for (let s = 0; s < span; s++, n++) {
        const b = bidEx[s];
        const a = askEx[s];
        const row = drawRow(n);
        const c = row.cells;
        row.colour = i % LEVEL_COLOURS;
        row.level = i;
        c[CELL['bid-size']] = b ? String(b[1]) : '';
        c[CELL['bid-exch']] = b ? exchangeName(b) : '';
        c[CELL['bid-price']] = s === 0 && bid && isNum(bid.price) ? fmtPrice(bid.price) : '';
        c[CELL['sep-col']] = SEPARATOR;
        c[CELL['ask-price']] = s === 0 && ask && isNum(ask.price) ? fmtPrice(ask.price) : '';
        c[CELL['ask-exch']] = a ? exchangeName(a) : '';
        c[CELL['ask-size']] = a ? String(a[1]) : '';
        fillViews(row, s, bid, ask, extras);
        const { texts, shown } = tableRow(i, s);
        for (let k = 0; k < c.length; k++) {
          if (shown[k] !== c[k]) {
            texts[k].data = c[k];
            shown[k] = c[k];
          }
        }
      }
    }
    levelsShown = count;
    drawCount = n;
    drawing.setRows(drawRows, drawCount);
  }

  // The order-flow cells of one row: volume at price and the bar under it, cumulative depth.
  function fillViews(row, sub, bid, ask, extras) {
    const c = row.cells;
    const level = row.level;
    if (extras && extras.vap) {
      const bv = views.vapCell(sub === 0 && bid ? bid.price : null, extras.vapScale);
      const av = views.vapCell(sub === 0 && ask ? ask.price : null, extras.vapScale);
      c[CELL['bid-vap']] = bv.text;
      c[CELL['ask-vap']] = av.text;
      row.bars[0] = barOf(bv);
      row.bars[1] = barOf(av);
    } else {
      c[CELL['bid-vap']] = '';
      c[CELL['ask-vap']] = '';
      row.bars[0] = '';
      row.bars[1] = '';
    }
    if (extras && extras.cum) {
      c[CELL['bid-cum']] = views.cumCell(bid ? extras.bidCum[level] : undefined, sub === 0);
      c[CELL['ask-cum']] = views.cumCell(ask ? extras.askCum[level] : undefined, sub === 0);
    } else {
      c[CELL['bid-cum']] = '';
      c[CELL['ask-cum']] = '';
    }
  }

  /// The views changed: `full` (a column switched, a new session) lays the columns out again;
  /// otherwise (trades arrived) the volume cells are brought up to date within VIEW_REFRESH_MS.
  function refresh(full) {
    if (full) {
      const shown = views ? views.columns() : { vap: false, cum: false };
      for (const table of tables) {
        table.classList.toggle('show-vap', shown.vap);
        table.classList.toggle('show-cum', shown.cum);
      }
      drawing.layout();
      render(shownBids, shownAsks);
      return;
    }
    if (refreshTimer !== null) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = null;
      render(shownBids, shownAsks);
    }, VIEW_REFRESH_MS);
  }

  // The average sweep price of the level under the pointer, as the canvas's tooltip; worked out
  // when the pointer reaches a row, not on every update.
  function hover(e) {
    const n = drawing.rowAt(e.offsetY);
    if (n === hoverRow && e.type !== 'mouseenter') return;
    hoverRow = n;
    let title = '';
    if (n >= 0 && views) {
      const level = drawRows[n].level;
      const extras = views.ladderExtras(shownBids, shownAsks);
      if (extras && extras.cum) {
        title = views.sweepTitle(
          shownBids[level] ? extras.bidCum[level] : undefined,
          shownAsks[level] ? extras.askCum[level] : undefined,
        );
      }
    }
    if (canvas.title !== title) canvas.title = title;
  }

  canvas.addEventListener('mousemove', hover);
  canvas.addEventListener('mouseenter', hover);
  canvas.addEventListener('mouseleave', () => {
    hoverRow = -1;
  });
  scroller.addEventListener('scroll', () => {
    hoverRow = -1;
  }, { passive: true });

  return { render, refresh, layout: drawing.layout, geometry: drawing.geometry };
}
