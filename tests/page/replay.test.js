'use strict';
// The recording toggle, the replay bar and the recording fields of the settings dialog, in headless
// Chromium through the fake shell bridge.

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');

const { Harness, calls, cls, emit, reveal, text } = require('./harness');

const harness = new Harness();
before(() => harness.start());
afterEach(() => harness.closePages());
after(() => harness.stop());

const RECORDING = {
  recording: false,
  armed: false,
  file: null,
  size_limit_mb: 1024,
  replay_file: '/home/u/.local/share/orlo/recordings/ABAT-20260102T030405Z.orlorec',
  speed: 1,
  paused: false,
  recordings: ['/home/u/.local/share/orlo/recordings/ABAT-20260102T030405Z.orlorec'],
};

async function open(responses = {}) {
  const page = await harness.open({ get_recording: { value: RECORDING }, ...responses });
  await page.evaluate(() => OrloReplay.ready);
  return page;
}

const visible = (page, sel) => page.$eval(sel, (n) => getComputedStyle(n).display !== 'none');
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

describe('recording toggle', () => {
  test('click arms and disarms recording; the button follows the backend state', async () => {
    const page = await open();
    await reveal(page, '#record-btn');
    await page.click('#record-btn');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_recording')).map((c) => c.args), [{ enabled: true }]);

    await emit(page, 'recording-state', { recording: true, armed: true, file: '/r/ABAT.orlorec', message: '' });
    assert.match(await cls(page, '#record-btn'), /\barmed\b/);
    assert.match(await cls(page, '#record-btn'), /\brecording\b/);
    assert.match(await page.$eval('#record-btn', (n) => n.title), /\/r\/ABAT\.orlorec/);

    await reveal(page, '#record-btn');
    await page.click('#record-btn');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_recording')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);

    // A recording that ended by itself (size limit) turns the toggle off and says why.
    await emit(page, 'recording-state', {
      recording: false,
      armed: false,
      file: null,
      message: 'Recording stopped: size limit of 1024 MB reached',
    });
    assert.doesNotMatch(await cls(page, '#record-btn'), /\b(armed|recording)\b/);
    assert.equal(await page.$eval('#status-text', (n) => n.title), 'Recording stopped: size limit of 1024 MB reached');
  });

  test('a refused toggle shows the error text', async () => {
    const page = await open({ set_recording: { error: 'Recording failed: Permission denied' } });
    await reveal(page, '#record-btn');
    await page.click('#record-btn');
    await settle(page);
    assert.equal(await text(page, '#status-text'), 'Error: Recording failed: Permission denied');
    assert.equal(await page.$eval('#record-btn', (n) => n.disabled), false);
  });
});

describe('replay bar', () => {
  test('a replay connection shows "Replay", the recording clock, speed and pause', async () => {
    const page = await open();
    assert.equal(await visible(page, '#replay-bar'), false);

    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'replay' });
    assert.equal(await text(page, '#status-text'), 'Replay');
    assert.equal(await visible(page, '#replay-bar'), true);

    const t = Date.UTC(2026, 0, 2, 14, 30, 5);
    await emit(page, 'replay-clock', { time_ms: t, items: 10, finished: false, error: null, speed: 1, paused: false });
    // The recording's time in the viewer's zone, not now.
    const local = await page.evaluate((ms) => {
      const d = new Date(ms);
      return { day: d.getDate(), h: d.getHours(), m: d.getMinutes() };
    }, t);
    const pad = (n) => String(n).padStart(2, '0');
    assert.equal(await text(page, '#replay-clock'), `2026-01-${pad(local.day)} ${pad(local.h)}:${pad(local.m)}:05`);

    await reveal(page, '#replay-speed');
    await page.selectOption('#replay-speed', '10');
    await page.click('#replay-pause');
    assert.equal(await text(page, '#replay-pause'), 'Resume');
    await page.selectOption('#replay-speed', '0');
    await page.click('#replay-pause');
    assert.deepEqual((await calls(page, 'set_replay_speed')).map((c) => c.args), [
      { speed: 10, paused: false },
      { speed: 10, paused: true },
      { speed: 0, paused: true },
      { speed: 0, paused: false },
    ]);

    // A clock sent before the player took a request still carries the old state: the button keeps
    // what was asked until the replay reports it, then follows the replay again.
    await page.click('#replay-pause');
    await emit(page, 'replay-clock', { time_ms: t, items: 10, finished: false, error: null, speed: 0, paused: false });
    assert.equal(await text(page, '#replay-pause'), 'Resume');
    await emit(page, 'replay-clock', { time_ms: t, items: 11, finished: false, error: null, speed: 0, paused: true });
    assert.equal(await text(page, '#replay-pause'), 'Resume');
    await emit(page, 'replay-clock', { time_ms: t, items: 12, finished: false, error: null, speed: 0, paused: false });
    assert.equal(await text(page, '#replay-pause'), 'Pause');

    await emit(page, 'replay-clock', { time_ms: t, items: 10, finished: true, error: 'recording is truncated in record 11', speed: 0, paused: false });
    assert.match(await cls(page, '#replay-clock'), /replay-error/);
    assert.match(await page.$eval('#replay-clock', (n) => n.title), /truncated in record 11/);

    // Back to a live feed: the bar goes and the label is the feed's own.
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
    assert.equal(await text(page, '#status-text'), 'WebSocket');
    assert.equal(await visible(page, '#replay-bar'), false);
  });
});

describe('settings dialog', () => {
  const SETTINGS = {
    remote: 'wss://r/ws', api_key: '', protocol: 'replay', quic_url: 'quic://r:4433', tunnel_quic_url: '', tunnel_ibkr_host: '',
  };

  test('protocol "replay" shows the recording field; changes are stored at once, errors shown', async () => {
    const page = await open({ get_settings: { value: SETTINGS }, set_replay: { error: 'not an Orlo recording (bad magic)' } });
    await page.click('#settings-btn');
    await page.waitForFunction(() => document.getElementById('settings-protocol').value === 'replay');
    await settle(page);
    assert.equal(await visible(page, '#replay-fields'), true);
    assert.equal(await page.inputValue('#settings-replay-file'), RECORDING.replay_file);
    assert.equal(await page.inputValue('#settings-recording-limit'), '1024');
    assert.deepEqual(await page.$$eval('#replay-recordings option', (o) => o.map((n) => n.value)), RECORDING.recordings);

    await page.fill('#settings-replay-file', '  /tmp/other.orlorec ');
    await page.dispatchEvent('#settings-replay-file', 'change');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_replay')).map((c) => c.args), [{ file: '/tmp/other.orlorec' }]);
    assert.equal(await text(page, '#recording-settings-error'), 'not an Orlo recording (bad magic)');

    for (const bad of ['0', '1.5', '-4']) {
      await page.fill('#settings-recording-limit', bad);
      await page.dispatchEvent('#settings-recording-limit', 'change');
      assert.match(await text(page, '#recording-settings-error'), /whole number of MB/);
    }
    await page.fill('#settings-recording-limit', '250');
    await page.dispatchEvent('#settings-recording-limit', 'change');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_recording_limit')).map((c) => c.args), [{ sizeLimitMb: 250 }]);
    assert.equal(await text(page, '#recording-settings-error'), '');

    await page.selectOption('#settings-protocol', 'quic');
    assert.equal(await visible(page, '#replay-fields'), false);
    assert.deepEqual(page.pageErrors, []);
  });
});
