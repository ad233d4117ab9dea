// Orlo alerts: the rules dialog, the alert log and the highlight of large prints in the tape.
//
// The rules live in the backend, which evaluates them as data arrives (also while this window is
// hidden) and sends one "alert" event per firing: {time_ms, rule_id, kind, symbol, rule, value,
// text, muted}. Commands: list_alert_rules, add_alert_rule, update_alert_rule, delete_alert_rule,
// mute_alerts. Every text shown here is set with textContent.

import { fmtPrice } from './format.js';

export const Alerts = (() => {
  const MAX_LOG_ROWS = 200;
  const KINDS = [
    ['large-print', 'Large print'],
    ['price-cross', 'Price crosses a level'],
    ['luld-band', 'Near the LULD band'],
    ['pressure-z', 'Book pressure z-score'],
    ['feed-stale', 'Feed stale'],
  ];
  // Which inputs each kind shows, and the argument each input becomes.
  const FIELDS = {
    'large-print': ['minSize'],
    'price-cross': ['price', 'source', 'direction', 'hysteresis'],
    'luld-band': ['percent', 'hysteresis'],
    'pressure-z': ['z', 'direction', 'seconds', 'hysteresis'],
    'feed-stale': ['seconds'],
  };
  const NUMBER_FIELDS = ['minSize', 'price', 'percent', 'z', 'seconds', 'hysteresis'];
  const LABELS = {
    minSize: 'Shares at least',
    price: 'Price level',
    source: 'Price',
    direction: 'Direction',
    percent: 'Within % of band',
    z: 'Z-score beyond \u00b1',
    seconds: 'Seconds',
    hysteresis: 'Hysteresis',
  };
  // Rule fields as the backend returns them (snake_case) for each argument (camelCase).
  const RESULT_KEY = { minSize: 'min_size' };

  let rules = [];
  let currentSymbol = null;
  let editingId = null;
  let unseen = 0;
  let mutedUntil = 0; // Date.now() milliseconds
  let muteTimer = null;

  const ui = {};

  // ---- small DOM helpers ----

  function make(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'text') node.textContent = v;
      else if (k === 'className') node.className = v;
      else node.setAttribute(k, v);
    }
    for (const c of children || []) node.append(c);
    return node;
  }

  function select(id, options) {
    return make(
      'select',
      { id, className: 'modal-input' },
      options.map(([value, label]) => make('option', { value, text: label })),
    );
  }

  function errText(err) {
    return err instanceof Error ? err.message : String(err);
  }

  function num(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  function two(n) {
    return String(n).padStart(2, '0');
  }

  function clock(ms) {
    const d = new Date(ms);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // ---- building the dialog ----

  function build() {
    // The bell itself is part of the toolbar's markup (an icon of the page's own, not a font glyph).
    ui.button = document.getElementById('alerts-btn');
    ui.badge = make('span', { id: 'alerts-badge', className: 'hidden' });
    ui.button.append(ui.badge);

    ui.rulesBody = make('tbody', { id: 'alert-rules-body' });
    ui.rulesEmpty = make('div', { id: 'alert-rules-empty', className: 'alerts-note', text: 'No alert rules yet.' });

    ui.kind = select('alert-kind', KINDS);
    ui.symbol = make('input', {
      id: 'alert-symbol',
      className: 'modal-input',
      type: 'text',
      placeholder: 'all symbols',
      spellcheck: 'false',
      autocomplete: 'off',
    });
    ui.inputs = {
      minSize: make('input', { id: 'alert-minSize', className: 'modal-input', type: 'number', min: '1', step: '1' }),
      price: make('input', { id: 'alert-price', className: 'modal-input', type: 'number', min: '0', step: 'any' }),
      source: select('alert-source', [['last', 'Last trade'], ['bid', 'Best bid'], ['ask', 'Best ask']]),
      direction: select('alert-direction', [['either', 'Either way'], ['up', 'Up'], ['down', 'Down']]),
      percent: make('input', { id: 'alert-percent', className: 'modal-input', type: 'number', min: '0', step: 'any' }),
      z: make('input', { id: 'alert-z', className: 'modal-input', type: 'number', min: '0', step: 'any' }),
      seconds: make('input', { id: 'alert-seconds', className: 'modal-input', type: 'number', min: '0', step: 'any' }),
      hysteresis: make('input', {
        id: 'alert-hysteresis',
        className: 'modal-input',
        type: 'number',
        min: '0',
        step: 'any',
        placeholder: 'default',
      }),
    };
    ui.fieldRows = {};
    const fieldNodes = [];
    for (const [name, input] of Object.entries(ui.inputs)) {
      const row = make('div', { className: 'alert-field', 'data-field': name }, [
        make('label', { className: 'modal-label', for: input.id, text: LABELS[name] }),
        input,
      ]);
      ui.fieldRows[name] = row;
      fieldNodes.push(row);
    }
    ui.cooldown = make('input', {
      id: 'alert-cooldown',
      className: 'modal-input',
      type: 'number',
      min: '0',
      step: 'any',
      placeholder: 'default',
    });
    ui.sound = make('input', { id: 'alert-sound', type: 'checkbox' });
    ui.enabled = make('input', { id: 'alert-enabled', type: 'checkbox' });
    ui.enabled.checked = true;
    ui.submit = make('button', { id: 'alert-submit', type: 'button', text: 'Add rule' });
    ui.cancelEdit = make('button', { id: 'alert-cancel-edit', type: 'button', className: 'hidden', text: 'New rule' });
    ui.error = make('div', { id: 'alerts-error', className: 'alerts-error' });

    ui.muteSelect = select('alerts-mute-minutes', [['5', '5 min'], ['15', '15 min'], ['30', '30 min'], ['60', '1 hour']]);
    ui.muteBtn = make('button', { id: 'alerts-mute', type: 'button', text: 'Mute' });
    ui.unmuteBtn = make('button', { id: 'alerts-unmute', type: 'button', className: 'hidden', text: 'Unmute' });
    ui.muteStatus = make('span', { id: 'alerts-mute-status', className: 'alerts-note' });

    ui.logBody = make('tbody', { id: 'alert-log-body' });
    ui.close = make('button', { id: 'alerts-close', type: 'button', text: 'Close' });

    ui.dialog = make('div', { className: 'modal-dialog alerts-dialog' }, [
      make('div', { className: 'modal-header', text: 'Alerts' }),
      make('div', { className: 'modal-body alerts-body' }, [
        make('div', { className: 'alerts-section', text: 'Rules' }),
        make('table', { id: 'alert-rules', className: 'alerts-table' }, [ui.rulesBody]),
        ui.rulesEmpty,
        make('div', { className: 'alerts-section', id: 'alert-form-title', text: 'New rule' }),
        make('div', { className: 'alert-form' }, [
          make('div', { className: 'alert-field' }, [
            make('label', { className: 'modal-label', for: 'alert-kind', text: 'Kind' }),
            ui.kind,
          ]),
          make('div', { className: 'alert-field' }, [
            make('label', { className: 'modal-label', for: 'alert-symbol', text: 'Symbol' }),
            ui.symbol,
          ]),
          ...fieldNodes,
          make('div', { className: 'alert-field' }, [
            make('label', { className: 'modal-label', for: 'alert-cooldown', text: 'Cool-down (s)' }),
            ui.cooldown,
          ]),
          make('label', { className: 'alert-check' }, [ui.sound, 'Sound']),
          make('label', { className: 'alert-check' }, [ui.enabled, 'Enabled']),
        ]),
        make('div', { className: 'alert-actions' }, [ui.submit, ui.cancelEdit]),
        ui.error,
        make('div', { className: 'alerts-section', text: 'Mute' }),
        make('div', { className: 'alert-actions' }, [ui.muteSelect, ui.muteBtn, ui.unmuteBtn, ui.muteStatus]),
        make('div', { className: 'alerts-section', text: 'Log' }),
        make('div', { className: 'alert-log-scroll' }, [
          make('table', { id: 'alert-log', className: 'alerts-table' }, [ui.logBody]),
        ]),
      ]),
      make('div', { className: 'modal-footer' }, [ui.close]),
    ]);
    ui.overlay = make('div', { id: 'alerts-overlay', className: 'modal-overlay hidden' }, [ui.dialog]);
    document.body.append(ui.overlay);
    showFields();
  }

  // ---- rules ----

  function showFields() {
    const wanted = FIELDS[ui.kind.value] || [];
    for (const [name, row] of Object.entries(ui.fieldRows)) row.classList.toggle('hidden', !wanted.includes(name));
  }

  function describe(rule) {
    switch (rule.kind) {
      case 'large-print':
        return 'Print \u2265 ' + rule.min_size;
      case 'price-cross': {
        const src = { last: 'Last', bid: 'Bid', ask: 'Ask' }[rule.source] || 'Last';
        return src + ' crosses ' + fmtPrice(rule.price) + (rule.direction !== 'either' ? ' ' + rule.direction : '');
      }
      case 'luld-band':
        return 'Within ' + rule.percent + '% of LULD band';
      case 'pressure-z': {
        const sign = rule.direction === 'up' ? 'Z \u2265 +' : rule.direction === 'down' ? 'Z \u2264 -' : '|Z| \u2265 ';
        return sign + rule.z + ' for ' + rule.seconds + ' s';
      }
      case 'feed-stale':
        return 'No data for > ' + rule.seconds + ' s';
      default:
        return String(rule.kind);
    }
  }

  function renderRules() {
    const rows = rules.map((rule) => {
      const enabled = make('input', { type: 'checkbox', className: 'alert-rule-enabled', title: 'Enabled' });
      enabled.checked = !!rule.enabled;
      enabled.addEventListener('change', () => setEnabled(rule, enabled.checked));
      const edit = make('button', { type: 'button', className: 'alert-rule-edit', text: 'Edit' });
      edit.addEventListener('click', () => startEdit(rule));
      const del = make('button', { type: 'button', className: 'alert-rule-delete', text: 'Delete' });
      del.addEventListener('click', () => removeRule(rule));
      const tr = make('tr', { 'data-id': String(rule.id) }, [
        make('td', {}, [enabled]),
        make('td', { className: 'alert-rule-text', text: describe(rule) }),
        make('td', { className: 'alert-rule-symbol', text: rule.symbol || 'All' }),
        make('td', { className: 'alert-rule-sound', text: rule.sound ? '\u266a' : '' }),
        make('td', {}, [edit, del]),
      ]);
      if (!rule.enabled) tr.classList.add('alert-rule-off');
      return tr;
    });
    ui.rulesBody.replaceChildren(...rows);
    ui.rulesEmpty.classList.toggle('hidden', rules.length > 0);
  }

  function resetForm() {
    editingId = null;
    ui.submit.textContent = 'Add rule';
    ui.cancelEdit.classList.add('hidden');
    document.getElementById('alert-form-title').textContent = 'New rule';
    for (const input of Object.values(ui.inputs)) if (input.tagName === 'INPUT') input.value = '';
    ui.inputs.source.value = 'last';
    ui.inputs.direction.value = 'either';
    ui.symbol.value = '';
    ui.cooldown.value = '';
    ui.sound.checked = false;
    ui.enabled.checked = true;
    ui.error.textContent = '';
    showFields();
  }

  function startEdit(rule) {
    resetForm();
    editingId = rule.id;
    ui.submit.textContent = 'Save rule';
    ui.cancelEdit.classList.remove('hidden');
    document.getElementById('alert-form-title').textContent = 'Edit rule';
    ui.kind.value = rule.kind;
    ui.symbol.value = rule.symbol || '';
    for (const name of FIELDS[rule.kind] || []) {
      const value = rule[RESULT_KEY[name] || name];
      if (value !== undefined && value !== null) ui.inputs[name].value = String(value);
    }
    ui.cooldown.value = num(rule.cooldown_seconds) ? String(rule.cooldown_seconds) : '';
    ui.sound.checked = !!rule.sound;
    ui.enabled.checked = !!rule.enabled;
    showFields();
  }

  // The command arguments for the form; empty optional numbers are left to the backend's defaults.
  function formArgs() {
    const args = { kind: ui.kind.value, enabled: ui.enabled.checked, sound: ui.sound.checked };
    const symbol = ui.symbol.value.trim();
    if (symbol !== '') args.symbol = symbol;
    for (const name of FIELDS[args.kind] || []) {
      const input = ui.inputs[name];
      if (NUMBER_FIELDS.includes(name)) {
        if (input.value.trim() !== '') args[name] = Number(input.value);
      } else {
        args[name] = input.value;
      }
    }
    if (ui.cooldown.value.trim() !== '') args.cooldownSeconds = Number(ui.cooldown.value);
    return args;
  }

  // The arguments that recreate `rule` as it is, for commands that change one thing of it.
  function ruleArgs(rule) {
    const args = { kind: rule.kind, enabled: !!rule.enabled, sound: !!rule.sound };
    if (rule.symbol) args.symbol = rule.symbol;
    for (const name of FIELDS[rule.kind] || []) {
      const value = rule[RESULT_KEY[name] || name];
      if (value !== undefined && value !== null) args[name] = value;
    }
    if (num(rule.cooldown_seconds)) args.cooldownSeconds = rule.cooldown_seconds;
    return args;
  }

  async function submit() {
    ui.submit.disabled = true;
    ui.error.textContent = '';
    try {
      if (editingId === null) {
        await invoke('add_alert_rule', formArgs());
      } else {
        await invoke('update_alert_rule', { id: editingId, ...formArgs() });
      }
      resetForm();
      await refresh();
    } catch (err) {
      ui.error.textContent = errText(err);
    }
    ui.submit.disabled = false;
  }

  async function setEnabled(rule, enabled) {
    ui.error.textContent = '';
    try {
      await invoke('update_alert_rule', { id: rule.id, ...ruleArgs(rule), enabled });
    } catch (err) {
      ui.error.textContent = errText(err);
    }
    await refresh();
  }

  async function removeRule(rule) {
    ui.error.textContent = '';
    try {
      await invoke('delete_alert_rule', { id: rule.id });
      if (editingId === rule.id) resetForm();
    } catch (err) {
      ui.error.textContent = errText(err);
    }
    await refresh();
  }

  async function refresh() {
    try {
      const r = (await invoke('list_alert_rules', {})) || {};
      rules = Array.isArray(r.rules) ? r.rules : [];
      setMuted(num(r.muted_seconds) ? r.muted_seconds : 0);
    } catch (err) {
      console.error('list_alert_rules failed:', errText(err));
    }
    renderRules();
  }

  // ---- mute ----

  function setMuted(seconds) {
    mutedUntil = seconds > 0 ? Date.now() + seconds * 1000 : 0;
    showMute();
  }

  function showMute() {
    if (muteTimer !== null) {
      clearTimeout(muteTimer);
      muteTimer = null;
    }
    const left = mutedUntil - Date.now();
    const muted = left > 0;
    ui.button.classList.toggle('muted', muted);
    ui.unmuteBtn.classList.toggle('hidden', !muted);
    ui.muteStatus.textContent = muted ? 'Muted for ' + Math.ceil(left / 60000) + ' min' : '';
    if (muted) muteTimer = setTimeout(showMute, Math.min(left, 30000));
  }

  async function mute(minutes) {
    ui.error.textContent = '';
    try {
      const r = (await invoke('mute_alerts', { minutes })) || {};
      setMuted(num(r.muted_seconds) ? r.muted_seconds : 0);
    } catch (err) {
      ui.error.textContent = errText(err);
    }
  }

  // ---- the log ----

  function onAlert(a) {
    const value = num(a.value) ? String(Math.round(a.value * 100) / 100) : '';
    const tr = make('tr', { className: a.muted ? 'alert-muted' : '' }, [
      make('td', { className: 'alert-log-time', text: num(a.time_ms) ? clock(a.time_ms) : '' }),
      make('td', { className: 'alert-log-symbol', text: a.symbol == null ? '' : String(a.symbol) }),
      make('td', { className: 'alert-log-rule', text: a.rule == null ? '' : String(a.rule) }),
      make('td', { className: 'alert-log-value', text: value }),
      make('td', { className: 'alert-log-text', text: a.text == null ? '' : String(a.text) }),
    ]);
    ui.logBody.prepend(tr);
    while (ui.logBody.rows.length > MAX_LOG_ROWS) ui.logBody.lastElementChild.remove();
    if (!isOpen()) {
      unseen += 1;
      ui.badge.textContent = unseen > 99 ? '99+' : String(unseen);
      ui.badge.classList.remove('hidden');
    }
  }

  // ---- large prints in the tape ----

  // The smallest print size that an enabled large-print rule for the current symbol asks for.
  function largePrintSize() {
    let least = Infinity;
    for (const r of rules) {
      if (r.kind !== 'large-print' || !r.enabled) continue;
      if (r.symbol && r.symbol !== currentSymbol) continue;
      if (num(r.min_size) && r.min_size < least) least = r.min_size;
    }
    return least;
  }

  // Extra class for a tape row: "tas-large" for a print that a large-print rule would report.
  function tradeClass(trade) {
    const size = Number(trade && trade.size);
    return Number.isFinite(size) && size >= largePrintSize() ? 'tas-large' : '';
  }

  // ---- open / close ----

  function isOpen() {
    return !ui.overlay.classList.contains('hidden');
  }

  async function open() {
    unseen = 0;
    ui.badge.classList.add('hidden');
    ui.overlay.classList.remove('hidden');
    await refresh();
  }

  function close() {
    ui.overlay.classList.add('hidden');
  }

  function wire() {
    ui.button.addEventListener('click', () => open());
    ui.close.addEventListener('click', () => close());
    ui.overlay.addEventListener('click', (e) => {
      if (e.target === ui.overlay) close();
    });
    ui.kind.addEventListener('change', showFields);
    ui.submit.addEventListener('click', () => submit());
    ui.cancelEdit.addEventListener('click', () => resetForm());
    ui.muteBtn.addEventListener('click', () => mute(Number(ui.muteSelect.value)));
    ui.unmuteBtn.addEventListener('click', () => mute(0));
    // Escape closes this dialog (and only that) while it is open; the page's own Escape
    // handling (the settings dialog) must not see it.
    window.addEventListener(
      'keydown',
      (e) => {
        if (e.key === 'Escape' && isOpen()) {
          e.preventDefault();
          e.stopPropagation();
          close();
        }
      },
      true,
    );
    // Keys typed into the dialog's fields are not the page's shortcuts ("-" steps the depth).
    ui.dialog.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') e.stopPropagation();
    });

    listen('alert', (e) => onAlert(e.payload || {}));
    listen('connection-status', (e) => {
      const p = e.payload || {};
      if (p.connected) currentSymbol = p.symbol || null;
    });
  }

  async function init() {
    build();
    wire();
    try {
      const s = (await invoke('get_state', {})) || {};
      if (s.connected && s.symbol) currentSymbol = s.symbol;
    } catch (err) {
      console.error('get_state failed:', errText(err));
    }
    await refresh();
  }

  init();
  // tradeClass is asked by the tape renderer (main.js) for every row it draws.
  return { tradeClass, open, close };
})();
