'use strict';
// The alerts part of the page (alerts.js): the rules dialog and its commands, mute, the alert log
// and the large-print highlight in the tape, in headless Chromium through the fake shell bridge.

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, DEFAULT_STATE, text, calls, emit } = require('./harness');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

const PRINT_RULE = {
  id: 1,
  kind: 'large-print',
  symbol: null,
  enabled: true,
  min_size: 10000,
  cooldown_seconds: 5,
  sound: true,
};
const CROSS_RULE = {
  id: 4,
  kind: 'price-cross',
  symbol: 'ABAT',
  enabled: false,
  price: 12.5,
  source: 'ask',
  direction: 'up',
  hysteresis: 0.02,
  cooldown_seconds: 60,
  sound: false,
};

const listing = (rules, muted = 0) => ({ value: { rules, muted_seconds: muted } });
const display = (page, sel) => page.$eval(sel, (n) => getComputedStyle(n).display);
const visible = async (page, sel) => (await display(page, sel)) !== 'none';

async function waitForCalls(page, command, n) {
  await page.waitForFunction(
    ([c, k]) => window.__bridge.calls.filter((x) => x.command === c).length >= k,
    [command, n],
  );
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

async function openDialog(page) {
  const before = (await calls(page, 'list_alert_rules')).length;
  await page.click('#alerts-btn');
  await waitForCalls(page, 'list_alert_rules', before + 1);
}

const ruleRows = (page) =>
  page.$$eval('#alert-rules-body tr', (rows) =>
    rows.map((r) => ({ id: r.dataset.id, cells: Array.from(r.cells, (c) => c.textContent), cls: r.className })),
  );

describe('alerts dialog', () => {
  test('the bell opens the dialog with the rules from the backend', async () => {
    const page = await harness.open({ list_alert_rules: listing([PRINT_RULE, CROSS_RULE]) });
    assert.equal(await visible(page, '#alerts-overlay'), false);
    // The bell sits in the toolbar, before the settings gear.
    assert.equal(
      await page.$eval('#alerts-btn', (n) =>
        n.closest('#toolbar') !== null &&
        (n.compareDocumentPosition(document.getElementById('settings-btn')) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0),
      true,
    );
    await openDialog(page);
    assert.equal(await visible(page, '#alerts-overlay'), true);
    assert.deepEqual(await ruleRows(page), [
      { id: '1', cells: ['', 'Print \u2265 10000', 'All', '\u266a', 'EditDelete'], cls: '' },
      { id: '4', cells: ['', 'Ask crosses 12.50 up', 'ABAT', '', 'EditDelete'], cls: 'alert-rule-off' },
    ]);
    assert.deepEqual(
      await page.$$eval('#alert-rules-body .alert-rule-enabled', (n) => n.map((x) => x.checked)),
      [true, false],
    );
    assert.equal(await visible(page, '#alert-rules-empty'), false);
    assert.deepEqual(page.pageErrors, []);
  });

  test('with no rules the dialog says so', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await openDialog(page);
    assert.equal(await visible(page, '#alert-rules-empty'), true);
    assert.equal(await text(page, '#alert-rules-empty'), 'No alert rules yet.');
  });

  test('each kind shows only its own fields', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await openDialog(page);
    const shown = () =>
      page.$$eval('.alert-field[data-field]', (rows) =>
        rows.filter((r) => getComputedStyle(r).display !== 'none').map((r) => r.dataset.field),
      );
    const expected = {
      'large-print': ['minSize'],
      'price-cross': ['price', 'source', 'direction', 'hysteresis'],
      'luld-band': ['percent', 'hysteresis'],
      'pressure-z': ['direction', 'z', 'seconds', 'hysteresis'],
      'feed-stale': ['seconds'],
    };
    for (const [kind, fields] of Object.entries(expected)) {
      await page.selectOption('#alert-kind', kind);
      assert.deepEqual((await shown()).sort(), [...fields].sort(), kind);
    }
  });

  test('adding a rule sends the form as command arguments and reloads the list', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await openDialog(page);
    await page.selectOption('#alert-kind', 'price-cross');
    await page.fill('#alert-symbol', ' abat ');
    await page.fill('#alert-price', '12.5');
    await page.selectOption('#alert-source', 'ask');
    await page.selectOption('#alert-direction', 'up');
    await page.check('#alert-sound');
    await page.fill('#alert-cooldown', '30');
    await page.evaluate((r) => window.__bridge.respond('list_alert_rules', r), listing([CROSS_RULE]));
    await page.click('#alert-submit');
    await waitForCalls(page, 'list_alert_rules', 2);
    assert.deepEqual((await calls(page, 'add_alert_rule')).map((c) => c.args), [
      {
        kind: 'price-cross',
        enabled: true,
        sound: true,
        symbol: 'abat',
        price: 12.5,
        source: 'ask',
        direction: 'up',
        cooldownSeconds: 30,
      },
    ]);
    assert.equal((await ruleRows(page)).length, 1);
    assert.equal(await page.$eval('#alert-price', (n) => n.value), '', 'the form is cleared');
    assert.equal(await text(page, '#alerts-error'), '');
  });

  test('a refused rule shows the backend text and keeps the form', async () => {
    const page = await harness.open({
      list_alert_rules: listing([]),
      add_alert_rule: { errorObject: 'minSize must be a whole number of shares from 1 to 1000000000000' },
    });
    await openDialog(page);
    await page.fill('#alert-minSize', '0');
    await page.click('#alert-submit');
    await waitForCalls(page, 'add_alert_rule', 1);
    await page.waitForFunction(() => document.getElementById('alerts-error').textContent !== '');
    assert.equal(await text(page, '#alerts-error'), 'minSize must be a whole number of shares from 1 to 1000000000000');
    assert.equal(await page.$eval('#alert-minSize', (n) => n.value), '0');
    assert.equal(await page.$eval('#alert-submit', (n) => n.disabled), false);
  });

  test('edit fills the form from the rule and saves it under its id', async () => {
    const page = await harness.open({ list_alert_rules: listing([PRINT_RULE, CROSS_RULE]) });
    await openDialog(page);
    await page.click('#alert-rules-body tr[data-id="4"] .alert-rule-edit');
    assert.equal(await text(page, '#alert-submit'), 'Save rule');
    assert.equal(await page.$eval('#alert-kind', (n) => n.value), 'price-cross');
    assert.equal(await page.$eval('#alert-symbol', (n) => n.value), 'ABAT');
    assert.equal(await page.$eval('#alert-price', (n) => n.value), '12.5');
    assert.equal(await page.$eval('#alert-hysteresis', (n) => n.value), '0.02');
    assert.equal(await page.$eval('#alert-enabled', (n) => n.checked), false);
    await page.fill('#alert-price', '13');
    await page.click('#alert-submit');
    await waitForCalls(page, 'update_alert_rule', 1);
    assert.deepEqual((await calls(page, 'update_alert_rule'))[0].args, {
      id: 4,
      kind: 'price-cross',
      enabled: false,
      sound: false,
      symbol: 'ABAT',
      price: 13,
      source: 'ask',
      direction: 'up',
      hysteresis: 0.02,
      cooldownSeconds: 60,
    });
    await waitForCalls(page, 'list_alert_rules', 2);
    assert.equal(await text(page, '#alert-submit'), 'Add rule');
  });

  test('the enabled box and delete act on their rule', async () => {
    const page = await harness.open({ list_alert_rules: listing([PRINT_RULE]) });
    await openDialog(page);
    // The list is re-read after the change; the backend then has the rule disabled.
    await page.evaluate((r) => window.__bridge.respond('list_alert_rules', r), listing([{ ...PRINT_RULE, enabled: false }]));
    await page.uncheck('#alert-rules-body tr[data-id="1"] .alert-rule-enabled');
    await waitForCalls(page, 'update_alert_rule', 1);
    assert.deepEqual((await calls(page, 'update_alert_rule'))[0].args, {
      id: 1,
      kind: 'large-print',
      enabled: false,
      sound: true,
      minSize: 10000,
      cooldownSeconds: 5,
    });
    await waitForCalls(page, 'list_alert_rules', 2);
    assert.equal((await ruleRows(page))[0].cls, 'alert-rule-off');
    await page.click('#alert-rules-body tr[data-id="1"] .alert-rule-delete');
    await waitForCalls(page, 'delete_alert_rule', 1);
    assert.deepEqual((await calls(page, 'delete_alert_rule'))[0].args, { id: 1 });
  });

  test('mute for a while and unmute', async () => {
    const page = await harness.open({
      list_alert_rules: listing([]),
      mute_alerts: { value: { muted_seconds: 900 } },
    });
    await openDialog(page);
    await page.selectOption('#alerts-mute-minutes', '15');
    await page.click('#alerts-mute');
    await waitForCalls(page, 'mute_alerts', 1);
    assert.deepEqual((await calls(page, 'mute_alerts'))[0].args, { minutes: 15 });
    assert.equal(await text(page, '#alerts-mute-status'), 'Muted for 15 min');
    assert.match(await page.$eval('#alerts-btn', (n) => n.className), /\bmuted\b/);
    assert.equal(await visible(page, '#alerts-unmute'), true);

    await page.evaluate(() => window.__bridge.respond('mute_alerts', { value: { muted_seconds: 0 } }));
    await page.click('#alerts-unmute');
    await waitForCalls(page, 'mute_alerts', 2);
    assert.deepEqual((await calls(page, 'mute_alerts'))[1].args, { minutes: 0 });
    assert.equal(await text(page, '#alerts-mute-status'), '');
    assert.doesNotMatch(await page.$eval('#alerts-btn', (n) => n.className), /\bmuted\b/);
  });

  test('Escape closes the alerts dialog and does not open the settings dialog', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await openDialog(page);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#alerts-overlay'), false);
    assert.equal(await visible(page, '#settings-overlay'), false);
    assert.equal((await calls(page, 'get_settings')).length, 0);
  });

  test('typing "-" into a dialog field does not step the depth', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await openDialog(page);
    await page.focus('#alert-submit');
    await page.keyboard.press('-');
    await page.keyboard.press('+');
    assert.equal(await text(page, '#depth-value'), '10');
  });
});

describe('alert log', () => {
  const alert = (over = {}) => ({
    time_ms: new Date(2026, 11, 16, 14, 5, 9).getTime(),
    rule_id: 1,
    kind: 'large-print',
    symbol: 'ABAT',
    rule: 'Print \u2265 10000',
    value: 25000,
    text: '25000 shares at 190.50',
    muted: false,
    ...over,
  });
  const logRows = (page) =>
    page.$$eval('#alert-log-body tr', (rows) =>
      rows.map((r) => ({ cls: r.className, cells: Array.from(r.cells, (c) => c.textContent) })),
    );

  test('alerts are logged newest first with time, rule and value; the bell counts unseen ones', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await emit(page, 'alert', alert());
    await emit(page, 'alert', alert({ kind: 'pressure-z', rule: '|Z| \u2265 2 for 5 s', value: -2.3149,
      text: 'Z-score -2.31 beyond -2 for 5 s', muted: true, time_ms: new Date(2026, 11, 16, 14, 6, 0).getTime() }));
    assert.equal(await visible(page, '#alerts-badge'), true);
    assert.equal(await text(page, '#alerts-badge'), '2');
    await openDialog(page);
    assert.equal(await visible(page, '#alerts-badge'), false);
    assert.deepEqual(await logRows(page), [
      { cls: 'alert-muted', cells: ['14:06:00', 'ABAT', '|Z| \u2265 2 for 5 s', '-2.31', 'Z-score -2.31 beyond -2 for 5 s'] },
      { cls: '', cells: ['14:05:09', 'ABAT', 'Print \u2265 10000', '25000', '25000 shares at 190.50'] },
    ]);
    // While the dialog is open new alerts are seen at once.
    await emit(page, 'alert', alert());
    assert.equal(await visible(page, '#alerts-badge'), false);
    assert.equal((await logRows(page)).length, 3);
  });

  test('texts are shown as text, never as markup', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await emit(page, 'alert', alert({ symbol: '<img src=x id=injected>', text: '<b>bold</b>' }));
    await openDialog(page);
    const rows = await logRows(page);
    assert.equal(rows[0].cells[1], '<img src=x id=injected>');
    assert.equal(rows[0].cells[4], '<b>bold</b>');
    assert.equal(await page.$('#injected'), null);
    assert.equal(await page.$('#alert-log-body b'), null);
  });

  test('the log keeps the newest 200 alerts', async () => {
    const page = await harness.open({ list_alert_rules: listing([]) });
    await page.evaluate(() => {
      for (let i = 0; i < 205; i += 1) {
        window.__bridge.emit('alert', { time_ms: 0, rule: 'r', value: i, text: 't' + i, symbol: 'ABAT' });
      }
    });
    const rows = await logRows(page);
    assert.equal(rows.length, 200);
    assert.equal(rows[0].cells[4], 't204');
    assert.equal(rows[199].cells[4], 't5');
  });
});

describe('large prints in the tape', () => {
  const trade = (size, price = 10) => ({ time: '09:30:00', price, size, exchange: 'NSDQ' });
  const tapeClasses = (page) => page.$$eval('#tas-body tr', (rows) => rows.map((r) => r.className));

  test('prints at or above an enabled rule\'s size are highlighted', async () => {
    const page = await harness.open({
      get_state: { value: { ...DEFAULT_STATE, symbol: 'ABAT', connected: true } },
      list_alert_rules: listing([{ ...PRINT_RULE, min_size: 1000 }, { ...PRINT_RULE, id: 2, min_size: 50, enabled: false },
        { ...PRINT_RULE, id: 3, min_size: 10, symbol: 'MSFT' }]),
    });
    await waitForCalls(page, 'list_alert_rules', 1);
    await emit(page, 'trade-update', trade(999));
    await emit(page, 'trade-update', trade(1000));
    await emit(page, 'trade-update', trade(1500));
    const classes = await tapeClasses(page);
    assert.equal(classes.length, 3);
    assert.match(classes[0], /\btas-large\b/);
    assert.match(classes[1], /\btas-large\b/);
    assert.doesNotMatch(classes[2], /\btas-large\b/);
  });

  test('a rule for another symbol does not highlight; switching to its symbol does', async () => {
    const page = await harness.open({
      get_state: { value: { ...DEFAULT_STATE, symbol: 'ABAT', connected: true } },
      list_alert_rules: listing([{ ...PRINT_RULE, min_size: 100, symbol: 'MSFT' }]),
    });
    await waitForCalls(page, 'list_alert_rules', 1);
    await emit(page, 'trade-update', trade(500));
    assert.doesNotMatch((await tapeClasses(page))[0], /\btas-large\b/);
    await emit(page, 'connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10, protocol: 'ws' });
    await emit(page, 'trade-update', trade(500));
    assert.match((await tapeClasses(page))[0], /\btas-large\b/);
  });
});

describe('large prints in a full tape', () => {
  test('a reused tape row loses the highlight of the print it showed before', async () => {
    const page = await harness.open({
      get_state: { value: { ...DEFAULT_STATE, symbol: 'ABAT', connected: true } },
      list_alert_rules: listing([{ ...PRINT_RULE, min_size: 1000 }]),
    });
    await waitForCalls(page, 'list_alert_rules', 1);
    await page.evaluate(() => {
      const sizes = [];
      for (let i = 0; i < 200; i += 1) sizes.push(i === 0 ? 5000 : 10);
      for (const size of sizes) window.__bridge.emit('trade-update', { time: 't', price: 10, size, exchange: 'X' });
      // The tape is full: the next print takes over the bottom row, which showed the 5000.
      window.__bridge.emit('trade-update', { time: 't', price: 10, size: 20, exchange: 'X' });
    });
    const classes = await page.$$eval('#tas-body tr', (rows) => rows.map((r) => r.className));
    assert.equal(classes.length, 200);
    assert.equal(classes.filter((c) => /\btas-large\b/.test(c)).length, 0);
  });
});
