'use strict';
// Launches Debian's Chromium with playwright-core and opens the page with a fake shell bridge.

const { chromium } = require('playwright-core');
const { startServer } = require('./server');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--headless',
];

// Runs in the page before any page script. Plays the shell's part: `invoke` answers from a script of
// responses and records every call; `listen` keeps handlers so the test can fire events.
// A response is {value: v} (resolve), {error: text} (reject with the text), {errorObject: text}
// (reject with an Error, as WebKit's reply does) or {pending: true} (settled later by the test).
function fakeBridge(script) {
  const responses = script.responses || {};
  const listeners = {};
  const pending = {};
  const bridge = {
    calls: [],
    cspViolations: [],
    alerts: [],
    emit(event, payload) {
      for (const h of listeners[event] || []) h({ event, payload });
    },
    respond(command, response) {
      responses[command] = response;
    },
    settle(command, outcome) {
      const p = pending[command].shift();
      if ('error' in outcome) p.reject(outcome.error);
      else p.resolve(outcome.value);
    },
    listenedEvents() {
      return Object.keys(listeners).sort();
    },
  };
  window.__bridge = bridge;
  window.invoke = function (command, args) {
    bridge.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const r = responses[command] || { value: null };
    if (r.pending) {
      return new Promise((resolve, reject) => {
        (pending[command] = pending[command] || []).push({ resolve, reject });
      });
    }
    if ('error' in r) return Promise.reject(r.error);
    if ('errorObject' in r) return Promise.reject(new Error(r.errorObject));
    return Promise.resolve(JSON.parse(JSON.stringify(r.value)));
  };
  window.listen = function (event, handler) {
    (listeners[event] = listeners[event] || []).push(handler);
    return () => {
      listeners[event] = listeners[event].filter((h) => h !== handler);
    };
  };
  window.alert = (text) => bridge.alerts.push(String(text));
  document.addEventListener('securitypolicyviolation', (e) => {
    bridge.cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}

const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

// Makes the page's modules globals, for tests that look inside them (the page itself keeps none).
// Again after a reload.
function exposeModules(page) {
  return page.evaluate(async () => {
    const [ui, heatmap, views, alerts, replay] = await Promise.all(
      ['./views-ui.js', './heatmap.js', './views.js', './alerts.js', './replay.js'].map((m) => import(m)));
    Object.assign(window, { OrloViewsUi: ui.OrloViewsUi, OrloHeatmap: heatmap.OrloHeatmap, OrloViews: views.OrloViews,
      Alerts: alerts.Alerts, OrloReplay: replay.OrloReplay });
  });
}

class Harness {
  async start() {
    const { server, url } = await startServer();
    this.server = server;
    this.url = url;
    this.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  }

  // Closes the pages opened since the last call; each test starts from a fresh context.
  async closePages() {
    const contexts = this.contexts || [];
    this.contexts = [];
    await Promise.all(contexts.map((c) => c.close()));
  }

  async stop() {
    await this.closePages();
    if (this.browser) await this.browser.close();
    if (this.server) await new Promise((r) => this.server.close(r));
  }

  // Opens the page; `responses` maps command names to scripted answers (see fakeBridge).
  // `options.init`: a function, or a list run in order, run in the page before its scripts (e.g. to
  // record canvas calls);
  // `options.deviceScaleFactor`: the device pixel ratio.
  async open(responses = {}, options = {}) {
    const context = await this.browser.newContext({
      viewport: { width: 760, height: 450 },
      deviceScaleFactor: options.deviceScaleFactor || 1,
    });
    (this.contexts = this.contexts || []).push(context);
    const page = await context.newPage();
    page.consoleMessages = [];
    page.pageErrors = [];
    page.on('console', (m) => page.consoleMessages.push(m.type() + ': ' + m.text()));
    page.on('pageerror', (e) => page.pageErrors.push(String(e)));
    const script = {
      responses: {
        get_state: { value: DEFAULT_STATE },
        get_version: { value: '0.9.85 (f0d45912)' },
        ...responses,
      },
    };
    await page.addInitScript(fakeBridge, script);
    for (const init of [].concat(options.init || [])) await page.addInitScript(init);
    await page.goto(this.url);
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'get_state'));
    await exposeModules(page);
    // Let init's await settle.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    return page;
  }
}

// A "depth-update" payload: an empty book and neutral statistics unless `overrides` says otherwise.
function depthPayload(overrides = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...overrides,
  };
}

// Helpers that read the page.
const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const cls = (page, sel) => page.$eval(sel, (n) => n.className);
const calls = (page, command) =>
  page.evaluate((c) => window.__bridge.calls.filter((x) => !c || x.command === c), command);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
// Resolves after the page's next frame callbacks have run (a scroll, and what it draws, is seen by then).
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

// Makes a toolbar control reachable as a person would: a control folded into the toolbar's menu
// (narrow window) becomes visible once the menu's button is pressed.
async function reveal(page, sel) {
  // The toolbar settles its layout on the next frame after a control appears or the size changes.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  if (await page.isVisible(sel)) return;
  await page.click('#toolbar-more');
  await page.waitForSelector(sel, { state: 'visible', timeout: 2000 });
}

module.exports = { Harness, exposeModules, DEFAULT_STATE, text, cls, calls, emit, nextFrame, depthPayload, reveal };
