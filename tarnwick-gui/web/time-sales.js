// The time-and-sales tape: the newest print on top, coloured by its direction against the print
// before it.
//
// Like the ladder, the tape has two renderings: the table `tas-body` (rows, cells, texts and
// classes, the canvas's fallback content, never rendered) and the canvas (tape.js) that shows it. A print
// inserts one table row at the top; once the table is full, the oldest row is taken off the bottom
// and reused as the new top row, so the rows in between are never touched.

import { fmtPrice, isNum, textOf } from './format.js';
import { createTapeCanvas } from './tape.js';

export const MAX_TAS_ROWS = 200;
const TAPE_CELLS = ['tas-time', 'tas-price', 'tas-size', 'tas-exch'];

/// `body`: the table body; `scroller`, `header`, `headerCells`, `canvas`, `spacer`: see tape.js;
/// `largeClass(trade)`: an extra row class for a print to single out ('' for none).
export function createTimeAndSales({ body, scroller, header, headerCells, canvas, spacer, largeClass }) {
  const drawing = createTapeCanvas({ scroller, header, headerCells, canvas, spacer, maxRows: MAX_TAS_ROWS });
  // The price of the previous print, for the direction of the next; null after a reset.
  let lastTradePrice = null;

  // The table's rows, newest first, each with its cells' text nodes and what it was last given, so
  // that a reused row is written without asking the document for its cells or classes.
  const rows = [];

  function newRow() {
    const tr = document.createElement('tr');
    const cells = [];
    const texts = [];
    for (const cls of TAPE_CELLS) {
      const td = document.createElement('td');
      td.className = cls;
      texts.push(td.appendChild(document.createTextNode('')));
      tr.appendChild(td);
      cells.push(td);
    }
    return { tr, cells, texts, cls: '', dir: '' };
  }

  /// Adds one print at the top.
  function add(t) {
    const price = Number(t.price);
    let dir = 'tas-flat';
    if (lastTradePrice !== null) {
      if (price > lastTradePrice) dir = 'tas-up';
      else if (price < lastTradePrice) dir = 'tas-down';
    }
    lastTradePrice = price;

    const large = largeClass(t);
    const texts = [textOf(t.time), isNum(price) ? fmtPrice(price) : '', textOf(t.size), textOf(t.exchange)];
    const row = rows.length >= MAX_TAS_ROWS ? rows.pop() : newRow();
    const cls = large ? dir + ' ' + large : dir;
    if (row.cls !== cls) {
      row.tr.className = cls;
      row.cls = cls;
    }
    for (let i = 0; i < texts.length; i++) row.texts[i].data = texts[i];
    if (row.dir !== dir) {
      row.cells[1].className = 'tas-price ' + dir;
      row.cells[2].className = 'tas-size ' + dir;
      row.dir = dir;
    }
    rows.unshift(row);
    body.prepend(row.tr);
    drawing.push({ dir, large: large !== '', cells: texts });
  }

  /// Empties the tape; the next print is flat.
  function clear() {
    lastTradePrice = null;
    rows.length = 0;
    body.replaceChildren();
    drawing.clear();
  }

  return { add, clear, layout: drawing.layout, geometry: drawing.geometry };
}
