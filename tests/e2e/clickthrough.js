'use strict';
// Click-through test of the real window: `orlo` in a private desktop session (own home, session
// bus, unlocked keyring, stand-in notification service) against the relay simulator, driven only
// the way a person drives it — clicks on the page's controls, keys on the focused element, text
// typed into fields — and checked by what a person would see change: texts, classes, what is
// shown, the window's title and state, files on disk, notifications on the bus. It never calls a
// backend command itself.
//
// Each step reports its checks; a step stops at its first failed check, and the steps that need
// it are skipped. The summary at the end lists every step.
// Usage (under Xvfb, screen at least 1400 x 820):
//   node --experimental-websocket clickthrough.js path/to/orlo path/to/orlo-relay-sim

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { freePort, waitFor, Inspector, sleep } = require('./inspector.js');
const { startRelay } = require('./launch.js');
const { PrivateSession } = require('./session.js');
const { readRecording } = require('./recording_file.js');

const [orloBinary, relayBinary] = process.argv.slice(2);
const API_KEY = 'click-through-key';
const VERSION_TITLE = 'Orlo v0.9.85 (f0d45912)';
const SMALL = { width: 760, height: 450 };
const LARGE = { width: 1400, height: 820 };

const started = Date.now();
const log = (msg) => console.log(`[${((Date.now() - started) / 1000).toFixed(1).padStart(5)}s] ${msg}`);

// ---- steps and checks ----

class CheckFailed extends Error {}

const steps = [];
let currentStep = null;

function fail(what, detail) {
  throw new CheckFailed(what + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
}

// A check the rest of the step relies on.
function expect(ok, what, detail) {
  if (!ok) fail(what, detail);
  log(`  ok   ${what}`);
}

// A check the rest of the step does not rely on: noted, and the step goes on.
function note(ok, what, detail) {
  if (ok) {
    log(`  ok   ${what}`);
  } else {
    currentStep.failures.push(what + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
    log(`  FAIL ${what}` + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
  }
}

// Waits until `fn` gives something truthy; fails the step with `what` and the last value seen.
async function until(what, fn, timeoutMs = 15000) {
  try {
    const value = await waitFor(what, fn, timeoutMs, 150);
    log(`  ok   ${what}`);
    return value;
  } catch (e) {
    return fail(what, e.message.replace(/^timed out waiting for .*? \(last: /, 'last seen: ').replace(/\)$/, ''));
  }
}

async function step(name, needs, fn) {
  const s = { name, failures: [], status: 'passed' };
  steps.push(s);
  const missing = needs.filter((n) => {
    const dep = steps.find((d) => d.name === n);
    return !dep || dep.status !== 'passed';
  });
  if (missing.length) {
    s.status = 'skipped';
    s.failures.push('needs ' + missing.join(', '));
    log(`SKIP ${name} (needs ${missing.join(', ')})`);
    return;
  }
  currentStep = s;
  log(`---- ${name}`);
  try {
    await fn();
  } catch (e) {
    s.failures.push(e instanceof CheckFailed ? e.message : 'error: ' + (e.stack || e));
    log(`  FAIL ${e instanceof CheckFailed ? e.message : e.stack || e}`);
  }
  if (s.failures.length) {
    s.status = 'failed';
    if (recover) await recover().catch(() => {});
  }
  currentStep = null;
}

// After a failed step: closes what the step may have left open, so the next step starts from the
// main window as a person would (Cancel or Close of an open dialog).
let recover = null;

// ---- the program ----

class Orlo {
  constructor(session, relayUrls) {
    this.session = session;
    this.relayUrls = relayUrls;
    this.output = '';
  }

  async start() {
    const port = await freePort();
    const env = { ...this.session.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`, ORLO_WEB_CONSOLE: '1' };
    if (this.relayUrls.cert) env.SSL_CERT_FILE = this.relayUrls.cert;
    this.child = spawn(orloBinary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => (this.output += d));
    this.child.stderr.on('data', (d) => (this.output += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.inspector = new Inspector();
    await this.inspector.connect(port);
    // The page is ready once its scripts ran and the alerts button, added by script, exists.
    await waitFor('the page', async () => this.ev(`document.readyState === 'complete' &&
      document.getElementById('alerts-btn') !== null && document.getElementById('version-badge').textContent !== ''`), 30000);
    this.window = await waitFor('the window', async () => {
      const ids = xdotool(['search', '--onlyvisible', '--pid', String(this.child.pid)]).split('\n').filter(Boolean);
      return ids[ids.length - 1];
    }, 15000);
  }

  // Evaluates a page expression; a page stuck in a modal alert fails the step instead of hanging.
  ev(expression, timeoutMs = 10000) {
    return Promise.race([
      this.inspector.evaluate(expression),
      sleep(timeoutMs).then(() => {
        throw new Error('the page did not answer (a modal dialog open?)');
      }),
    ]);
  }

  async stopped(timeoutMs) {
    const result = await Promise.race([this.exited, sleep(timeoutMs).then(() => null)]);
    if (this.inspector) this.inspector.close();
    return result;
  }

  kill() {
    if (this.inspector) this.inspector.close();
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }

  lastOutput(lines) {
    return this.output.split('\n').slice(-lines).join('\n');
  }
}

function xdotool(args) {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();
  } catch {
    return '';
  }
}

// ---- what a person does: page-side helpers ----

const js = (v) => JSON.stringify(v);

// Whether a control can be seen and hit with the mouse: laid out, inside the viewport and inside
// every clipping ancestor, and the topmost element at its centre (itself, a part of it, or its
// label). A check box drawn by its label is judged by the label.
const REACH = `function orloReach(node) {
  if (!node) return { exists: false };
  let target = node;
  const box = (n) => n.getBoundingClientRect();
  if (node.labels && node.labels.length && (box(node).width < 2 || box(node).height < 2)) target = node.labels[0];
  const style = getComputedStyle(target);
  const r = box(target);
  const shown = target.getClientRects().length > 0 && style.visibility !== 'hidden' && r.width >= 2 && r.height >= 2;
  const out = { exists: true, shown, rect: [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)] };
  if (!shown) return out;
  out.inViewport = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
  out.clippedBy = null;
  for (let a = target.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const ar = a.getBoundingClientRect();
    if (r.left < ar.left - 0.5 || r.right > ar.right + 0.5 || r.top < ar.top - 0.5 || r.bottom > ar.bottom + 0.5) {
      out.clippedBy = a.id || a.className || a.tagName;
      // A person can scroll this ancestor to the control (the page itself never scrolls).
      out.scrollable = a !== document.body && /auto|scroll/.test(s.overflowX + ' ' + s.overflowY);
      break;
    }
  }
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  out.hit = hit ? (hit.id || hit.tagName + (hit.className ? '.' + hit.className : '')) : null;
  out.onTop = !!hit && (hit === node || node.contains(hit) || hit === target || target.contains(hit) ||
    (node.labels && [...node.labels].includes(hit)));
  out.reachable = out.inViewport && !out.clippedBy && out.onTop;
  return out;
}`;

async function reach(orlo, id) {
  return orlo.ev(`(${REACH})(document.getElementById(${js(id)}))`);
}

// Opens the toolbar's overflow menu when `id` is not reachable as the toolbar stands, or scrolls
// the part of a dialog that scrolls to it.
async function reveal(orlo, id) {
  let r = await reach(orlo, id);
  if (r.exists && r.reachable) return r;
  if (r.scrollable) {
    await orlo.ev(`document.getElementById(${js(id)}).scrollIntoView({ block: 'nearest', inline: 'nearest' }); 0`);
    r = await reach(orlo, id);
    if (r.reachable) return r;
  }
  const more = await reach(orlo, 'toolbar-more');
  if (more.exists && more.reachable && !r.reachable) {
    await orlo.ev(`document.getElementById('toolbar-more').click(); 0`);
    r = await waitFor(`${id} in the toolbar menu`, async () => {
      const now = await reach(orlo, id);
      return now.reachable ? now : null;
    }, 3000).catch(() => reach(orlo, id));
  }
  return r;
}

// Closes the toolbar's overflow menu if it stayed open.
async function closeMenu(orlo) {
  const open = await orlo.ev(`(() => { const m = document.getElementById('toolbar-more');
    return !!m && m.getAttribute('aria-expanded') === 'true'; })()`);
  if (open) await orlo.ev(`document.getElementById('toolbar-more').click(); 0`);
}

// Clicks a control the way a person can: only when it can be seen and hit.
async function press(orlo, id) {
  const r = await reveal(orlo, id);
  if (!r.exists) fail(`#${id} exists`);
  if (!r.reachable) fail(`#${id} can be clicked`, r);
  await orlo.ev(`document.getElementById(${js(id)}).click(); 0`);
  await closeMenu(orlo);
}

// A button that the mouse cannot reach is still pressed from the keyboard (Tab to it, Enter); the
// step notes that it did not fit.
async function pressOrTab(orlo, id, where) {
  const r = await reveal(orlo, id);
  note(r.reachable, `${where}: #${id} inside the window`, r);
  if (r.reachable) return press(orlo, id);
  await orlo.ev(`document.getElementById(${js(id)}).focus(); 0`);
  return realKey(orlo, 'Return');
}

// Types into a field: focus, the new text, then the events typing and leaving the field send.
async function type(orlo, id, text) {
  const r = await reveal(orlo, id);
  if (!r.reachable) fail(`#${id} can be typed into`, r);
  await orlo.ev(`(() => { const f = document.getElementById(${js(id)}); f.focus(); f.value = ${js(text)};
    f.dispatchEvent(new Event('input', { bubbles: true })); f.dispatchEvent(new Event('change', { bubbles: true })); })(); 0`);
}

// Picks an entry of a selection list, as choosing it from the open list does.
async function choose(orlo, id, value) {
  const r = await reveal(orlo, id);
  if (!r.reachable) fail(`#${id} can be opened`, r);
  const ok = await orlo.ev(`(() => { const s = document.getElementById(${js(id)});
    if (![...s.options].some(o => o.value === ${js(value)})) return false;
    s.focus(); s.value = ${js(value)}; s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
  if (!ok) fail(`#${id} offers ${value}`);
}

// Drags a range input to `value`.
async function drag(orlo, id, value) {
  const r = await reveal(orlo, id);
  if (!r.reachable) fail(`#${id} can be dragged`, r);
  await orlo.ev(`(() => { const s = document.getElementById(${js(id)}); s.focus(); s.value = ${js(String(value))};
    s.dispatchEvent(new Event('input', { bubbles: true })); s.dispatchEvent(new Event('change', { bubbles: true })); })(); 0`);
}

// A key pressed while the page has the focus, delivered to the focused element.
async function key(orlo, keyName, mods = {}) {
  await orlo.ev(`(() => { const t = document.activeElement || document.body;
    const init = { key: ${js(keyName)}, bubbles: true, cancelable: true, ctrlKey: ${!!mods.ctrl} };
    t.dispatchEvent(new KeyboardEvent('keydown', init)); t.dispatchEvent(new KeyboardEvent('keyup', init)); })(); 0`);
}

// A key pressed on the real keyboard (through the X server) while the window has the focus.
async function realKey(orlo, keys) {
  xdotool(['windowfocus', '--sync', orlo.window]);
  xdotool(['key', '--clearmodifiers', keys]);
}

// Moves the focus off any field, as a click on the ladder does.
async function focusNothing(orlo) {
  await orlo.ev(`(() => { if (document.activeElement) document.activeElement.blur(); })(); 0`);
}

const text = (orlo, id) => orlo.ev(`(document.getElementById(${js(id)}) || {}).textContent`);
const className = (orlo, id) => orlo.ev(`(document.getElementById(${js(id)}) || {}).className`);
const checked = (orlo, id) => orlo.ev(`document.getElementById(${js(id)}).checked`);
const valueOf = (orlo, id) => orlo.ev(`document.getElementById(${js(id)}).value`);
const shown = (orlo, id) => orlo.ev(`(() => { const n = document.getElementById(${js(id)});
  return !!n && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden'; })()`);
const updates = async (orlo) => Number(String(await text(orlo, 'update-count')).replace(/\D/g, ''));
const windowTitle = (orlo) => xdotool(['getwindowname', orlo.window]);

// Price levels on the ladder: rows that carry a price on either side.
const ladderLevels = (orlo) => orlo.ev(`[...document.querySelectorAll('#book-body tr')].filter(tr => {
  const b = tr.querySelector('td.bid-price'), a = tr.querySelector('td.ask-price');
  return (b && b.textContent !== '') || (a && a.textContent !== ''); }).length`);

// What the screen shows of the market: the ladder's own seven columns, the tape with each row's
// direction, top of book, footer and volume.
const marketView = (orlo) => orlo.ev(`(() => {
  const cells = ['bid-size', 'bid-exch', 'bid-price', 'ask-price', 'ask-exch', 'ask-size'];
  const t = (id) => document.getElementById(id).textContent;
  return {
    ladder: [...document.querySelectorAll('#book-body tr')].map(tr =>
      cells.map(c => { const td = tr.querySelector('td.' + c); return td ? td.textContent : '?'; }).join(' ')),
    tape: [...document.querySelectorAll('#tas-body tr')].map(tr =>
      [...tr.cells].map(td => td.textContent).join(' ') + ' ' +
      (['tas-up', 'tas-down', 'tas-flat'].find(c => tr.classList.contains(c)) || '')),
    tob: [t('tob-bid'), t('tob-spread'), t('tob-ask')].join(' '),
    vol: t('stat-vol'), vwap: t('stat-vwap'), updates: t('update-count'), spread: t('spread-display'),
  };
})()`);

// Waits until the page stops changing: the same update count and tape for `quietMs`.
async function settled(orlo, quietMs, timeoutMs = 20000) {
  let last = null;
  let since = Date.now();
  for (const end = Date.now() + timeoutMs; Date.now() < end;) {
    const now = JSON.stringify([await text(orlo, 'update-count'), await orlo.ev(`document.getElementById('tas-body').rows.length`),
      await text(orlo, 'tas-body')]);
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      log(`  ok   the screen is still`);
      return;
    }
    await sleep(100);
  }
  fail('the screen comes to rest', last);
}

async function resize(orlo, size) {
  xdotool(['windowsize', orlo.window, String(size.width), String(size.height)]);
  await until(`window at ${size.width} x ${size.height}`, async () => {
    const inner = await orlo.ev(`[innerWidth, innerHeight]`);
    return inner[0] === size.width && inner[1] === size.height ? inner : null;
  }, 10000);
}

// Every control of the toolbar: the ones it is known to hold and whatever else it holds now.
async function toolbarControls(orlo) {
  const known = ['symbol-input', 'connect-btn', 'record-btn', 'depth-slider', 'stats-checkbox', 'aot-checkbox',
    'luld-checkbox', 'heatmap-checkbox', 'vap-checkbox', 'cum-checkbox', 'alerts-btn', 'settings-btn'];
  const found = await orlo.ev(`[...document.querySelectorAll('#toolbar input, #toolbar button, #toolbar select')]
    .filter(n => n.id && !n.closest('#replay-bar')).map(n => n.id)`);
  return [...new Set([...known, ...found])];
}

// ---- the steps ----

async function main() {
  const session = new PrivateSession('orlo-clickthrough-');
  let relay;
  let orlo;
  let wmKeeper;
  const shared = {};
  try {
    await session.start();
    const relayEnv = { ...session.env, ORLO_RELAY_SIM_API_KEY: API_KEY };
    const relayStart = startRelay(relayBinary, ['--seed', '11', '--rate', '400', '--levels', '40'], relayEnv, 'inherit');
    relay = relayStart.relay;
    const urls = await relayStart.ready;
    log(`relay at ${urls.ws} ${urls.quic || '(no QUIC)'}; home ${session.root}`);
    wmKeeper = spawn('/usr/bin/python3', [path.join(__dirname, '..', 'peers', 'wm_state_keeper.py')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    await new Promise((resolve) => readline.createInterface({ input: wmKeeper.stdout }).once('line', resolve));

    orlo = new Orlo(session, urls);
    recover = async () => {
      for (const [overlay, button] of [['settings-overlay', 'settings-cancel'], ['alerts-overlay', 'alerts-close']]) {
        if (!(await className(orlo, overlay)).includes('hidden')) await orlo.ev(`document.getElementById(${js(button)}).click(); 0`);
      }
      await closeMenu(orlo);
    };

    await step('first start', [], async () => {
      await orlo.start();
      expect((await text(orlo, 'status-text')) === 'Disconnected', 'status reads Disconnected');
      expect(windowTitle(orlo) === 'Orlo', 'window title is Orlo', windowTitle(orlo));
      expect((await orlo.ev(`document.activeElement && document.activeElement.id`)) === 'symbol-input',
        'the symbol field has the focus');
    });
    if (steps[0].status !== 'passed') return;

    await step('toolbar fits the window', ['first start'], async () => {
      for (const size of [SMALL, LARGE]) {
        await resize(orlo, size);
        // The menu button itself is there only while some control needs it; revealing a control
        // through it checks that it can be reached.
        const controls = (await toolbarControls(orlo)).filter((id) => id !== 'toolbar-more');
        for (const id of controls) {
          const r = await reveal(orlo, id);
          note(r.exists && r.reachable, `${size.width} x ${size.height}: #${id} visible and not covered`, r);
          await closeMenu(orlo);
        }
        const status = await orlo.ev(`(() => { const s = document.getElementById('status-text');
          return { width: Math.round(s.getBoundingClientRect().width), cut: s.scrollWidth > s.clientWidth + 1 }; })()`);
        note(status.width > 0 && !status.cut, `${size.width} x ${size.height}: status text shown in full`, status);
      }
      await resize(orlo, SMALL);
    });

    await step('settings: the relay and its key', ['first start'], async () => {
      await realKey(orlo, 'ctrl+comma');
      await until('Ctrl+, opens the settings dialog', async () => !(await className(orlo, 'settings-overlay')).includes('hidden'));
      await type(orlo, 'settings-remote', `  ${urls.ws}  `);
      await type(orlo, 'settings-apikey', API_KEY);
      expect((await orlo.ev(`document.getElementById('settings-apikey').type`)) === 'password', 'key typed masked');
      await press(orlo, 'apikey-toggle');
      expect((await orlo.ev(`document.getElementById('settings-apikey').type`)) === 'text', 'eye button shows the key');
      await press(orlo, 'apikey-toggle');
      await choose(orlo, 'settings-protocol', 'ws');
      await press(orlo, 'settings-save');
      await until('settings dialog closed', async () => (await className(orlo, 'settings-overlay')).includes('hidden'));
      const saved = session.readConfig('settings.json');
      expect(saved.remote === urls.ws && saved.protocol === 'ws', 'settings file holds the relay (trimmed)', saved);
      expect(!JSON.stringify(saved).includes(API_KEY), 'settings file does not hold the key');
      expect(session.storedApiKey() === API_KEY, 'key stored in the keyring');
    });

    await step('connect and disconnect', ['settings: the relay and its key'], async () => {
      await type(orlo, 'symbol-input', '  abat ');
      await realKey(orlo, 'Return');
      expect((await valueOf(orlo, 'symbol-input')) === 'ABAT', 'Enter trims and upper-cases the symbol');
      await until('connected over WebSocket', async () => (await text(orlo, 'status-text')) === 'WebSocket');
      expect((await className(orlo, 'status-dot')).includes('connected'), 'status dot connected');
      expect((await text(orlo, 'connect-btn')) === 'Disconnect', 'button reads Disconnect');
      await until('window title names the symbol', async () => windowTitle(orlo) === `ABAT \u2014 ${VERSION_TITLE}`);
      await until('ladder shows levels', async () => (await ladderLevels(orlo)) > 0);
      const first = await updates(orlo);
      await until('update counter rises', async () => (await updates(orlo)) > first);
      await until('tape shows trades', async () => (await orlo.ev(`document.getElementById('tas-body').rows.length`)) > 0);
      await until('company line shown', async () => (await text(orlo, 'company-info')) !== '');

      await press(orlo, 'connect-btn');
      await until('Disconnect button disconnects', async () => (await text(orlo, 'status-text')) === 'Disconnected');
      expect((await text(orlo, 'connect-btn')) === 'Connect', 'button reads Connect');
      expect((await className(orlo, 'status-dot')) === 'disconnected', 'status dot disconnected');
      await until('window title after disconnect', async () => windowTitle(orlo) === VERSION_TITLE);
      expect((await ladderLevels(orlo)) > 0, 'ladder stays on screen after a disconnect');

      await press(orlo, 'connect-btn');
      await until('Connect button connects', async () => (await text(orlo, 'status-text')) === 'WebSocket');
      await type(orlo, 'symbol-input', 'zyx');
      await key(orlo, 'Enter');
      await until('Enter while connected switches the symbol', async () => windowTitle(orlo) === `ZYX \u2014 ${VERSION_TITLE}`);
      await type(orlo, 'symbol-input', 'ABAT');
      await key(orlo, 'Enter');
      await until('and back', async () => windowTitle(orlo) === `ABAT \u2014 ${VERSION_TITLE}`);
      await until('connected again', async () => (await text(orlo, 'status-text')) === 'WebSocket');
    });

    await step('depth slider and keys', ['connect and disconnect'], async () => {
      await drag(orlo, 'depth-slider', 12);
      expect((await text(orlo, 'depth-value')) === '12', 'slider shows 12');
      await until('ladder at 12 levels', async () => (await ladderLevels(orlo)) === 12);
      await focusNothing(orlo);
      await realKey(orlo, 'plus');
      for (let i = 0; i < 2; i++) await key(orlo, '+');
      expect((await text(orlo, 'depth-value')) === '15', '"+" three times: 15', await text(orlo, 'depth-value'));
      await key(orlo, '-');
      expect((await text(orlo, 'depth-value')) === '14', '"-": 14');
      await key(orlo, '=');
      expect((await text(orlo, 'depth-value')) === '15', '"=": 15');
      expect((await valueOf(orlo, 'depth-slider')) === '15', 'slider follows the keys');
      await until('ladder at 15 levels', async () => (await ladderLevels(orlo)) === 15);
      await until('depth 15 saved', async () => session.readConfig('settings.json').depth === 15, 5000);

      await orlo.ev(`document.getElementById('symbol-input').focus(); 0`);
      await key(orlo, '+');
      expect((await text(orlo, 'depth-value')) === '15', 'in the symbol field "+" is only a character');
      await focusNothing(orlo);
      await drag(orlo, 'depth-slider', 50);
      await focusNothing(orlo);
      await key(orlo, '+');
      expect((await text(orlo, 'depth-value')) === '50', 'no step above 50');
      await drag(orlo, 'depth-slider', 10);
      await focusNothing(orlo);
      await key(orlo, '-');
      expect((await text(orlo, 'depth-value')) === '10', 'no step below 10');
      await drag(orlo, 'depth-slider', 20);
      await until('ladder at 20 levels', async () => (await ladderLevels(orlo)) === 20);
      await until('depth 20 saved', async () => session.readConfig('settings.json').depth === 20, 5000);
    });

    await step('price ladder: view switch, grouping keys and re-centre', ['connect and disconnect'], async () => {
      // The rows in view: prices, and where the inside market is among them.
      const ladder = () => orlo.ev(`(() => {
        const rows = [...document.querySelectorAll('#price-ladder-body tr')];
        return { prices: rows.map((r) => Number(r.cells[0].textContent)),
          bid: rows.findIndex((r) => r.classList.contains('best-bid')),
          ask: rows.findIndex((r) => r.classList.contains('best-ask')) }; })()`);
      const inBand = (l) => {
        const margin = Math.floor(l.prices.length / 4);
        return [l.bid, l.ask].filter((i) => i >= 0).every((i) => i >= margin && i < l.prices.length - margin);
      };
      const stepOf = (l) => Math.round((l.prices[0] - l.prices[1]) * 100);
      const views = () => {
        try {
          return session.readConfig('views.json');
        } catch {
          return {};
        }
      };

      expect((await valueOf(orlo, 'view-select')) === 'montage', 'the montage is the first view');
      await focusNothing(orlo);
      await realKey(orlo, 'v');
      await until('V shows the price ladder', async () => (await shown(orlo, 'price-ladder')) && !(await shown(orlo, 'book-container')));
      await until('price rows drawn', async () => (await ladder()).prices.length > 10);
      await until('the view is saved', async () => views().view === 'price_ladder', 5000);
      let l = await ladder();
      expect(stepOf(l) === 1, 'one cent per row', l.prices.slice(0, 3));

      await realKey(orlo, 'bracketright');
      await realKey(orlo, 'bracketright');
      await until('"]" twice: five ticks per row', async () => (await valueOf(orlo, 'price-grouping')) === '5');
      await until('rows five cents apart', async () => stepOf(await ladder()) === 5);
      await until('grouping saved for the symbol', async () => (views().price_grouping || {}).ABAT === 5, 5000);
      await realKey(orlo, 'bracketleft');
      await until('"[": two ticks per row', async () => stepOf(await ladder()) === 2);
      await choose(orlo, 'price-grouping', '1');
      await until('the control: one tick per row', async () => stepOf(await ladder()) === 1);
      await focusNothing(orlo);

      // The wheel takes the column away from the market and holds it there; Space and the button
      // bring it back.
      for (const recentre of ['space', 'button']) {
        await orlo.ev(`(() => { const c = document.getElementById('price-ladder-canvas');
          c.dispatchEvent(new WheelEvent('wheel', { deltaY: -40 * 17, deltaMode: 0, bubbles: true, cancelable: true })); })(); 0`);
        const held = (await ladder()).prices[0];
        await until('the wheel moved the column off the market', async () => {
          const now = await ladder();
          return now.bid < 0 && now.ask < 0;
        });
        await sleep(500);
        expect((await ladder()).prices[0] === held, 'the column holds still while the market moves', held);
        if (recentre === 'space') {
          await focusNothing(orlo);
          await realKey(orlo, 'space');
        } else {
          await press(orlo, 'price-recentre');
        }
        await until(`${recentre} centres the inside market`, async () => {
          const now = await ladder();
          return (now.bid >= 0 || now.ask >= 0) && inBand(now);
        });
      }

      await choose(orlo, 'view-select', 'montage');
      await until('the menu brings the montage back', async () => (await shown(orlo, 'book-container')) && !(await shown(orlo, 'price-ladder')));
      await until('montage rows', async () => (await ladderLevels(orlo)) > 0);
      await until('the montage is saved', async () => views().view === 'montage', 5000);
    });

    await step('Stats, AOT and LULD', ['connect and disconnect'], async () => {
      expect(await checked(orlo, 'stats-checkbox'), 'Stats starts checked');
      await press(orlo, 'stats-checkbox');
      expect(!(await shown(orlo, 'stats-bar')) && !(await shown(orlo, 'volume-bar')), 'Stats off hides both bars');
      await press(orlo, 'stats-checkbox');
      expect((await shown(orlo, 'stats-bar')) && (await shown(orlo, 'volume-bar')), 'Stats on shows them');

      const above = () => /_NET_WM_STATE_ABOVE/.test(execFileSync('xprop', ['-id', orlo.window, '_NET_WM_STATE'],
        { encoding: 'utf8' }));
      expect(!above(), 'window not kept above at first');
      await press(orlo, 'aot-checkbox');
      await until('AOT keeps the window above (_NET_WM_STATE_ABOVE)', async () => above(), 5000);
      await press(orlo, 'aot-checkbox');
      await until('AOT off lets it go', async () => !above(), 5000);

      await press(orlo, 'luld-checkbox');
      await until('LULD dot connected', async () => (await className(orlo, 'luld-dot')) === 'luld-dot connected');
      await until('LULD band shown', async () => (await shown(orlo, 'luld-bar')) &&
        /^\d/.test(await text(orlo, 'luld-up')) && /^\d/.test(await text(orlo, 'luld-down')));
      await until('still connected after the LULD reconnect', async () => (await text(orlo, 'status-text')) === 'WebSocket');
      await press(orlo, 'luld-checkbox');
      await until('LULD off hides the band', async () => !(await shown(orlo, 'luld-bar')) &&
        (await text(orlo, 'luld-up')) === '--' && (await className(orlo, 'luld-dot')) === 'luld-dot disconnected');
    });

    await step('alert rule notifies, then muted', ['connect and disconnect'], async () => {
      await press(orlo, 'alerts-btn');
      await until('alerts dialog open', async () => !(await className(orlo, 'alerts-overlay')).includes('hidden'));
      await choose(orlo, 'alert-kind', 'large-print');
      await type(orlo, 'alert-minSize', '1');
      await type(orlo, 'alert-cooldown', '1');
      await press(orlo, 'alert-submit');
      await until('rule listed', async () => (await orlo.ev(`[...document.querySelectorAll('#alert-rules-body .alert-rule-text')]
        .map(n => n.textContent).join('|')`)) === 'Print \u2265 1');
      await press(orlo, 'alerts-close');
      expect((await className(orlo, 'alerts-overlay')).includes('hidden'), 'alerts dialog closed');
      const notified = await until('a live print reaches the notification service',
        async () => session.notifications().find((n) => n.summary.startsWith('ABAT')), 15000);
      log(`       notification: ${notified.summary} / ${notified.body}`);
      await until('alerts button counts unseen alerts', async () => /^\d+\+?$/.test(await text(orlo, 'alerts-badge')) &&
        !(await className(orlo, 'alerts-badge')).includes('hidden'));

      await press(orlo, 'alerts-btn');
      await choose(orlo, 'alerts-mute-minutes', '5');
      await press(orlo, 'alerts-mute');
      await until('muted for 5 min', async () => (await text(orlo, 'alerts-mute-status')) === 'Muted for 5 min');
      await press(orlo, 'alerts-close');
      await sleep(1500); // a notification already on its way when Mute was pressed
      const count = session.notifications().length;
      const logged = await orlo.ev(`document.querySelectorAll('#alert-log-body tr.alert-muted').length`);
      await until('muted alerts still logged', async () =>
        (await orlo.ev(`document.querySelectorAll('#alert-log-body tr.alert-muted').length`)) > logged + 1, 15000);
      expect(session.notifications().length === count, 'no notification while muted',
        session.notifications().slice(count));
    });

    await step('recording', ['connect and disconnect'], async () => {
      await press(orlo, 'connect-btn');
      await until('disconnected', async () => (await text(orlo, 'status-text')) === 'Disconnected');
      await press(orlo, 'record-btn');
      // Armed, or the status text tells why not.
      await until('Rec pressed', async () => (await className(orlo, 'record-btn')).split(' ').includes('armed') ||
        (await text(orlo, 'status-text')).startsWith('Error'));
      expect(!(await text(orlo, 'status-text')).startsWith('Error'), 'Rec armed without an error', await text(orlo, 'status-text'));
      await press(orlo, 'connect-btn');
      await until('connected', async () => (await text(orlo, 'status-text')) === 'WebSocket');
      await until('Rec shows it is recording', async () => (await className(orlo, 'record-btn')).split(' ').includes('recording'));
      const title = await orlo.ev(`document.getElementById('record-btn').title`);
      const file = (/^Recording to (.*) \(click to stop\)$/.exec(title) || [])[1];
      expect(file && path.dirname(file) === session.recordingsDir && path.basename(file).startsWith('ABAT-'),
        'recording into the private data folder', title);
      const first = await updates(orlo);
      // Long enough for the replay to be paused and resumed half-way.
      await until('live data while recording', async () => (await updates(orlo)) > first + 2000, 30000);

      // The market goes quiet, so that the screen shows everything the recording holds.
      relay.kill('SIGSTOP');
      try {
        await settled(orlo, 1500);
        shared.live = await marketView(orlo);
        await press(orlo, 'record-btn');
        await until('Rec off', async () => {
          const c = (await className(orlo, 'record-btn')).split(' ');
          return !c.includes('recording') && !c.includes('armed');
        });
        await until('told the recording is saved',
          async () => (await orlo.ev(`document.getElementById('status-text').title`)) === 'Recording saved');
      } finally {
        relay.kill('SIGCONT');
      }
      expect(shared.live.ladder.length > 0 && shared.live.tape.length > 0 && /\d/.test(shared.live.vol),
        'live screen has ladder, tape and volume', { rows: shared.live.ladder.length, tape: shared.live.tape.length, vol: shared.live.vol });
      await press(orlo, 'connect-btn');
      await until('disconnected', async () => (await text(orlo, 'status-text')) === 'Disconnected');

      const files = fs.readdirSync(session.recordingsDir).filter((f) => f.endsWith('.orlorec'));
      expect(files.length === 1 && path.join(session.recordingsDir, files[0]) === file, 'one recording on disk', files);
      const rec = readRecording(file);
      expect(rec.complete, 'recording complete (end record counts every record)', rec.problem);
      expect(rec.header.symbol === 'ABAT' && rec.header.transport === 'ws', 'header names ABAT over ws', rec.header);
      expect(rec.counts.depth > 300 && rec.counts.trade > 0 && rec.counts.volume > 0, 'holds depth, trades and volume',
        rec.counts);
      log(`       ${path.basename(file)}: ${rec.records} records ${JSON.stringify(rec.counts)}`);
      shared.recording = file;
    });

    await step('settings saved for each protocol', ['first start'], async () => {
      const protocols = await orlo.ev(`[...document.getElementById('settings-protocol').options].map(o => o.value)`);
      log(`       protocols offered: ${protocols.join(', ')}`);
      // Each protocol's own fields, what is typed into them, and the file each is kept in.
      const own = {
        'quic-tunnel': { 'settings-tunnel-quic-url': 'quic://127.0.0.1:4999', 'settings-tunnel-host': 'ibkr-gw:4002' },
        direct: { 'settings-direct-host': '127.0.0.2', 'settings-direct-port': '4002', 'settings-direct-client-id': '77' },
        replay: { 'settings-replay-file': shared.recording || '' },
      };
      const ownBlock = { 'quic-tunnel': 'tunnel-fields', direct: 'direct-fields', replay: 'replay-fields' };
      const order = [...protocols.filter((p) => p !== 'ws' && p !== 'replay'), 'replay', 'ws'].filter((p) =>
        protocols.includes(p));
      for (const protocol of order) {
        const quicUrl = `quic://127.0.0.1:${4400 + order.indexOf(protocol)}`;
        await press(orlo, 'settings-btn');
        await until(`${protocol}: dialog open`, async () => !(await className(orlo, 'settings-overlay')).includes('hidden'));
        await choose(orlo, 'settings-protocol', protocol);
        for (const [block, id] of Object.entries(ownBlock)) {
          expect((await shown(orlo, id)) === (block === protocol), `${protocol}: ${id} ${block === protocol ? 'shown' : 'hidden'}`);
        }
        await type(orlo, 'settings-quic-url', quicUrl);
        for (const [id, value] of Object.entries(own[protocol] || {})) await type(orlo, id, value);
        await pressOrTab(orlo, 'settings-save', `${protocol} in a window of ${await orlo.ev('innerWidth + " x " + innerHeight')}`);
        await until(`${protocol}: saved and closed`, async () => (await className(orlo, 'settings-overlay')).includes('hidden'));
        const saved = session.readConfig('settings.json');
        expect(saved.protocol === protocol && saved.quic_url === quicUrl && saved.remote === urls.ws,
          `${protocol}: settings file`, saved);
        if (protocol === 'quic-tunnel') {
          expect(saved.tunnel_ibkr_host === 'ibkr-gw:4002' && saved.tunnel_quic_url === 'quic://127.0.0.1:4999',
            `${protocol}: tunnel fields in the file`, saved);
        }

        await press(orlo, 'settings-btn');
        await until(`${protocol}: reopened`, async () => (await valueOf(orlo, 'settings-protocol')) === protocol);
        expect((await valueOf(orlo, 'settings-quic-url')) === quicUrl, `${protocol}: shows its QUIC URL`);
        expect((await valueOf(orlo, 'settings-remote')) === urls.ws, `${protocol}: shows the relay URL`);
        expect((await valueOf(orlo, 'settings-apikey')) === API_KEY, `${protocol}: shows the key (masked)`);
        for (const [id, value] of Object.entries(own[protocol] || {})) {
          await until(`${protocol}: shows ${id}`, async () => (await valueOf(orlo, id)) === value, 3000);
        }
        // Closed without saving, by Cancel and the last time by Escape.
        if (protocol === order[order.length - 1]) await realKey(orlo, 'Escape');
        else await pressOrTab(orlo, 'settings-cancel', protocol);
        await until(`${protocol}: closed unsaved`, async () => (await className(orlo, 'settings-overlay')).includes('hidden'), 3000);
      }
    });

    await step('replay of the recording', ['recording'], async () => {
      await focusNothing(orlo);
      await realKey(orlo, 'Escape');
      await until('Escape opens the settings dialog', async () => !(await className(orlo, 'settings-overlay')).includes('hidden'));
      await until('the recording is offered', async () => orlo.ev(`[...document.querySelectorAll('#replay-recordings option')]
        .some(o => o.value === ${js(shared.recording)})`), 3000);
      await choose(orlo, 'settings-protocol', 'replay');
      await type(orlo, 'settings-replay-file', shared.recording);
      await press(orlo, 'settings-save');
      await until('saved', async () => (await className(orlo, 'settings-overlay')).includes('hidden'));

      await press(orlo, 'connect-btn');
      await until('replaying', async () => (await text(orlo, 'status-text')) === 'Replay');
      // The replay bar may sit in the toolbar's menu when the window is narrow.
      await until('replay bar shown', async () => !(await className(orlo, 'replay-bar')).split(' ').includes('hidden') &&
        (await reveal(orlo, 'replay-pause')).reachable);
      await closeMenu(orlo);
      await until('replay clock shows the recording time', async () => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(await text(orlo, 'replay-clock')));
      await until('ladder from the recording', async () => (await updates(orlo)) > 0);

      await press(orlo, 'replay-pause');
      expect((await text(orlo, 'replay-pause')) === 'Resume', 'Pause becomes Resume');
      await sleep(500); // what the pumps held when Pause was pressed
      const heldAt = await updates(orlo);
      const clockAt = await text(orlo, 'replay-clock');
      await sleep(2000);
      expect((await updates(orlo)) === heldAt && (await text(orlo, 'replay-clock')) === clockAt, 'paused: nothing moves',
        { before: heldAt, after: await updates(orlo) });
      await press(orlo, 'replay-pause');
      expect((await text(orlo, 'replay-pause')) === 'Pause', 'Resume becomes Pause');
      await until('resumed: the ladder moves again', async () => (await updates(orlo)) > heldAt, 10000);

      await choose(orlo, 'view-select', 'price_ladder');
      await until('the replay in the price ladder', async () => orlo.ev(`(() => {
        const rows = [...document.querySelectorAll('#price-ladder-body tr')];
        return rows.length > 10 && rows.some((r) => r.classList.contains('best-bid') || r.classList.contains('best-ask')); })()`));
      await choose(orlo, 'view-select', 'montage');
      await until('and back in the montage', async () => (await shown(orlo, 'book-container')));

      await choose(orlo, 'replay-speed', '10');
      await until('replay finished', async () =>
        (await orlo.ev(`document.getElementById('replay-clock').title`)) === 'Replay finished', 60000);
      expect(!(await className(orlo, 'replay-clock')).includes('replay-error'), 'no replay error');
      await settled(orlo, 1000);
      const replayed = await marketView(orlo);
      const live = shared.live;
      note(replayed.updates === live.updates, 'same update count as the live run', [live.updates, replayed.updates]);
      note(js(replayed.ladder) === js(live.ladder), 'same ladder as the live run',
        { live: live.ladder.slice(0, 3), replay: replayed.ladder.slice(0, 3), rows: [live.ladder.length, replayed.ladder.length] });
      note(js(replayed.tape) === js(live.tape), 'same tape as the live run',
        { live: live.tape.slice(0, 3), replay: replayed.tape.slice(0, 3), rows: [live.tape.length, replayed.tape.length] });
      note(replayed.vol === live.vol && replayed.vwap === live.vwap, 'same volume and VWAP',
        { live: [live.vol, live.vwap], replay: [replayed.vol, replayed.vwap] });
      note(replayed.tob === live.tob && replayed.spread === live.spread, 'same top of book', [live.tob, replayed.tob]);
      await press(orlo, 'connect-btn');
      await until('replay stopped', async () => (await text(orlo, 'status-text')) === 'Disconnected');
      await until('replay bar hidden', async () => (await className(orlo, 'replay-bar')).split(' ').includes('hidden'));
    });

    await step('view toggles kept after a restart', ['first start'], async () => {
      const toggles = await orlo.ev(`[...document.querySelectorAll('.view-toggle input[type=checkbox]')].map(n => n.id)`);
      expect(toggles.length >= 3, 'view toggles found', toggles);
      const wanted = {};
      for (const id of toggles) {
        wanted[id] = !(await checked(orlo, id));
        await press(orlo, id);
        expect((await checked(orlo, id)) === wanted[id], `#${id} now ${wanted[id] ? 'on' : 'off'}`);
      }
      expect((await shown(orlo, 'heatmap-panel')) === wanted['heatmap-checkbox'], 'heatmap panel follows its toggle');
      if (wanted['heatmap-checkbox']) await choose(orlo, 'heatmap-span', '15');
      await until('views saved', async () => {
        try {
          const v = session.readConfig('views.json');
          return v.heatmap === wanted['heatmap-checkbox'] && (!wanted['heatmap-checkbox'] || v.heatmap_span === 15);
        } catch {
          return false;
        }
      }, 5000);

      await focusNothing(orlo);
      await realKey(orlo, 'ctrl+w');
      const result = await orlo.stopped(15000);
      expect(result && result.code === 0, 'Ctrl+W closes the window and ends the program', result);

      orlo = new Orlo(session, urls);
      recover = async () => {
        for (const [overlay, button] of [['settings-overlay', 'settings-cancel'], ['alerts-overlay', 'alerts-close']]) {
          if (!(await className(orlo, overlay)).includes('hidden')) await orlo.ev(`document.getElementById(${js(button)}).click(); 0`);
        }
        await closeMenu(orlo);
      };
      await orlo.start();
      // The page asks for its saved views once its scripts run, so a slow (sanitizer) build may show
      // the defaults for a moment after the page is ready; wait for them as a person would.
      for (const id of toggles) {
        await until(`after restart #${id} ${wanted[id] ? 'on' : 'off'}`, async () => (await checked(orlo, id)) === wanted[id], 10000);
      }
      if (wanted['heatmap-checkbox']) {
        await until('after restart heatmap span 15', async () => (await valueOf(orlo, 'heatmap-span')) === '15', 10000);
      }
      await until('after restart heatmap panel as left', async () => (await shown(orlo, 'heatmap-panel')) === wanted['heatmap-checkbox'], 10000);
      const depth = session.readConfig('settings.json').depth;
      await until(`after restart the saved depth ${depth}`, async () => (await text(orlo, 'depth-value')) === String(depth), 10000);
    });

    await step('the key survives a restart', ['view toggles kept after a restart', 'settings: the relay and its key'], async () => {
      await press(orlo, 'settings-btn');
      await until('dialog shows the key from the keyring', async () => (await valueOf(orlo, 'settings-apikey')) === API_KEY);
      await choose(orlo, 'settings-protocol', 'ws');
      await press(orlo, 'settings-save');
      await until('saved', async () => (await className(orlo, 'settings-overlay')).includes('hidden'));
      await type(orlo, 'symbol-input', 'ABAT');
      await key(orlo, 'Enter');
      await until('connected with the stored key', async () => (await text(orlo, 'status-text')) === 'WebSocket');
      await until('live ladder', async () => (await ladderLevels(orlo)) === 20);
      await press(orlo, 'connect-btn');
      await until('disconnected', async () => (await text(orlo, 'status-text')) === 'Disconnected');
    });
  } finally {
    if (steps.some((s) => s.status === 'failed') && orlo) {
      console.log('---- last lines of orlo output\n' + orlo.lastOutput(40));
    }
    if (orlo) orlo.kill();
    if (wmKeeper) wmKeeper.kill('SIGTERM');
    if (relay) {
      relay.kill('SIGCONT');
      relay.kill('SIGTERM');
    }
    session.stop();
  }
}

function summary() {
  console.log('\nclick-through summary:');
  for (const s of steps) {
    console.log(`  ${s.status.toUpperCase().padEnd(7)} ${s.name}`);
    for (const f of s.failures) console.log(`          ${f}`);
  }
  const bad = steps.filter((s) => s.status !== 'passed');
  console.log(bad.length ? `click-through: ${bad.length} of ${steps.length} steps did not pass` : 'click-through: all steps passed');
  return bad.length === 0;
}

main().then(
  () => process.exit(summary() ? 0 : 1),
  (error) => {
    console.log(`click-through: ${error.stack || error}`);
    summary();
    process.exit(1);
  });
