'use strict';
// The window's cost in the real program (run through bench/page, under Xvfb).
// Usage: node --experimental-websocket page_bench.js ORLO RELAY [--minutes N] [--warmup S]
//        [--rate R] [--levels L] [--seed S] [--label TEXT] [--inspector 0] [--size WxH]
// With --inspector 0 the program runs without the remote inspector (no page times): CPU and memory
// of the program alone, to tell what attaching the inspector costs. --size resizes the window
// (e.g. 1400x820; bench/page then gives Xvfb a screen large enough for it). --profile S, instead of
// the measured minutes, samples the page's scripts for S seconds with the inspector's script
// profiler and lists where their time goes (by function, self and inclusive), to find what to take
// out; its figures are shares of the samples, not of a core, and the profiler itself slows the page.
// --parts S, instead of the measured minutes, takes parts of the page away one after the other (see
// PART_STEPS) and gives the CPU shares over S seconds for each step. --eval FILE, instead of the
// measured minutes, evaluates the file's expression in the streaming page (a micro-benchmark of
// canvas calls, say) and prints its value, awaited when it is a promise, as JSON.
//
// Page time: the page's "depth-update" handler is wrapped (through the remote inspector, nothing in
// the program changes) so that each call is timed with performance.now(): the handler itself
// (script), then a read of document layout that makes WebKit do the pending style and layout work
// at once instead of at the next frame (script + style + layout). Each is also recorded as a
// performance.measure() entry. Painting and compositing are not in these figures; they show in the
// CPU of the web process and of Xvfb.
// CPU: utime + stime from /proc/PID/stat over each minute, as a share of one core.
// Memory: PSS from /proc/PID/smaps_rollup at the end of each minute.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const { freePort, waitFor, Inspector, sleep } = require('../tests/e2e/inspector.js');
const { privateHome, startRelay } = require('../tests/e2e/launch.js');

const [orloBinary, relayBinary, ...rest] = process.argv.slice(2);
const opts = { minutes: 1, warmup: 10, rate: 770, levels: 60, seed: 7, label: '', views: '', view: '', inspector: 1, size: '', profile: 0, parts: 0, eval: '' };
for (let i = 0; i < rest.length; i += 2) {
  const key = rest[i].replace(/^--/, '');
  if (!(key in opts) || rest[i + 1] === undefined) {
    console.error(`page_bench: unknown option ${rest[i]}`);
    process.exit(2);
  }
  opts[key] = key === 'label' || key === 'views' || key === 'view' || key === 'size' || key === 'eval' ? rest[i + 1] : Number(rest[i + 1]);
}

const CLK_TCK = 100;
const log = (msg) => console.log(msg);

// ---- processes ----

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}

function statOf(pid) {
  const text = readProc(pid, 'stat');
  if (!text) return null;
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
}

function rollupKiB(pid, field) {
  const text = readProc(pid, 'smaps_rollup');
  const m = text && new RegExp('^' + field + ':\\s+(\\d+) kB', 'm').exec(text);
  return m ? Number(m[1]) : null;
}

const pssKiB = (pid) => rollupKiB(pid, 'Pss');
// Memory no other process shares: unlike PSS it does not drop when another instance of the same
// program starts and shares the libraries' pages.
const privateKiB = (pid) => (rollupKiB(pid, 'Private_Clean') || 0) + (rollupKiB(pid, 'Private_Dirty') || 0);

function allPids() {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
}

// The program and its WebKit helpers (found through the parent chain, whatever sits in between),
// and the Xvfb of our display.
function findProcesses(orloPid) {
  const found = { orlo: orloPid };
  const display = (process.env.DISPLAY || '').replace(/\.\d+$/, '');
  for (const pid of allPids()) {
    const comm = (readProc(pid, 'comm') || '').trim();
    if (comm === 'Xvfb') {
      const args = (readProc(pid, 'cmdline') || '').split('\0');
      if (display && args.includes(display)) found.xvfb = pid;
      continue;
    }
    let name = null;
    if (comm.startsWith('WebKitWebProces')) name = 'web';
    else if (comm.startsWith('WebKitNetworkPr')) name = 'network';
    if (!name) continue;
    for (let p = pid, hops = 0; p > 1 && hops < 10; hops++) {
      const s = statOf(p);
      if (!s) break;
      if (s.ppid === orloPid) {
        found[name] = pid;
        break;
      }
      p = s.ppid;
    }
  }
  return found;
}

const NAMES = [['orlo', 'orlo'], ['web', 'WebKitWebProcess'], ['network', 'WebKitNetworkProcess'], ['xvfb', 'Xvfb']];

function sample(procs) {
  const out = { at: process.hrtime.bigint() };
  for (const [key] of NAMES) {
    const s = procs[key] ? statOf(procs[key]) : null;
    out[key] = s ? { ticks: s.ticks, pss: pssKiB(procs[key]), priv: privateKiB(procs[key]) } : null;
  }
  return out;
}

function cpuShare(a, b, key) {
  if (!a[key] || !b[key]) return null;
  const seconds = Number(b.at - a.at) / 1e9;
  return (b[key].ticks - a[key].ticks) / CLK_TCK / seconds;
}

// ---- statistics ----

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function summary(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const mean = sorted.reduce((s, v) => s + v, 0) / (sorted.length || 1);
  return { n: sorted.length, p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1], mean };
}

const ms = (v) => (Number.isFinite(v) ? v.toFixed(2) : '--');
const pct = (v) => (v === null ? '--' : (v * 100).toFixed(1) + ' %');
const mb = (kib) => (kib === null || kib === undefined ? '--' : (kib / 1024).toFixed(0) + ' MB');

// ---- page probe ----

// The page's depth handler is reached through the handler table its main module exports (or, on a
// page of classic scripts, an older build's, as the global function it was).
const PROBE = `(() => {
  if (window.__bench) return 'already';
  const b = window.__bench = { script: [], total: [], rows: [], trades: 0, state: 'loading' };
  const wrap = (original) => function (p) {
    const t0 = performance.now();
    original(p);
    const t1 = performance.now();
    void document.documentElement.offsetHeight;
    const t2 = performance.now();
    performance.measure('depth-update', { start: t0, end: t2 });
    b.script.push(t1 - t0);
    b.total.push(t2 - t0);
    // The rows of the depth view shown: the montage's lines or the price ladder's rows.
    const priceRows = document.getElementById('price-ladder-body');
    const priceShown = priceRows && !document.getElementById('price-ladder').classList.contains('hidden');
    b.rows.push((priceShown ? priceRows : document.getElementById('book-body')).rows.length);
  };
  const installed = () => {
    listen('trade-update', () => { b.trades++; });
    b.state = 'installed';
  };
  if (typeof window.onDepthUpdate === 'function') {
    window.onDepthUpdate = wrap(window.onDepthUpdate);
    installed();
    return 'started';
  }
  import('./main.js').then((m) => {
    if (!m.handlers || typeof m.handlers.depthUpdate !== 'function') {
      b.state = 'no depth handler';
      return;
    }
    m.handlers.depthUpdate = wrap(m.handlers.depthUpdate);
    installed();
  }, (e) => { b.state = String(e); });
  return 'started';
})()`;

const TAKE = `(() => {
  const b = window.__bench;
  const out = { script: b.script, total: b.total, rows: b.rows, trades: b.trades,
    measures: performance.getEntriesByName('depth-update', 'measure').length };
  b.script = []; b.total = []; b.rows = []; b.trades = 0;
  performance.clearMeasures('depth-update');
  return out;
})()`;

// ---- script profile ----

// Wraps the 2D context's drawing calls to count and time them, and counts the frames in which the
// page changed something; TAKE restores them.
const CANVAS_CALLS_START = `(() => {
  const P = CanvasRenderingContext2D.prototype;
  const names = ['fillText', 'drawImage', 'fillRect', 'clearRect', 'measureText', 'save', 'restore', 'clip',
    'putImageData', 'createImageData', 'getImageData', 'arc', 'fill', 'stroke'];
  const calls = {};
  // The same calls by the canvas they draw on (an atlas or other canvas outside the document: '(off)').
  const byCanvas = {};
  const originals = {};
  for (const name of names) {
    const original = (originals[name] = P[name]);
    const c = (calls[name] = { n: 0, ms: 0 });
    P[name] = function (...args) {
      const t0 = performance.now();
      const r = original.apply(this, args);
      const dt = performance.now() - t0;
      c.ms += dt;
      c.n++;
      const where = this.canvas.isConnected ? this.canvas.id || '?' : '(off)';
      const b = (byCanvas[where + ' ' + name] ??= { n: 0, ms: 0 });
      b.n++;
      b.ms += dt;
      if (name !== 'measureText' && this.canvas.isConnected) changed('canvas#' + (this.canvas.id || '?'));
      return r;
    };
  }
  // Frames the page causes: the first change after a frame (a drawing call on a canvas of the
  // document, or a change of the document outside the canvases' fallback tables) asks for an
  // animation frame, which counts one frame and what changed in it. The frame is asked for only
  // when something changed, so the count does not keep the frame clock running by itself.
  const frames = { n: 0, by: {} };
  let pending = null;
  function changed(what) {
    if (pending === null) {
      pending = new Set();
      requestAnimationFrame(() => {
        frames.n++;
        const key = [...pending].sort().join(' + ');
        frames.by[key] = (frames.by[key] || 0) + 1;
        pending = null;
      });
    }
    pending.add(what);
  }
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      if (!el || el.closest('canvas')) continue;
      const named = el.closest('[id]');
      changed('#' + (named ? named.id : '?'));
    }
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  window.__benchCanvas = { calls, byCanvas, originals, frames, observer, t0: performance.now(), updates: window.__bench.script.length };
  return true;
})()`;
const CANVAS_CALLS_TAKE = `(() => {
  const b = window.__benchCanvas;
  Object.assign(CanvasRenderingContext2D.prototype, b.originals);
  b.observer.disconnect();
  return { calls: b.calls, byCanvas: b.byCanvas, frames: b.frames, seconds: (performance.now() - b.t0) / 1000, updates: window.__bench.script.length - b.updates };
})()`;

// Where the page's script time goes: WebKit's sampling profiler, attached for `seconds`.
async function profileScripts(port, seconds) {
  const inspector = new Inspector();
  await inspector.connect(port);
  const events = [];
  let done;
  const complete = new Promise((resolve) => {
    done = resolve;
  });
  inspector.onEvent = (msg) => {
    if (msg.method === 'ScriptProfiler.trackingUpdate') events.push(msg.params.event);
    else if (msg.method === 'ScriptProfiler.trackingComplete') done(msg.params);
  };
  // First the canvas calls alone: how many, and what each costs (timed around the call).
  await inspector.evaluate(CANVAS_CALLS_START);
  await sleep(Math.min(10, seconds) * 1000);
  const calls = await inspector.evaluate(CANVAS_CALLS_TAKE);
  log(`canvas calls over ${calls.seconds.toFixed(1)} s (${calls.updates} depth-updates):`);
  log('| call | per depth-update | µs each | ms per depth-update |');
  log('|---|---|---|---|');
  for (const [name, c] of Object.entries(calls.calls).sort((a, b) => b[1].ms - a[1].ms)) {
    const per = calls.updates ? c.n / calls.updates : 0;
    log(`| ${name} | ${per.toFixed(1)} | ${((c.ms * 1000) / (c.n || 1)).toFixed(1)} | ${(calls.updates ? c.ms / calls.updates : 0).toFixed(3)} |`);
  }
  log('');
  log('| canvas and call | per depth-update | ms per depth-update |');
  log('|---|---|---|');
  for (const [key, c] of Object.entries(calls.byCanvas).sort((a, b) => b[1].ms - a[1].ms)) {
    if (calls.updates && c.n / calls.updates >= 0.05) log(`| ${key} | ${(c.n / calls.updates).toFixed(1)} | ${(c.ms / calls.updates).toFixed(3)} |`);
  }
  log('');
  log(`frames with a change: ${(calls.frames.n / calls.seconds).toFixed(1)} per second (${(calls.updates / calls.seconds).toFixed(1)} depth-updates per second); what changed in them, per second:`);
  const perPart = new Map();
  for (const [key, n] of Object.entries(calls.frames.by)) {
    for (const part of key.split(' + ')) perPart.set(part, (perPart.get(part) || 0) + n);
  }
  log('| changed | frames per second it changed in |');
  log('|---|---|');
  for (const [part, n] of [...perPart].sort((a, b) => b[1] - a[1])) log(`| ${part} | ${(n / calls.seconds).toFixed(2)} |`);
  log('');
  log('| frames that changed exactly this | per second |');
  log('|---|---|');
  for (const [key, n] of Object.entries(calls.frames.by).sort((a, b) => b[1] - a[1]).slice(0, 6)) {
    log(`| ${key} | ${(n / calls.seconds).toFixed(2)} |`);
  }
  log('');
  if (process.env.BENCH_EVAL) await inspector.evaluate(process.env.BENCH_EVAL);
  await inspector.send('ScriptProfiler.startTracking', { includeSamples: true });
  await sleep(seconds * 1000);
  await inspector.send('ScriptProfiler.stopTracking');
  const result = await Promise.race([complete, sleep(30000).then(() => null)]);
  inspector.close();
  if (!result || !result.samples) {
    log('profile: no samples came back');
    return;
  }
  const traces = result.samples.stackTraces || [];
  const where = (f) => `${f.name || '(anonymous)'} ${(f.url || '').replace(/^.*\//, '')}:${f.line}`;
  const self = new Map();
  const inclusive = new Map();
  for (const t of traces) {
    const frames = t.stackFrames || [];
    if (frames.length === 0) continue;
    const top = where(frames[0]);
    self.set(top, (self.get(top) || 0) + 1);
    for (const key of new Set(frames.map(where))) inclusive.set(key, (inclusive.get(key) || 0) + 1);
  }
  const busy = events.reduce((a, e) => a + (e.endTime - e.startTime), 0);
  log(`profile: ${seconds} s, ${traces.length} samples, ${events.length} script runs taking ${(busy * 1000).toFixed(0)} ms`);
  const table = (title, map) => {
    log('');
    log(`| ${title} | samples | share |`);
    log('|---|---|---|');
    for (const [key, n] of [...map].sort((a, b) => b[1] - a[1]).slice(0, 40)) {
      log(`| ${key} | ${n} | ${((n / traces.length) * 100).toFixed(1)} % |`);
    }
  };
  table('self', self);
  table('inclusive', inclusive);
}

// ---- parts ----

// Parts of the page taken away one after the other (each step keeps the ones before): a part's
// canvases are hidden (drawn, not painted) or its script stopped, so the difference between two
// steps is what that part costs. Evaluated in the page through the inspector.
const PART_STEPS = [
  ['as shipped', ''],
  ['heatmap stopped and hidden', `import('./views-ui.js').then((m) => m.OrloViewsUi.heatmap.stop()), 0`],
  ['depth view canvas hidden (drawn, not painted)', '#book-canvas, #price-ladder-canvas { visibility: hidden !important; }'],
  ['tape canvas hidden', '#tas-canvas { visibility: hidden !important; }'],
  ['statistics, top of book and footer hidden', '#stats-bar, #volume-bar, #tob-area, #footer, #price-ladder-controls { visibility: hidden !important; }'],
  ['the whole page display: none (scripts and tables still run)', 'body { display: none !important; }'],
];

async function measureParts(ev, procs, seconds) {
  log('');
  log(`| page (each step keeps the ones before; ${seconds} s each) | web CPU | orlo CPU | Xvfb CPU | script p50 / p99 |`);
  log('|---|---|---|---|---|');
  let css = '';
  for (const [what, change] of PART_STEPS) {
    if (change.startsWith('import(')) {
      await ev(change);
    } else if (change !== '') {
      css += change + '\n';
      await ev(`(() => { let s = document.getElementById('bench-parts'); if (!s) { s = document.createElement('style');
        s.id = 'bench-parts'; document.head.appendChild(s); } s.textContent = ${JSON.stringify(css)}; return 0; })()`);
    }
    await sleep(3000);
    await ev(TAKE);
    const a = sample(procs);
    await sleep(seconds * 1000);
    const b = sample(procs);
    const taken = await ev(TAKE);
    const sc = summary(taken.script);
    log(`| ${what} | ${pct(cpuShare(a, b, 'web'))} | ${pct(cpuShare(a, b, 'orlo'))} | ${pct(cpuShare(a, b, 'xvfb'))} | ${ms(sc.p50)} / ${ms(sc.p99)} ms |`);
  }
}

// ---- run ----

async function main() {
  const home = privateHome('orlo-page-bench-');
  const { env } = home;
  const { relay, ready } = startRelay(relayBinary,
    ['--seed', String(opts.seed), '--rate', String(opts.rate), '--levels', String(opts.levels)], env);
  let child;
  try {
    const { ws } = await ready;
    home.writeConfig('settings.json', { remote: ws, protocol: 'ws', depth: 50 });
    // The order-flow views to measure with (views.json beside the settings): --views on|off; and
    // the depth view: --view montage|price.
    const viewFile = {};
    if (opts.views !== '') {
      const on = opts.views === 'on';
      Object.assign(viewFile, { heatmap: on, volume_at_price: on, cumulative_depth: on, heatmap_span: 5 });
    }
    if (opts.view !== '') {
      if (opts.view !== 'montage' && opts.view !== 'price') throw new Error('--view takes montage or price');
      viewFile.view = opts.view === 'price' ? 'price_ladder' : 'montage';
    }
    if (Object.keys(viewFile).length > 0) home.writeConfig('views.json', viewFile);

    const port = await freePort();
    const orloEnv = { ...env };
    if (opts.inspector) orloEnv.WEBKIT_INSPECTOR_HTTP_SERVER = `127.0.0.1:${port}`;
    child = spawn(orloBinary, ['ABAT'], { env: orloEnv, stdio: ['ignore', 'ignore', 'ignore'] });
    if (opts.size !== '') {
      const [w, h] = opts.size.split('x').map(Number);
      const pid = child.pid;
      const ids = await waitFor('the window', async () => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).trim();
        } catch {
          return '';
        }
      }, 30000);
      for (const id of ids.split('\n')) execFileSync('xdotool', ['windowsize', id, String(w), String(h)]);
    }
    let ev = async () => ({ script: [], total: [], rows: [], trades: 0, measures: 0 });
    let inspector = null;
    if (opts.inspector) {
      inspector = new Inspector();
      await inspector.connect(port);
      ev = (expr) => inspector.evaluate(expr);
      await waitFor('ladder rows', async () =>
        (await ev(`document.querySelectorAll('#book-body tr, #price-ladder-body tr').length`)) > 0, 30000);
      const started = await ev(PROBE);
      if (started !== 'started') throw new Error('page probe: ' + started);
      await waitFor('page probe', async () => (await ev('window.__bench.state')) !== 'loading', 10000);
      const probe = await ev('window.__bench.state');
      if (probe !== 'installed') throw new Error('page probe: ' + probe);
      // An attached inspector front end makes the web process keep what it would report to it and
      // its memory grows; attach only for the moment of reading.
      inspector.close();
      inspector = null;
      ev = async (expr) => {
        const reader = new Inspector();
        await reader.connect(port);
        try {
          return await reader.evaluate(expr);
        } finally {
          reader.close();
        }
      };
    } else {
      await sleep(15000);
    }

    const vars = ['WEBKIT_DISABLE_COMPOSITING_MODE', 'WEBKIT_FORCE_COMPOSITING_MODE', 'ORLO_WEB_VIEW_DEFAULTS']
      .filter((v) => process.env[v]).map((v) => `${v}=${process.env[v]}`);
    if (!opts.inspector) vars.push('(no inspector: no page times)');
    log(`bench/page ${opts.label} orlo=${orloBinary} rate=${opts.rate}/s levels=${opts.levels} seed=${opts.seed}` +
      (opts.size ? ` window ${opts.size}` : '') + (opts.views ? ` views ${opts.views}` : '') + (opts.view ? ` view ${opts.view}` : '') +
      ` ${vars.join(' ') || '(no WebKit variables)'}`);
    log(`warm-up ${opts.warmup} s, then ${opts.minutes} min measured; load average ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
    await sleep(opts.warmup * 1000);
    const procs = findProcesses(child.pid);
    log(`processes: ${NAMES.map(([k, n]) => `${n} ${procs[k] || 'not found'}`).join(', ')}`);
    if (opts.profile > 0) {
      if (!opts.inspector) throw new Error('--profile needs the inspector');
      await profileScripts(port, opts.profile);
      return;
    }
    if (opts.eval !== '') {
      // A script of one's own run in the streaming page (a micro-benchmark): its value, awaited
      // when it is a promise, is printed as JSON.
      const source = fs.readFileSync(opts.eval, 'utf8');
      await ev(`(window.__benchEval = undefined, Promise.resolve((${source})).then(
        (v) => { window.__benchEval = { v }; }, (e) => { window.__benchEval = { e: String(e) }; }), 0)`);
      const out = await waitFor('the script', async () => ev('window.__benchEval'), 600000);
      log(JSON.stringify(out, null, 1));
      return;
    }
    if (opts.parts > 0) {
      if (!opts.inspector) throw new Error('--parts needs the inspector');
      await measureParts(ev, procs, opts.parts);
      return;
    }
    await ev(TAKE);

    const all = { script: [], total: [], rows: [], trades: 0, events: 0 };
    const first = sample(procs);
    let last = first;
    log('');
    log('| minute | depth-update/s | trades/s | rows | script p50 / p99 | script+style+layout p50 / p99 / max | orlo CPU | web CPU | network CPU | Xvfb CPU | PSS orlo | PSS web | PSS network | PSS total | private web |');
    log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (let minute = 1; minute <= opts.minutes; minute++) {
      await sleep(60000);
      const now = sample(procs);
      const taken = await ev(TAKE);
      const seconds = Number(now.at - last.at) / 1e9;
      const s = summary(taken.script);
      const t = summary(taken.total);
      const rows = taken.rows.reduce((a, v) => a + v, 0) / (taken.rows.length || 1);
      const total = ['orlo', 'web', 'network'].reduce((a, k) => a + (now[k] ? now[k].pss : 0), 0);
      const perSecond = (n) => (opts.inspector ? (n / seconds).toFixed(1) : '--');
      log(`| ${minute} | ${perSecond(taken.total.length)} | ${perSecond(taken.trades)} | ${opts.inspector ? rows.toFixed(0) : '--'} | ` +
        `${ms(s.p50)} / ${ms(s.p99)} ms | ${ms(t.p50)} / ${ms(t.p99)} / ${ms(t.max)} ms | ` +
        `${pct(cpuShare(last, now, 'orlo'))} | ${pct(cpuShare(last, now, 'web'))} | ${pct(cpuShare(last, now, 'network'))} | ` +
        `${pct(cpuShare(last, now, 'xvfb'))} | ${mb(now.orlo && now.orlo.pss)} | ${mb(now.web && now.web.pss)} | ` +
        `${mb(now.network && now.network.pss)} | ${mb(total)} | ${mb(now.web && now.web.priv)} |`);
      if (taken.measures !== taken.total.length) log(`(performance.measure entries: ${taken.measures})`);
      all.script.push(...taken.script);
      all.total.push(...taken.total);
      all.trades += taken.trades;
      last = now;
    }
    const seconds = Number(last.at - first.at) / 1e9;
    const s = summary(all.script);
    const t = summary(all.total);
    log('');
    log(`whole run (${seconds.toFixed(0)} s, ${t.n} depth-updates, ${(all.trades / seconds).toFixed(1)} trades/s):` +
      ` script p50 ${ms(s.p50)} p99 ${ms(s.p99)} mean ${ms(s.mean)} ms;` +
      ` script+style+layout p50 ${ms(t.p50)} p99 ${ms(t.p99)} max ${ms(t.max)} mean ${ms(t.mean)} ms;` +
      ` CPU orlo ${pct(cpuShare(first, last, 'orlo'))}, web ${pct(cpuShare(first, last, 'web'))},` +
      ` network ${pct(cpuShare(first, last, 'network'))}, Xvfb ${pct(cpuShare(first, last, 'xvfb'))}`);
    if (opts.inspector) {
      await ev(`typeof OrloViewsUi === 'object' ? (window.__benchViews = OrloViewsUi) :
        import('./views-ui.js').then((m) => { window.__benchViews = m.OrloViewsUi; }), 0`);
      await sleep(200);
      const views = await ev(`(() => { const ui = window.__benchViews; const h = ui ? ui.heatmap : null;
        return h ? { heatmap: ui.settings.heatmap, samples: h.ring.length, history_bytes: h.memoryBytes() } : null; })()`);
      if (views) log(`views: heatmap ${views.heatmap}, ${views.samples} samples held, history ${(views.history_bytes / 1048576).toFixed(2)} MiB (fixed, 30 min)`);
    }
    if (inspector) inspector.close();
  } finally {
    if (child && child.exitCode === null) child.kill('SIGTERM');
    relay.kill('SIGTERM');
    await sleep(500);
    if (child && child.exitCode === null) child.kill('SIGKILL');
    home.remove();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`page_bench: ${error.stack || error}`);
    process.exit(1);
  });
