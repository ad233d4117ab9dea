'use strict';
// The toolbar at the window sizes people use: every control visible and uncovered, or one press of
// `toolbar-more` away; the menu by mouse and keyboard; the first start's plain ladder; and every
// character the page can show has a font that the package brings.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, calls, emit, reveal } = require('./harness');
const { WEB_ROOT } = require('./server');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

// The core row: always in the toolbar itself, never in the menu.
const CORE = ['symbol-input', 'connect-btn', 'status-dot', 'status-text', 'depth-slider', 'depth-value',
  'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn'];
// The rest: in the row when there is room, otherwise in the menu.
const EXTRA = ['record-btn', 'replay-clock', 'replay-speed', 'replay-pause', 'heatmap-checkbox', 'vap-checkbox',
  'cum-checkbox', 'alerts-btn'];

const SIZES = [[760, 450], [1400, 820]];

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Where a control is and whether a person can see and hit it: its box lies inside the window, and
// the point in its middle belongs to it (nothing drawn over it).
function placement(page, id) {
  return page.$eval('#' + id, (n) => {
    const r = n.getBoundingClientRect();
    const shown = r.width > 0 && r.height > 0 && getComputedStyle(n).visibility !== 'hidden';
    const inside = r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5;
    const hit = shown ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
    return {
      shown,
      inside,
      uncovered: hit !== null && (hit === n || n.contains(hit)),
      inMenu: n.closest('#toolbar-menu') !== null,
      box: [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)],
    };
  });
}

// A page in replay (the widest the toolbar gets: the replay bar is shown) at one window size.
async function replayingPage(width, height) {
  const page = await harness.open({ get_recording: { value: { recording: false, armed: false, speed: 1, paused: false } } });
  await page.setViewportSize({ width, height });
  await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'replay' });
  await emit(page, 'replay-clock', { time_ms: Date.UTC(2026, 0, 2, 14, 30, 5), items: 1, finished: false, error: null });
  await frame(page);
  return page;
}

describe('toolbar fits the window', () => {
  for (const [width, height] of SIZES) {
    test(`at ${width} x ${height} every control is in view and uncovered, or in the menu`, async () => {
      const page = await replayingPage(width, height);
      const status = await page.$eval('#status-text', (n) => ({ text: n.textContent, cut: n.scrollWidth > n.clientWidth }));
      assert.deepEqual(status, { text: 'Replay', cut: false }, 'the status text is shown whole');

      for (const id of CORE) {
        const p = await placement(page, id);
        assert.deepEqual([p.shown, p.inside, p.uncovered, p.inMenu], [true, true, true, false], `${id} ${JSON.stringify(p)}`);
      }
      const folded = [];
      for (const id of EXTRA) {
        let p = await placement(page, id);
        if (!p.shown) {
          assert.equal(p.inMenu, true, `${id} is hidden but not in the menu`);
          folded.push(id);
          await page.click('#toolbar-more');
          p = await placement(page, id);
          assert.deepEqual([p.shown, p.inside, p.uncovered], [true, true, true], `${id} in the menu ${JSON.stringify(p)}`);
          await page.keyboard.press('Escape');
          assert.equal(await page.isVisible('#toolbar-menu'), false);
        } else {
          assert.deepEqual([p.shown, p.inside, p.uncovered], [true, true, true], `${id} ${JSON.stringify(p)}`);
        }
      }
      const moreShown = await page.isVisible('#toolbar-more');
      assert.equal(moreShown, folded.length > 0, 'the menu button is there exactly when something is folded');
      if (width >= 1400) assert.deepEqual(folded, [], 'a wide window shows everything in the row');
      else assert.ok(folded.length > 0, 'a narrow window folds something');
      assert.deepEqual(page.pageErrors, []);
    });
  }

  test('controls move between the row and the menu as the window changes, and keep working', async () => {
    const page = await harness.open();
    const inMenu = () => page.$eval('#cum-checkbox', (n) => n.closest('#toolbar-menu') !== null);
    assert.equal(await inMenu(), true);

    await page.setViewportSize({ width: 1400, height: 820 });
    await frame(page);
    assert.equal(await inMenu(), false);
    assert.equal(await page.isVisible('#toolbar-more'), false);
    await page.check('#cum-checkbox');

    await page.setViewportSize({ width: 760, height: 450 });
    await frame(page);
    assert.equal(await inMenu(), true);
    assert.equal(await page.isChecked('#cum-checkbox'), true, 'the state moves with the control');
    await reveal(page, '#cum-checkbox');
    await page.uncheck('#cum-checkbox');
    assert.deepEqual((await calls(page, 'save_view_settings')).map((c) => c.args.cumulativeDepth), [true, false]);
    assert.equal(await page.isVisible('#toolbar-menu'), true, 'a toggle leaves the menu open');
  });
});

describe('toolbar menu', () => {
  test('keyboard: Enter opens, Tab walks into it, Space and Enter act, Escape closes and only that', async () => {
    const page = await harness.open();
    await page.focus('#toolbar-more');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#toolbar-menu'), true);
    assert.equal(await page.getAttribute('#toolbar-more', 'aria-expanded'), 'true');

    // Tab order follows the menu's items, in the row's order.
    const items = await page.$$eval('#toolbar-menu button, #toolbar-menu input, #toolbar-menu select', (ns) =>
      ns.filter((n) => n.getBoundingClientRect().width > 0).map((n) => n.id));
    assert.deepEqual(items.slice(0, 5), ['record-btn', 'view-select', 'heatmap-checkbox', 'vap-checkbox', 'cum-checkbox']);
    const focused = [];
    for (let i = 0; i < items.length; i++) {
      await page.keyboard.press('Tab');
      focused.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(focused, items);

    await page.focus('#record-btn');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'set_recording'));
    await page.focus('#vap-checkbox');
    await page.keyboard.press('Enter');
    assert.equal(await page.isChecked('#vap-checkbox'), true);
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#vap-checkbox'), false);
    assert.deepEqual((await calls(page, 'save_view_settings')).map((c) => c.args.volumeAtPrice), [true, false]);

    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#toolbar-menu'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'toolbar-more');
    assert.equal(await page.isVisible('#settings-overlay'), false, 'Escape on the menu does not open the settings');
    assert.equal((await calls(page, 'get_settings')).length, 0);
    // With the menu closed, Escape is the settings shortcut again.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#settings-overlay'), true);
  });

  test('a click outside closes it; the bell closes it and opens the alerts', async () => {
    const page = await harness.open();
    await page.click('#toolbar-more');
    assert.equal(await page.isVisible('#toolbar-menu'), true);
    await page.click('#book-container');
    assert.equal(await page.isVisible('#toolbar-menu'), false);
    await page.click('#toolbar-more');
    await page.click('#toolbar-more');
    assert.equal(await page.isVisible('#toolbar-menu'), false, 'the button closes it too');

    // A window just wide enough for the core row folds the bell as well.
    await page.setViewportSize({ width: 710, height: 450 });
    await frame(page);
    await reveal(page, '#alerts-btn');
    assert.equal(await page.$eval('#alerts-btn', (n) => n.closest('#toolbar-menu') !== null), true);
    assert.equal(await page.isVisible('#alerts-btn .menu-caption'), true, 'named in the menu');
    await page.click('#alerts-btn');
    assert.equal(await page.isVisible('#toolbar-menu'), false);
    assert.equal(await page.isVisible('#alerts-overlay'), true);
  });
});

describe('first start', () => {
  const shownHeaders = (page) =>
    page.$$eval('#book-fixed-table th', (ths) => ths.filter((th) => th.getBoundingClientRect().width > 0).map((th) => th.textContent));

  test('without saved views the ladder has the seven columns; the heatmap follows the width', async () => {
    for (const [width, height, heatmap] of [[760, 450, false], [1400, 820, true]]) {
      const page = await harness.open({ get_view_settings: { value: null } });
      await page.setViewportSize({ width, height });
      await page.evaluate(() => OrloViewsUi.ready);
      await frame(page);
      assert.deepEqual(await shownHeaders(page), ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size'], `${width}`);
      assert.equal(await page.isChecked('#vap-checkbox'), false);
      assert.equal(await page.isChecked('#cum-checkbox'), false);
      assert.equal(await page.isChecked('#heatmap-checkbox'), heatmap, `${width}`);
      assert.equal(await page.isVisible('#heatmap-panel'), heatmap, `${width}`);
    }
  });
});

describe('glyphs', () => {
  // Every character beyond ASCII that the page files can put on screen: written out, or as a
  // JavaScript escape or an HTML character reference.
  function pageCharacters() {
    const chars = new Set();
    for (const name of fs.readdirSync(WEB_ROOT)) {
      const text = fs.readFileSync(path.join(WEB_ROOT, name), 'utf8');
      for (const ch of text) if (ch.codePointAt(0) > 0x7e) chars.add(ch.codePointAt(0));
      for (const m of text.matchAll(/\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})|&#x([0-9a-fA-F]+);|&#([0-9]+);/g)) {
        const cp = m[4] !== undefined ? parseInt(m[4], 10) : parseInt(m[1] || m[2] || m[3], 16);
        if (cp > 0x7e) chars.add(cp);
      }
    }
    return [...chars].sort((a, b) => a - b);
  }

  // The font files of the font packages that the program's package depends on.
  function packagedFontFiles() {
    const cmake = fs.readFileSync(path.resolve(__dirname, '../../cmake/packaging.cmake'), 'utf8');
    const m = /set\(CPACK_DEBIAN_ORLO_PACKAGE_DEPENDS\s+"([^"]*)"\)/.exec(cmake);
    assert.ok(m, 'the orlo package names its dependencies');
    const fonts = m[1].split(',').map((d) => d.trim().split(/\s/)[0]).filter((d) => d.startsWith('fonts-'));
    assert.ok(fonts.length > 0, 'the orlo package depends on fonts');
    const files = new Set();
    for (const pkg of fonts) {
      for (const f of execFileSync('dpkg', ['-L', pkg], { encoding: 'utf8' }).split('\n')) {
        if (/\.(ttf|otf|ttc)$/.test(f)) files.add(fs.realpathSync(f));
      }
    }
    return files;
  }

  test('every character the page can show is in a font the package depends on', () => {
    const files = packagedFontFiles();
    const missing = [];
    for (const cp of pageCharacters()) {
      if (cp === 0xfe0f || cp === 0xfe0e) continue; // presentation selectors draw nothing
      const having = execFileSync('fc-list', [':charset=' + cp.toString(16), 'file'], { encoding: 'utf8' })
        .split('\n')
        .map((line) => line.replace(/:\s*$/, ''))
        .filter((f) => f !== '' && files.has(fs.realpathSync(f)));
      if (having.length === 0) missing.push('U+' + cp.toString(16).toUpperCase().padStart(4, '0'));
    }
    assert.deepEqual(missing, []);
  });
});
