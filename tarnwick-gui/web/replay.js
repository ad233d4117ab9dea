// Recording and replay controls: the toolbar's record toggle, the replay bar (the recording's
// clock, speed and pause) shown while a replay runs, and the recording fields of the settings
// dialog. Kept apart from main.js; talks to the backend through the same invoke/listen bridge.

export const OrloReplay = (() => {
  const $ = (id) => document.getElementById(id);
  const el = {
    recordBtn: $('record-btn'),
    replayBar: $('replay-bar'),
    replayClock: $('replay-clock'),
    replaySpeed: $('replay-speed'),
    replayPause: $('replay-pause'),
    statusText: $('status-text'),
    settingsBtn: $('settings-btn'),
    settingsProtocol: $('settings-protocol'),
    settingsSave: $('settings-save'),
    replayFields: $('replay-fields'),
    replayFile: $('settings-replay-file'),
    recordings: $('replay-recordings'),
    recordingLimit: $('settings-recording-limit'),
    error: $('recording-settings-error'),
  };

  let paused = false;
  // The pause state the page asked for and the replay has not yet reported. A clock event sent
  // before the request reached the player still carries the old state; it must not flip the
  // button back under the user's finger.
  let requestedPause = null;
  let armed = false;

  function errorText(err) {
    if (err && typeof err === 'object' && 'message' in err) return String(err.message);
    return String(err);
  }

  const pad = (n) => String(n).padStart(2, '0');

  // The recording's wall-clock time in the viewer's time zone, to the second.
  function formatClock(ms) {
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(
      d.getMinutes(),
    )}:${pad(d.getSeconds())}`;
  }

  function renderRecording(p) {
    armed = !!p.armed;
    el.recordBtn.classList.toggle('armed', armed);
    el.recordBtn.classList.toggle('recording', !!p.recording);
    el.recordBtn.title = p.recording
      ? 'Recording to ' + p.file + ' (click to stop)'
      : armed
        ? 'Recording starts with the next connection (click to cancel)'
        : 'Record connections to a file';
    if (p.message) el.statusText.title = p.message;
  }

  function renderClock(p) {
    if (typeof p.time_ms === 'number') el.replayClock.textContent = formatClock(p.time_ms);
    const reported = !!p.paused;
    if (requestedPause === null || requestedPause === reported) {
      requestedPause = null;
      paused = reported;
      el.replayPause.textContent = paused ? 'Resume' : 'Pause';
    }
    if (p.error) el.replayClock.title = 'Replay stopped: ' + p.error;
    else if (p.finished) el.replayClock.title = 'Replay finished';
    else el.replayClock.title = 'Time in the recording';
    el.replayClock.classList.toggle('replay-error', !!p.error);
  }

  function onConnectionStatus(p) {
    const replaying = !!p.connected && p.protocol === 'replay';
    el.replayBar.classList.toggle('hidden', !replaying);
    if (!replaying) el.replayClock.textContent = '';
  }

  function sendSpeed() {
    requestedPause = paused;
    invoke('set_replay_speed', { speed: Number(el.replaySpeed.value), paused }).catch(() => {
      requestedPause = null;
    });
  }

  function showFields() {
    el.replayFields.style.display = el.settingsProtocol.value === 'replay' ? 'block' : 'none';
  }

  async function fillDialog() {
    el.error.textContent = '';
    try {
      const r = (await invoke('get_recording', {})) || {};
      el.replayFile.value = r.replay_file || '';
      el.recordingLimit.value = r.size_limit_mb ?? '';
      el.recordings.replaceChildren(
        ...(r.recordings || []).map((path) => {
          const option = document.createElement('option');
          option.value = path;
          return option;
        }),
      );
    } catch (err) {
      console.warn('get_recording failed:', errorText(err));
    }
    showFields();
  }

  // The recording settings are stored as soon as they are changed, so that the connection-settings
  // Save (which may reconnect at once) already finds the chosen file.
  async function saveFile() {
    el.error.textContent = '';
    try {
      await invoke('set_replay', { file: el.replayFile.value.trim() });
    } catch (err) {
      el.error.textContent = errorText(err);
    }
  }

  async function saveLimit() {
    el.error.textContent = '';
    const mb = Number(el.recordingLimit.value);
    if (!Number.isInteger(mb) || mb < 1) {
      el.error.textContent = 'The size limit is a whole number of MB, at least 1.';
      return;
    }
    try {
      await invoke('set_recording_limit', { sizeLimitMb: mb });
    } catch (err) {
      el.error.textContent = errorText(err);
    }
  }

  async function toggleRecording() {
    el.recordBtn.disabled = true;
    try {
      await invoke('set_recording', { enabled: !armed });
    } catch (err) {
      el.statusText.textContent = 'Error: ' + errorText(err);
    }
    el.recordBtn.disabled = false;
  }

  function init() {
    el.recordBtn.addEventListener('click', toggleRecording);
    el.replaySpeed.addEventListener('change', sendSpeed);
    el.replayPause.addEventListener('click', () => {
      paused = !paused;
      el.replayPause.textContent = paused ? 'Resume' : 'Pause';
      sendSpeed();
    });
    el.settingsProtocol.addEventListener('change', showFields);
    el.settingsBtn.addEventListener('click', fillDialog);
    document.addEventListener('keydown', (e) => {
      if ((e.ctrlKey && e.key === ',') || e.key === 'Escape') setTimeout(fillDialog, 0);
    });
    el.replayFile.addEventListener('change', saveFile);
    el.recordingLimit.addEventListener('change', saveLimit);

    listen('recording-state', (e) => renderRecording(e.payload || {}));
    listen('replay-clock', (e) => renderClock(e.payload || {}));
    listen('connection-status', (e) => onConnectionStatus(e.payload || {}));

    return invoke('get_recording', {})
      .then((r) => {
        r = r || {};
        renderRecording(r);
        if (typeof r.speed === 'number') el.replaySpeed.value = String(r.speed);
        paused = !!r.paused;
        el.replayPause.textContent = paused ? 'Resume' : 'Pause';
      })
      .catch((err) => console.warn('get_recording failed:', errorText(err)));
  }

  return { ready: init(), formatClock };
})();
