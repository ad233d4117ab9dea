'use strict';
// Smoke test of the real shell: starts orlo-shell-demo (the shell with a stand-in backend) on the
// X display of the caller, reads the live page through WebKit's remote inspector and the window
// through xdotool/xprop, and checks that the page loaded under its CSP, that invoke() round-trips
// (results and errors), that events render, and that closing the window ends the process.
// Usage (under Xvfb): node --experimental-websocket shell_smoke.js path/to/orlo-shell-demo

const { spawn, execFileSync } = require('node:child_process');
const net = require('node:net');

const binary = process.argv[2];
const DEADLINE_MS = 60000;
const started = Date.now();
let failures = 0;

function log(msg) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${msg}`);
}
function check(ok, what, detail) {
  if (ok) log('ok   ' + what);
  else {
    failures++;
    log('FAIL ' + what + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { freePort, waitFor, Inspector } = require('./inspector.js');

function mainWindowId() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Orlo'], { encoding: 'utf8' })
    .split('\n').filter(Boolean);
  return ids[0];
}
const windowName = (id) => execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).trim();

async function main() {
  const port = await freePort();
  const child = spawn(binary, [], {
    // ORLO_WEB_CONSOLE copies the page console (CSP refusals included) to standard output.
    env: { ...process.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`, NO_AT_BRIDGE: '1', ORLO_WEB_CONSOLE: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const kill = setTimeout(() => {
    log('deadline reached; killing the shell');
    child.kill('SIGKILL');
  }, DEADLINE_MS);

  const inspector = new Inspector();
  try {
    await inspector.connect(port);
    log('inspector attached');
    const ev = (expr) => inspector.evaluate(expr);
    const textOf = (id) => ev(`document.getElementById(${JSON.stringify(id)}).textContent`);

    // Page, styles and scripts came from the embedded resources; the inline start-up script ran
    // under the CSP (its hash is allowed) and its get_version call round-tripped.
    await waitFor('the version badge', async () => (await textOf('version-badge')) !== '');
    check((await textOf('version-badge')) === 'v0.9.85 (f0d45912)', 'version badge from get_version',
      await textOf('version-badge'));
    check((await ev('location.href')) === 'app://orlo/index.html', 'page served from app://', await ev('location.href'));
    check((await ev('document.title')) === 'Orlo', 'page title');
    check((await ev(`getComputedStyle(document.body).fontSize`)) === '13px', 'style sheet applied');
    check((await ev(`typeof invoke === 'function' && typeof listen === 'function'`)) === true, 'bridge globals');

    // Events render: the demo feed emits depth updates and trades on a timer; company info and the
    // depth status were emitted before the page had loaded and must still arrive.
    await waitFor('depth updates', async () => (await ev(`document.querySelectorAll('#book-body tr').length`)) > 0);
    check(/^Updates: [1-9]\d*$/.test(await textOf('update-count')), 'update counter', await textOf('update-count'));
    check((await ev(`document.querySelector('#book-body tr td.bid-exch').textContent`)) === 'NSDQ', 'ladder cell');
    check((await textOf('tob-spread')) === '0.0100', 'top of book spread', await textOf('tob-spread'));
    await waitFor('trades', async () => (await ev(`document.querySelectorAll('#tas-body tr').length`)) > 0);
    check((await textOf('company-info')) === 'Demo Battery Corp | Energy / Batteries', 'company line held until load',
      await textOf('company-info'));
    check((await textOf('depth-status-bar')) === 'Demo feed: synthetic data', 'depth status held until load');

    // invoke round-trips: results, backend errors, errors of the shell itself.
    await ev(`window.__smoke = {};
      invoke('get_state').then(v => __smoke.state = v);
      invoke('connect', {symbol: 'err', depth: 10}).then(v => __smoke.connect = 'resolved', e => __smoke.connect = e);
      invoke('no_such_command', {}).then(v => __smoke.unknown = 'resolved', e => __smoke.unknown = e);
      invoke('get_state', 42).then(v => __smoke.badArgs = 'resolved', e => __smoke.badArgs = e);
      0`);
    const smoke = await waitFor('invoke answers', async () => {
      const s = await ev('window.__smoke');
      return s && s.state && s.connect && s.unknown && s.badArgs ? s : null;
    });
    check(smoke.state.connected === false && smoke.state.depth === 10 && smoke.state.stats_visible === true,
      'get_state result', smoke.state);
    check(smoke.connect === 'demo: connect refused', 'backend error text rejects the call as a string', smoke.connect);
    check(smoke.unknown === 'command no_such_command not found', 'unknown command rejected by the shell', smoke.unknown);
    check(typeof smoke.badArgs === 'string' && smoke.badArgs.startsWith('invalid args'), 'non-object args rejected',
      smoke.badArgs);

    // Events emitted from another thread in a burst arrive complete and in order.
    const BURST = 2000;
    await ev(`window.__burst = []; listen('trade-update', e => { if (e.payload.time === 'burst') __burst.push(e.payload.size); });
      invoke('demo_burst', {count: ${BURST}}).then(v => __burstReply = v, e => __burstReply = e); 0`);
    await waitFor('the burst', async () => (await ev('__burst.length')) >= BURST, 20000).catch(() => {});
    const burst = await ev('__burst');
    check((await ev('window.__burstReply')) === BURST, 'malformed payload text refused', await ev('window.__burstReply'));
    check(burst.length === BURST && burst.every((v, i) => v === i + 1), `${BURST} events from another thread, in order`,
      { received: burst.length, firstOutOfOrder: burst.findIndex((v, i) => v !== i + 1) });

    // The page's own connect flow; the backend answers on its worker thread and retitles the window.
    await ev(`(() => { const i = document.getElementById('symbol-input'); i.value = ' abat ';
      document.getElementById('connect-btn').click(); return 0; })()`);
    await waitFor('connected status', async () => (await textOf('status-text')) === 'QUIC');
    check((await textOf('connect-btn')) === 'Disconnect', 'connect button after connect');
    const win = await waitFor('the main window', async () => mainWindowId());
    await waitFor('the window title', async () => windowName(win) === 'ABAT \u2014 Orlo v0.9.85 (f0d45912)', 10000)
      .then(() => check(true, 'window title set from the backend thread'),
        () => check(false, 'window title set from the backend thread', windowName(win)));

    const geometry = execFileSync('xwininfo', ['-id', win], { encoding: 'utf8' });
    const width = /Width: (\d+)/.exec(geometry)[1];
    const height = /Height: (\d+)/.exec(geometry)[1];
    check(width === '760' && height === '450', 'initial window size 760x450', `${width}x${height}`);
    const hints = execFileSync('xprop', ['-id', win, 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
    check(/minimum size: 500 by 300/.test(hints), 'minimum size 500x300', hints);

    // close_window from the page closes the window, which ends the process.
    // The inspector connection goes away with the page, so the answer to this may never come.
    ev(`invoke('close_window', {}); 0`).catch(() => {});
    const result = await Promise.race([exited, sleep(15000).then(() => null)]);
    check(result !== null && result.code === 0, 'closing the window ends the process', result);
  } catch (e) {
    failures++;
    log('FAIL ' + e.message);
  } finally {
    inspector.close();
    clearTimeout(kill);
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
  }
  const critical = output.split('\n').filter((l) => /CRITICAL|Refused|Content Security Policy|error/i.test(l));
  check(critical.length === 0, 'no errors, critical warnings or CSP refusals in the output', critical);
  log(failures === 0 ? 'shell smoke test passed' : `shell smoke test: ${failures} failure(s)`);
  if (failures !== 0 && output) console.log('--- shell output ---\n' + output);
  process.exit(failures === 0 ? 0 : 1);
}

main();
