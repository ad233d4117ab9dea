'use strict';
// End-to-end test of the real program: starts the relay simulator on loopback and `orlo` with a
// private configuration pointed at it, on the X display of the caller, then reads the live page
// through WebKit's remote inspector: auto-connect from the command line, live ladder, tape and
// company line over WebSocket, a switch to QUIC through the settings dialog's command, disconnect,
// and closing the window ending the process.
// Usage (under Xvfb): node --experimental-websocket orlo_e2e.js path/to/orlo path/to/orlo-relay-sim

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { freePort, waitFor, Inspector, sleep } = require('./inspector.js');
const { privateHome, startRelay } = require('./launch.js');

const [orloBinary, relayBinary] = process.argv.slice(2);
const started = Date.now();
let failures = 0;

const log = (msg) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${msg}`);
function check(ok, what, detail) {
  if (ok) log('ok   ' + what);
  else {
    failures++;
    log('FAIL ' + what + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
  }
}

const windowIds = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Orlo'], { encoding: 'utf8' })
      .split('\n').filter(Boolean);
  } catch {
    return [];
  }
};
const windowName = (id) => execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).trim();

async function main() {
  const home = privateHome('orlo-e2e-');
  const { env } = home;
  const { relay, ready } = startRelay(relayBinary, ['--seed', '7', '--rate', '400'], env, 'inherit');
  const killRelay = () => relay.kill('SIGTERM');
  let child;
  try {
    const urls = await ready;
    log(`relay at ${urls.ws} ${urls.quic || '(no QUIC)'}`);

    home.writeConfig('settings.json', { remote: urls.ws, protocol: 'ws', depth: 20 });

    const port = await freePort();
    const orloEnv = { ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` };
    if (urls.cert) orloEnv.SSL_CERT_FILE = urls.cert;
    child = spawn(orloBinary, ['  abat '], { env: orloEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

    const inspector = new Inspector();
    await inspector.connect(port);
    const ev = (expr) => inspector.evaluate(expr);
    const textOf = (id) => ev(`document.getElementById(${JSON.stringify(id)}).textContent`);

    // Auto-connect from the command line, live data over WebSocket.
    await waitFor('ladder rows', async () => (await ev(`document.querySelectorAll('#book-body tr').length`)) > 0, 30000);
    // Connected before the page loaded: the page shows the symbol from get_state, or the protocol
    // when the held "connection-status" event arrives after it.
    check(['WebSocket', 'ABAT'].includes(await textOf('status-text')), 'shown as connected', await textOf('status-text'));
    check((await ev(`document.getElementById('status-dot').className`)) === 'connected', 'status dot connected');
    const count = async () => Number((await textOf('update-count')).replace(/\D/g, ''));
    const first = await count();
    await sleep(1500);
    check((await count()) > first, 'update counter keeps rising', { first, now: await count() });
    await waitFor('trades', async () => (await ev(`document.querySelectorAll('#tas-body tr').length`)) > 0, 15000)
      .then(() => check(true, 'tape shows trades'), () => check(false, 'tape shows trades'));
    check((await textOf('company-info')).length > 0, 'company line', await textOf('company-info'));

    // The order-flow views in the real window: switched on from the toolbar (the window is too
    // narrow for the heatmap to be on by itself, and the ladder's extra columns start off), the
    // heatmap samples and paints, the ladder shows cumulative depth, and the choice is kept in
    // views.json beside the settings file.
    check((await ev(`document.getElementById('cum-checkbox').checked`)) === false, 'cumulative depth off at first start');
    await ev(`document.getElementById('heatmap-checkbox').click(); 0`);
    await ev(`document.getElementById('cum-checkbox').click(); 0`);
    await waitFor('heatmap samples', async () => (await ev('OrloViewsUi.heatmap.ring.length')) > 8, 15000)
      .then(() => check(true, 'heatmap takes samples'), () => check(false, 'heatmap takes samples'));
    const painted = await ev(`(() => {
      const c = document.getElementById('heatmap-cells');
      if (c.width === 0) return 0;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] !== 14 || d[i + 1] !== 14 || d[i + 2] !== 14) n++;
      return n;
    })()`);
    check(painted > 0, 'heatmap paints cells', painted);
    check(/^\d+(\.\d[KM])?$/.test(await ev(`document.querySelector('#book-body tr td.bid-cum').textContent`)),
      'cumulative depth column');
    const viewsFile = path.join(home.configDir, 'views.json');
    await waitFor('views.json', async () => {
      const saved = JSON.parse(fs.readFileSync(viewsFile, 'utf8'));
      return saved.heatmap === true && saved.cumulative_depth === true;
    }, 5000).then(() => check(true, 'view settings saved'), () => check(false, 'view settings saved'));
    check(output.includes('INFO tarnwick_gui: Starting Tarnwick GUI'), 'start-up log line');
    check(!/\x1b\[/.test(output), 'no colour codes with NO_COLOR set');
    const win = await waitFor('the main window', async () => windowIds()[0], 10000);
    await waitFor('connected title', async () => windowName(win) === 'ABAT \u2014 Orlo v0.9.85 (f0d45912)', 10000)
      .then(() => check(true, 'window title while connected'),
        () => check(false, 'window title while connected', windowName(win)));
    const state = await ev(`invoke('get_state').then(s => window.__state = s); 0`).then(() =>
      waitFor('get_state', async () => ev('window.__state')));
    check(state.symbol === 'ABAT' && state.connected === true && state.depth === 20, 'get_state', state);

    // The shell lets through every command of the backend's table (the recording and replay
    // commands once were missing), and still refuses names the table does not have.
    await ev(`window.__cmds = {};
      invoke('get_recording').then(v => __cmds.recording = v, e => __cmds.recording = String(e));
      invoke('set_replay_speed', {speed: 1, paused: false}).then(v => __cmds.speed = 'ok', e => __cmds.speed = String(e));
      invoke('no_such_command').then(v => __cmds.unknown = 'resolved', e => __cmds.unknown = String(e)); 0`);
    const cmds = await waitFor('command answers', async () => {
      const c = await ev('window.__cmds');
      return c && c.recording && c.speed && c.unknown ? c : null;
    });
    check(cmds.recording && cmds.recording.recording === false, 'get_recording reaches the backend', cmds.recording);
    check(cmds.speed === 'ok', 'set_replay_speed reaches the backend', cmds.speed);
    check(cmds.unknown === 'command no_such_command not found', 'an unknown command is refused by the shell', cmds.unknown);

    // Alerts: the page's alerts script is served, and a rule added through its command fires on
    // live prints and reaches the page's log (and is kept in the alerts file).
    check((await ev(`document.getElementById('alerts-btn') !== null`)) === true, 'alerts script loaded');
    await ev(`invoke('add_alert_rule', {kind: 'large-print', minSize: 1, cooldownSeconds: 5}).then(
      v => window.__rule = v, e => window.__rule = String(e)); 0`);
    const rule = await waitFor('add_alert_rule', async () => ev('window.__rule'));
    check(rule && rule.id === 1 && rule.kind === 'large-print', 'add_alert_rule', rule);
    await waitFor('alert log', async () => (await ev(`document.querySelectorAll('#alert-log-body tr').length`)) > 0,
      15000).then(() => check(true, 'a live print fires the alert'), () => check(false, 'a live print fires the alert'));
    check(fs.existsSync(path.join(home.configDir, 'alerts.json')), 'alerts file written');

    // Switch to QUIC through the settings command, as the dialog does.
    if (urls.quic) {
      await ev(`invoke('save_settings', {remote: ${JSON.stringify(urls.ws)}, apiKey: '', protocol: 'quic',
        quicUrl: ${JSON.stringify(urls.quic)}, tunnelQuicUrl: '', tunnelIbkrHost: ''}).then(
        v => window.__saved = 'ok', e => window.__saved = String(e)); 0`);
      await waitFor('save_settings', async () => ev('window.__saved'));
      check((await ev('window.__saved')) === 'ok', 'save_settings', await ev('window.__saved'));
      await waitFor('QUIC status', async () => (await textOf('status-text')) === 'QUIC', 15000)
        .then(() => check(true, 'reconnected over QUIC'), async () => check(false, 'reconnected over QUIC', await textOf('status-text')));
      const before = await count();
      await waitFor('QUIC depth', async () => (await count()) > before + 10, 15000)
        .then(() => check(true, 'depth flows over QUIC'), async () => check(false, 'depth flows over QUIC', await count()));
      const saved = JSON.parse(fs.readFileSync(path.join(home.configDir, 'settings.json'), 'utf8'));
      check(saved.protocol === 'quic' && saved.depth === 20 && saved.api_key === null, 'settings file after save', saved);
    }

    // Disconnect, then close the window: the process ends.
    await ev(`invoke('disconnect').then(() => window.__disconnected = true); 0`);
    await waitFor('disconnect', async () => ev('window.__disconnected'));
    await waitFor('idle title', async () => windowName(win) === 'Orlo v0.9.85 (f0d45912)', 10000)
      .then(() => check(true, 'window title after disconnect'),
        () => check(false, 'window title after disconnect', windowName(win)));
    check((await textOf('status-text')) !== 'WebSocket' && (await textOf('status-text')) !== 'QUIC',
      'status shows disconnected', await textOf('status-text'));
    await ev(`invoke('close_window'); 0`).catch(() => {});
    inspector.close();
    const result = await Promise.race([exited, sleep(15000).then(() => null)]);
    check(result && result.code === 0, 'closing the window ends the process', result);
    if (failures) console.log(output.split('\n').slice(-40).join('\n'));
  } finally {
    if (child && child.exitCode === null) child.kill('SIGKILL');
    killRelay();
    home.remove();
  }
}

main().then(
  () => {
    console.log(failures ? `orlo e2e: ${failures} check(s) failed` : 'orlo e2e: all checks passed');
    process.exit(failures ? 1 : 0);
  },
  (error) => {
    console.log(`orlo e2e: ${error.stack || error}`);
    process.exit(1);
  });
