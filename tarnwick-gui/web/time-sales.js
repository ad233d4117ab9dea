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

  function newRow() {
    const tr = document.createElement('tr');
    for (const cls of TAPE_CELLS) {
      const td = document.createElement('td');
      td.className = cls;
      td.appendChild(document.createTextNode(''));
      tr.appendChild(td);
    }
    return tr;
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
    const tr = body.childElementCount >= MAX_TAS_ROWS ? body.lastElementChild : newRow();
    tr.className = large ? dir + ' ' + large : dir;
    const cells = tr.cells;
    for (let i = 0; i < texts.length; i++) cells[i].firstChild.data = texts[i];
    cells[1].className = 'tas-price ' + dir;
    cells[2].className = 'tas-size ' + dir;
    body.prepend(tr);
    drawing.push({ dir, large: large !== '', cells: texts });
  }

  /// Empties the tape; the next print is flat.
  function clear() {
    lastTradePrice = null;
    body.replaceChildren();
    drawing.clear();
  }

  return { add, clear, layout: drawing.layout, geometry: drawing.geometry };
}
