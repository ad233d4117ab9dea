// Orlo page script: turns backend events into the depth ladder, tape and toolbar, and the user's
// actions into backend commands.
//
// Bridge contract with the desktop shell (the shell defines both globals before any page script runs):
//
//   invoke(command, args) -> Promise
//       Calls the backend command `command` (a snake_case name such as "get_state") with `args`, one
//       plain object whose multi-word keys are camelCase ("apiKey"); omitted args mean {}.
//       Resolves with the command's JSON result (null for commands without a result).
//       Rejects with the backend's error text: a string, or an Error whose message is that text.
//
//   listen(event, handler) -> function unlisten()
//       Subscribes `handler` to the backend event `event` (kebab-case, e.g. "depth-update").
//       The handler receives one object { event, payload } where payload is the event's JSON payload.
//
// Everything that arrives from the network (exchange names, times, company names, status texts) is
// inserted as text only; nothing here parses a backend string as HTML.

import { Alerts } from './alerts.js';
import { createDepthLadder } from './depth-ladder.js';
import { createDrawnBar } from './drawn-bar.js';
import { fmtPrice, fmtSigned, fmtVolume, isNum, textOf } from './format.js';
import { createPriceLadder } from './price-ladder.js';
import { ORLO_PROTOCOLS } from './protocols.js';
import './replay.js';
import { createTimeAndSales } from './time-sales.js';
import './toolbar.js';
import { OrloViewsUi } from './views-ui.js';

const DEPTH_MIN = 10;
const DEPTH_MAX = 50;
const DEPTH_DEBOUNCE_MS = 300;

let connected = false;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;
let connectionStatusSeen = false;

// Feed health: the last reported state and staleness, the gap count to compare the next report
// with (null when unknown, e.g. after a load into a running connection), and when the connection
// started, for a feed that went stale before its first message.
const GAP_HIGHLIGHT_MS = 3000;
let feedState = null;
let feedStale = false;
let feedGaps = null;
let gapHighlightTimer = null;
let connectedSince = null;

const $ = (id) => document.getElementById(id);

const el = {
  symbolInput: $('symbol-input'),
  connectBtn: $('connect-btn'),
  statusDot: $('status-dot'),
  statusText: $('status-text'),
  depthSlider: $('depth-slider'),
  depthValue: $('depth-value'),
  statsCheckbox: $('stats-checkbox'),
  aotCheckbox: $('aot-checkbox'),
  luldCheckbox: $('luld-checkbox'),
  luldDot: $('luld-dot'),
  settingsBtn: $('settings-btn'),
  settingsOverlay: $('settings-overlay'),
  settingsRemote: $('settings-remote'),
  settingsApiKey: $('settings-apikey'),
  apiKeyToggle: $('apikey-toggle'),
  settingsProtocol: $('settings-protocol'),
  settingsQuicUrl: $('settings-quic-url'),
  tunnelFields: $('tunnel-fields'),
  settingsTunnelQuicUrl: $('settings-tunnel-quic-url'),
  settingsTunnelHost: $('settings-tunnel-host'),
  directFields: $('direct-fields'),
  settingsDirectHost: $('settings-direct-host'),
  settingsDirectPort: $('settings-direct-port'),
  settingsDirectClientId: $('settings-direct-client-id'),
  settingsSave: $('settings-save'),
  settingsCancel: $('settings-cancel'),
  depthStatusBar: $('depth-status-bar'),
  companyInfo: $('company-info'),
  statsBar: $('stats-bar'),
  volumeBar: $('volume-bar'),
  statPressure: $('stat-pressure'),
  statZscore: $('stat-zscore'),
  statCum100: $('stat-cum100'),
  statCum20: $('stat-cum20'),
  statCum5: $('stat-cum5'),
  statTicks: $('stat-ticks'),
  statVol: $('stat-vol'),
  statVwap: $('stat-vwap'),
  tobBid: $('tob-bid'),
  tobSpread: $('tob-spread'),
  tobAsk: $('tob-ask'),
  luldBar: $('luld-bar'),
  luldUp: $('luld-up'),
  luldDown: $('luld-down'),
  bookBody: $('book-body'),
  tasBody: $('tas-body'),
  spreadDisplay: $('spread-display'),
  updateCount: $('update-count'),
  bookSide: $('book-side'),
  staleBadge: $('stale-badge'),
  feedHealth: $('feed-health'),
  feedState: $('feed-state'),
  feedRate: $('feed-rate'),
  feedAge: $('feed-age'),
  feedGaps: $('feed-gaps'),
  feedReconnects: $('feed-reconnects'),
  viewSelect: $('view-select'),
};

function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

// Commands whose outcome the user is not told about.
function fireAndForget(command, args) {
  invoke(command, args).catch((err) => console.warn(command + ' failed:', errorText(err)));
}

// ---- toolbar state ----

function setStatsVisible(visible) {
  const display = visible ? 'flex' : 'none';
  el.statsBar.style.display = display;
  el.volumeBar.style.display = display;
}

function showConnected(symbolText) {
  el.statusDot.className = 'connected';
  el.statusText.textContent = symbolText;
  el.connectBtn.textContent = 'Disconnect';
  el.connectBtn.className = 'connected';
}

function showDisconnected() {
  el.statusDot.className = 'disconnected';
  el.statusText.textContent = 'Disconnected';
  el.connectBtn.textContent = 'Connect';
  el.connectBtn.className = '';
}

// The protocol choices come from protocols.js, which is written from the backend's transport
// table; its first row also stands for every protocol it does not list.
function protocolRow(protocol) {
  return ORLO_PROTOCOLS.find((p) => p.value === protocol) || ORLO_PROTOCOLS[0];
}

function protocolLabel(protocol) {
  return protocolRow(protocol).status;
}

// ---- statistics ----

// The statistics, the top of book and the footer's spread and count are drawn, one canvas per bar;
// their elements are the canvases' fallback content. A write to one of them tells its bar, which
// draws once at the end of the delivered script.
const drawnBars = new Map();

function drawBar(canvasId, options = {}) {
  const canvas = $(canvasId);
  const bar = createDrawnBar({ canvas, items: Array.from(canvas.children), ...options });
  for (const node of canvas.children) drawnBars.set(node, bar);
  return bar;
}

// The top of book's canvas takes its texts' width, so the stale badge beside it (an element, shown
// seldom) stays where the row puts it.
const tobBar = drawBar('tob-canvas', {
  justify: 'start',
  fitWidth: true,
  context: () => (el.bookSide.classList.contains('stale') ? 'stale' : ''),
});
const bars = [
  drawBar('stats-canvas'),
  drawBar('volume-canvas'),
  tobBar,
  drawBar('footer-canvas', { justify: 'start', fitWidth: true }),
];

function redraw(node) {
  const bar = drawnBars.get(node);
  if (bar !== undefined) bar.changed();
}

// Writes only what changed: an unchanged text or class costs no style or layout work. What was
// written is remembered here, so that an update compares strings instead of reading the document.
const written = new WeakMap();

function setText(node, text) {
  let w = written.get(node);
  if (w === undefined) {
    w = { text: node.textContent, cls: node.className };
    written.set(node, w);
  }
  if (w.text !== text) {
    // A lone text node takes the new text in place: replacing it would make a new node and a new
    // box for it.
    const only = node.firstChild;
    if (only !== null && only === node.lastChild && only.nodeType === Node.TEXT_NODE && text !== '') only.data = text;
    else node.textContent = text;
    w.text = text;
    redraw(node);
  }
}

function setClass(node, cls) {
  let w = written.get(node);
  if (w === undefined) {
    w = { text: node.textContent, cls: node.className };
    written.set(node, w);
  }
  if (w.cls !== cls) {
    node.className = cls;
    w.cls = cls;
    redraw(node);
  }
}

function setStat(node, text, cls) {
  setText(node, text);
  setClass(node, cls ? 'stat-value ' + cls : 'stat-value');
}

function resetStats() {
  for (const node of [
    el.statPressure,
    el.statZscore,
    el.statCum100,
    el.statCum20,
    el.statCum5,
    el.statTicks,
    el.statVol,
    el.statVwap,
  ]) {
    setStat(node, '--', '');
  }
}

function bullBear(v, bullAbove, bearBelow) {
  if (v > bullAbove) return 'stat-bull';
  if (v < bearBelow) return 'stat-bear';
  return '';
}

function updateStats(p) {
  if (isNum(p.pressure)) {
    setStat(el.statPressure, p.pressure.toFixed(2), bullBear(p.pressure, 1.05, 0.95));
  } else {
    setStat(el.statPressure, '--', '');
  }

  if (isNum(p.pressure_z)) {
    setStat(el.statZscore, fmtSigned(p.pressure_z, 2), bullBear(p.pressure_z, 1, -1));
  } else {
    setStat(el.statZscore, '--', '');
  }

  for (const [node, v] of [
    [el.statCum100, p.cum100],
    [el.statCum20, p.cum20],
    [el.statCum5, p.cum5],
  ]) {
    if (isNum(v)) setStat(node, fmtSigned(v, 1), bullBear(v, 0.5, -0.5));
    else setStat(node, '--', '');
  }

  const up = isNum(p.upticks) ? p.upticks : 0;
  const down = isNum(p.downticks) ? p.downticks : 0;
  let ticksClass = '';
  if (up - down > 2) ticksClass = 'stat-bull';
  else if (down - up > 2) ticksClass = 'stat-bear';
  setStat(el.statTicks, '\u2191' + up + ' \u2193' + down, ticksClass);

  // A zero volume or VWAP means "not known yet": keep what is shown.
  if (isNum(p.total_volume) && p.total_volume > 0) setStat(el.statVol, fmtVolume(p.total_volume), '');
  if (isNum(p.vwap) && p.vwap > 0) setStat(el.statVwap, fmtPrice(p.vwap), '');
}

// ---- ladder and tape ----


const ladder = createDepthLadder({
  tables: [$('book-fixed-table'), $('book-table')],
  body: el.bookBody,
  scroller: $('book-container'),
  canvas: $('book-canvas'),
  spacer: $('book-spacer'),
  headerCells: $('book-fixed-table').tHead.rows[0].cells,
  views: OrloViewsUi,
});

const tape = createTimeAndSales({
  body: el.tasBody,
  scroller: $('tas-scroll'),
  header: $('tas-head'),
  headerCells: $('tas-head').tHead.rows[0].cells,
  canvas: $('tas-canvas'),
  spacer: $('tas-spacer'),
  // Prints that a large-print alert rule would report stand out.
  largeClass: Alerts.tradeClass,
});

const priceLadder = createPriceLadder({
  root: $('price-ladder'),
  head: $('price-ladder-head'),
  box: $('price-ladder-box'),
  canvas: $('price-ladder-canvas'),
  body: $('price-ladder-body'),
  controls: {
    grouping: $('price-grouping'),
    barScale: $('price-bar-scale'),
    scaleText: $('price-bar-range'),
    large: $('price-large-size'),
    recentre: $('price-recentre'),
  },
  views: OrloViewsUi,
  heatmap: {
    view: OrloViewsUi.heatmap,
    cells: $('heatmap-cells'),
    isShown: () => !$('heatmap-panel').classList.contains('hidden'),
  },
});

// The depth view shown: only it draws; the montage catches up when it comes back.
function showDepthView(settings) {
  const view = settings.view;
  if (el.viewSelect.value !== view) el.viewSelect.value = view;
  const wasPrice = priceLadder.isShown();
  priceLadder.takeSettings(settings);
  if (wasPrice && !priceLadder.isShown()) {
    ladder.layout();
    ladder.render(lastBids.slice(0, currentDepth()), lastAsks.slice(0, currentDepth()));
  }
}

function switchDepthView() {
  OrloViewsUi.changeDepthView({ view: priceLadder.isShown() ? 'montage' : 'price_ladder' });
}

function onDepthUpdate(p) {
  // A new ladder comes from a market message that just arrived: the feed is not stale.
  if (feedStale) setStale(null);
  lastBids = Array.isArray(p.bids) ? p.bids : [];
  lastAsks = Array.isArray(p.asks) ? p.asks : [];
  priceLadder.render(p);
  if (!priceLadder.isShown()) ladder.render(lastBids, lastAsks);

  setText(el.tobBid, isNum(p.best_bid) ? fmtPrice(p.best_bid) : '--');
  setText(el.tobAsk, isNum(p.best_ask) ? fmtPrice(p.best_ask) : '--');
  setText(el.tobSpread, isNum(p.spread) ? p.spread.toFixed(4) : '--');

  setText(el.updateCount, 'Updates: ' + (p.update_count ?? 0));
  setText(el.spreadDisplay, isNum(p.spread) ? 'Spread: $' + fmtPrice(p.spread) : 'Spread: --');

  updateStats(p);
  // The bars are drawn with the ladder, inside the update, rather than after the delivered script.
  for (const bar of bars) bar.flush();
}

// ---- depth control ----

function currentDepth() {
  return parseInt(el.depthSlider.value, 10);
}

function applyDepth(depth) {
  el.depthValue.textContent = String(depth);
  if (!priceLadder.isShown()) ladder.render(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  if (depthDebounceTimer !== null) clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    fireAndForget('set_depth', { depth: depth });
  }, DEPTH_DEBOUNCE_MS);
}

function stepDepth(delta) {
  const next = currentDepth() + delta;
  if (next < DEPTH_MIN || next > DEPTH_MAX) return;
  el.depthSlider.value = String(next);
  applyDepth(next);
}

// ---- feed health ----

const GATEWAY_NOTICES = {
  1100: 'gateway lost',
  1101: 'gateway back, data lost',
};

function fmtAge(ms) {
  if (ms < 1000) return Math.floor(ms) + ' ms';
  if (ms < 60000) return (Math.floor(ms / 100) / 10).toFixed(1) + ' s';
  return Math.floor(ms / 1000) + ' s';
}

function countText(v) {
  return isNum(v) ? String(v) : '--';
}

function showWarning() {
  el.statusDot.classList.toggle('warning', feedState === 'reconnecting' || feedStale);
}

function setStale(seconds) {
  const wasStale = feedStale;
  feedStale = seconds !== null;
  if (feedStale) {
    setText(el.staleBadge, 'STALE ' + seconds + 's');
    el.staleBadge.classList.remove('hidden');
    el.bookSide.classList.add('stale');
  } else if (wasStale) {
    el.staleBadge.classList.add('hidden');
    setText(el.staleBadge, '');
    el.bookSide.classList.remove('stale');
  }
  // The top of book is dimmed while the feed is stale.
  if (feedStale !== wasStale) tobBar.changed();
  showWarning();
}

function staleSeconds(p) {
  if (isNum(p.last_message_age_ms)) return Math.max(0, Math.floor(p.last_message_age_ms / 1000));
  if (connectedSince === null) connectedSince = performance.now();
  return Math.floor((performance.now() - connectedSince) / 1000);
}

function feedStateText(p) {
  const state = textOf(p.state);
  if (state === 'reconnecting') {
    const next = p.next_attempt_ms;
    return isNum(next) ? 'reconnecting in ' + Math.ceil(next / 1000) + ' s' : 'reconnecting';
  }
  if (state !== 'live') return state;
  return GATEWAY_NOTICES[p.gateway_notice] || '';
}

function highlightGaps() {
  el.feedGaps.classList.add('feed-alert');
  if (gapHighlightTimer !== null) clearTimeout(gapHighlightTimer);
  gapHighlightTimer = setTimeout(() => {
    gapHighlightTimer = null;
    el.feedGaps.classList.remove('feed-alert');
  }, GAP_HIGHLIGHT_MS);
}

function renderFeedHealth(p) {
  feedState = textOf(p.state);
  setText(el.feedState, feedStateText(p));
  setText(el.feedRate, countText(p.messages_per_second) + '/s');
  setText(el.feedAge, 'last ' + (isNum(p.last_message_age_ms) ? fmtAge(p.last_message_age_ms) : '--'));
  const missed = isNum(p.missed) && p.missed > 0 ? ' (' + p.missed + ' missed)' : '';
  setText(el.feedGaps, 'gaps ' + countText(p.gaps) + missed);
  setText(el.feedReconnects, 'reconnects ' + countText(p.reconnects));
  el.feedHealth.title = textOf(p.transport) + ', ' + countText(p.messages) + ' messages since connect';
  el.feedHealth.classList.remove('hidden');

  if (isNum(p.gaps)) {
    if (feedGaps !== null && p.gaps > feedGaps) highlightGaps();
    feedGaps = p.gaps;
  }
  setStale(p.stale === true ? staleSeconds(p) : null);
}

// A new connection or none: nothing shown belongs to it.
function clearFeedHealth(connectedNow) {
  feedState = null;
  feedGaps = connectedNow ? 0 : null;
  connectedSince = connectedNow ? performance.now() : null;
  if (gapHighlightTimer !== null) clearTimeout(gapHighlightTimer);
  gapHighlightTimer = null;
  el.feedGaps.classList.remove('feed-alert');
  el.feedHealth.classList.add('hidden');
  el.feedHealth.removeAttribute('title');
  for (const node of [el.feedState, el.feedRate, el.feedAge, el.feedGaps, el.feedReconnects]) setText(node, '');
  setStale(null);
}

// ---- company, LULD, depth status ----

function renderCompanyInfo(info) {
  if (!info) return;
  const name = info.long_name ?? '';
  const industry = info.industry ?? '';
  const category = info.category ?? '';
  let text = String(name);
  if (industry !== '' || category !== '') text += ' | ' + industry + ' / ' + category;
  el.companyInfo.textContent = text;
}

function hideLuld() {
  el.luldBar.style.display = 'none';
  el.luldUp.textContent = '--';
  el.luldDown.textContent = '--';
}

function renderDepthStatus(text) {
  if (typeof text === 'string' && text !== '') {
    el.depthStatusBar.textContent = text;
    el.depthStatusBar.classList.remove('hidden');
  } else {
    el.depthStatusBar.textContent = '';
    el.depthStatusBar.classList.add('hidden');
  }
}

// ---- connect / disconnect ----

async function handleConnect() {
  const symbol = el.symbolInput.value.trim().toUpperCase();
  if (symbol === '') return;
  el.symbolInput.value = symbol;

  el.statusText.textContent = 'Connecting\u2026';
  el.connectBtn.disabled = true;

  tape.clear();
  resetStats();

  try {
    await invoke('connect', { symbol: symbol, depth: currentDepth() });
  } catch (err) {
    el.statusText.textContent = 'Error: ' + errorText(err);
    el.connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  el.connectBtn.disabled = true;
  try {
    await invoke('disconnect', {});
  } catch (err) {
    el.statusText.textContent = 'Error: ' + errorText(err);
  }
  el.connectBtn.disabled = false;
}

function onConnectionStatus(p) {
  connectionStatusSeen = true;
  connected = !!p.connected;
  if (connected) showConnected(protocolLabel(p.protocol));
  else showDisconnected();
  clearFeedHealth(connected);
  el.connectBtn.disabled = false;
}

// ---- settings dialog ----

function fillProtocolChoices() {
  for (const p of ORLO_PROTOCOLS) {
    const option = document.createElement('option');
    option.value = p.value;
    option.textContent = p.choice;
    el.settingsProtocol.appendChild(option);
  }
}

function isSettingsOpen() {
  return !el.settingsOverlay.classList.contains('hidden');
}

function showTunnelFields(protocol) {
  el.tunnelFields.style.display = protocol === 'quic-tunnel' ? 'block' : 'none';
  el.directFields.style.display = protocol === 'direct' ? 'block' : 'none';
}

// A whole number typed into a field, or null (which the backend refuses with a text naming the
// field) for anything else.
function integerField(input) {
  const text = input.value.trim();
  return /^-?\d+$/.test(text) ? Number(text) : null;
}

function maskApiKey() {
  el.settingsApiKey.type = 'password';
}

async function openSettings() {
  try {
    const s = (await invoke('get_settings', {})) || {};
    el.settingsRemote.value = s.remote ?? '';
    el.settingsApiKey.value = s.api_key ?? '';
    // The backend runs every protocol it does not know over WebSocket; show it that way.
    el.settingsProtocol.value = protocolRow(s.protocol || 'quic').value;
    el.settingsQuicUrl.value = s.quic_url ?? '';
    el.settingsTunnelQuicUrl.value = s.tunnel_quic_url ?? '';
    el.settingsTunnelHost.value = s.tunnel_ibkr_host ?? '';
  } catch (err) {
    console.error('get_settings failed:', errorText(err));
  }
  try {
    const d = (await invoke('get_direct_settings', {})) || {};
    el.settingsDirectHost.value = d.host ?? '';
    el.settingsDirectPort.value = d.port == null ? '' : String(d.port);
    el.settingsDirectClientId.value = d.client_id == null ? '' : String(d.client_id);
  } catch (err) {
    console.error('get_direct_settings failed:', errorText(err));
  }
  if (el.settingsApiKey.type !== 'password') {
    maskApiKey();
    el.apiKeyToggle.title = 'Show key';
  }
  // Announced as a change: every part of the dialog that depends on the protocol follows it.
  el.settingsProtocol.dispatchEvent(new Event('change'));
  el.settingsOverlay.classList.remove('hidden');
  el.settingsApiKey.focus();
}

function closeSettings() {
  el.settingsOverlay.classList.add('hidden');
}

async function saveSettings() {
  el.settingsSave.disabled = true;
  try {
    // The gateway first: the connection settings' save is the one that reconnects.
    if (el.settingsProtocol.value === 'direct') {
      await invoke('save_direct_settings', {
        host: el.settingsDirectHost.value.trim(),
        port: integerField(el.settingsDirectPort),
        clientId: integerField(el.settingsDirectClientId),
      });
    }
    await invoke('save_settings', {
      remote: el.settingsRemote.value.trim(),
      apiKey: el.settingsApiKey.value,
      protocol: el.settingsProtocol.value,
      quicUrl: el.settingsQuicUrl.value.trim(),
      tunnelQuicUrl: el.settingsTunnelQuicUrl.value.trim(),
      tunnelIbkrHost: el.settingsTunnelHost.value.trim(),
    });
    closeSettings();
  } catch (err) {
    alert('Failed to save settings: ' + errorText(err));
  }
  el.settingsSave.disabled = false;
}

// ---- keyboard ----

function isCtrlW(e) {
  return e.ctrlKey && (e.key === 'w' || e.key === 'W');
}

// Text fields of the settings dialog take "+", "-" and "=" as characters, not as depth steps.
function isTextEntry(target) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (target.type || 'text').toLowerCase();
  return type !== 'range' && type !== 'checkbox' && type !== 'button';
}

function onSymbolKeyDown(e) {
  if (isCtrlW(e)) {
    e.preventDefault();
    fireAndForget('close_window', {});
  } else if (e.key === 'Enter') {
    e.preventDefault();
    handleConnect();
  }
}

function onDocumentKeyDown(e) {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    openSettings();
    return;
  }
  if (e.key === 'Escape') {
    if (isSettingsOpen()) closeSettings();
    else openSettings();
    return;
  }
  if (document.activeElement === el.symbolInput) return;
  if (isCtrlW(e)) {
    e.preventDefault();
    fireAndForget('close_window', {});
    return;
  }
  if (e.ctrlKey || e.altKey || e.metaKey || isTextEntry(e.target)) return;
  if (e.key === '+' || e.key === '=') stepDepth(1);
  else if (e.key === '-') stepDepth(-1);
  else if (e.key === 'v' || e.key === 'V') switchDepthView();
  else if (priceLadder.isShown()) onPriceLadderKey(e);
}

// The price ladder's keys: "[" finer and "]" coarser rows, Space centres the column. Space on a
// focused control keeps its own meaning.
function onPriceLadderKey(e) {
  if (e.key === '[') stepGroupingKey(e, -1);
  else if (e.key === ']') stepGroupingKey(e, 1);
  else if (e.key === ' ' && !isPressable(e.target)) {
    e.preventDefault();
    priceLadder.recentre();
  }
}

function stepGroupingKey(e, delta) {
  e.preventDefault();
  priceLadder.stepGrouping(delta);
}

// Controls that Space works on themselves: buttons, check boxes, sliders, lists, links.
function isPressable(target) {
  return !!target && ['BUTTON', 'INPUT', 'SELECT', 'SUMMARY', 'A'].includes(target.tagName);
}

// ---- wiring ----

/// The handler of the most frequent event, called through this table so that a measurement of
/// the page (bench/page) can wrap it from outside.
export const handlers = { depthUpdate: onDepthUpdate };

function wire() {
  fillProtocolChoices();
  OrloViewsUi.setLadderRefresh(ladder.refresh);
  OrloViewsUi.onSettings(showDepthView);
  el.viewSelect.addEventListener('change', () => OrloViewsUi.changeDepthView({ view: el.viewSelect.value }));
  el.connectBtn.addEventListener('click', () => {
    if (connected) handleDisconnect();
    else handleConnect();
  });
  el.symbolInput.addEventListener('keydown', onSymbolKeyDown);
  document.addEventListener('keydown', onDocumentKeyDown);

  el.depthSlider.addEventListener('input', () => applyDepth(currentDepth()));

  el.statsCheckbox.addEventListener('change', () => {
    const visible = el.statsCheckbox.checked;
    setStatsVisible(visible);
    fireAndForget('set_stats_visible', { visible: visible });
  });
  el.aotCheckbox.addEventListener('change', () => {
    fireAndForget('set_always_on_top', { enabled: el.aotCheckbox.checked });
  });
  el.luldCheckbox.addEventListener('change', () => {
    const enabled = el.luldCheckbox.checked;
    if (!enabled) hideLuld();
    fireAndForget('set_luld_enabled', { enabled: enabled });
  });

  el.settingsBtn.addEventListener('click', () => openSettings());
  el.settingsCancel.addEventListener('click', () => closeSettings());
  el.settingsSave.addEventListener('click', () => saveSettings());
  el.settingsOverlay.addEventListener('click', (e) => {
    if (e.target === el.settingsOverlay) closeSettings();
  });
  el.settingsProtocol.addEventListener('change', () => showTunnelFields(el.settingsProtocol.value));
  el.apiKeyToggle.addEventListener('click', () => {
    const reveal = el.settingsApiKey.type === 'password';
    el.settingsApiKey.type = reveal ? 'text' : 'password';
    el.apiKeyToggle.title = reveal ? 'Hide key' : 'Show key';
  });

  listen('depth-update', (e) => handlers.depthUpdate(e.payload || {}));
  listen('connection-status', (e) => {
    onConnectionStatus(e.payload || {});
    priceLadder.onConnectionStatus(e.payload || {});
  });
  listen('company-info', (e) => renderCompanyInfo(e.payload));
  listen('trade-update', (e) => {
    tape.add(e.payload || {});
    priceLadder.onTrade(e.payload || {});
  });
  listen('luld-connection-status', (e) => {
    const on = !!(e.payload && e.payload.connected);
    el.luldDot.className = on ? 'luld-dot connected' : 'luld-dot disconnected';
    if (!on) hideLuld();
  });
  listen('luld-update', (e) => {
    const p = e.payload || {};
    el.luldUp.textContent = isNum(p.limit_up) ? fmtPrice(p.limit_up) : '--';
    el.luldDown.textContent = isNum(p.limit_down) ? fmtPrice(p.limit_down) : '--';
    el.luldBar.style.display = 'flex';
  });
  listen('depth-status', (e) => renderDepthStatus(e.payload));
  listen('feed-health', (e) => {
    renderFeedHealth(e.payload || {});
    priceLadder.onFeedHealth(e.payload || {});
  });
}

async function init() {
  try {
    const s = (await invoke('get_state', {})) || {};
    if (s.symbol) {
      el.symbolInput.value = s.symbol;
      priceLadder.setSymbol(s.symbol);
    }
    if (isNum(s.depth)) {
      el.depthSlider.value = String(s.depth);
      el.depthValue.textContent = String(s.depth);
    }
    // A "connection-status" event that came first is newer than this answer.
    if (s.connected && !connectionStatusSeen) {
      connected = true;
      connectedSince = performance.now();
      showConnected(s.symbol || 'Connected');
    }
    if (s.company_info) renderCompanyInfo(s.company_info);
    const statsVisible = s.stats_visible !== false;
    el.statsCheckbox.checked = statsVisible;
    setStatsVisible(statsVisible);
    el.aotCheckbox.checked = !!s.always_on_top;
  } catch (err) {
    console.error('init failed:', errorText(err));
  }
  if (!connected) el.symbolInput.focus();
}

wire();
init();
