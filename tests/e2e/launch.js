'use strict';
// Starting the real program for a test or a benchmark: a private home (no settings, no secret
// store, no colour codes), the relay simulator on loopback, and the settings file pointing at it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh home directory and the environment that confines the program to it.
function privateHome(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    // No Secret Service here: the program must go on without a key.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`,
    NO_AT_BRIDGE: '1',
    NO_COLOR: '1',
  };
  const configDir = path.join(home, 'config', 'tarnwick-gui');
  return {
    home,
    env,
    configDir,
    // Writes one JSON file of the program's configuration folder (settings.json, views.json).
    writeConfig(name, value) {
      fs.mkdirSync(configDir, { recursive: true });
      fs.writeFileSync(path.join(configDir, name), JSON.stringify(value, null, 2));
    },
    // WebKit's helper processes outlive the program by a moment and may still be writing their
    // shader cache here: retry instead of failing on a non-empty folder.
    remove() {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// Starts orlo-relay-sim on loopback ports of its choosing; `ready` resolves with the URLs it
// prints: { ws, quic, cert } (quic and cert only when the build serves QUIC), or rejects when the
// relay does not start within 20 s.
function startRelay(relayBinary, args, env, stderr = 'ignore') {
  const relay = spawn(relayBinary, ['--ws-port', '0', '--quic-port', '0', ...args], {
    env, stdio: ['ignore', 'pipe', stderr],
  });
  const lines = readline.createInterface({ input: relay.stdout });
  const info = {};
  const started = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line.startsWith('ws://')) info.ws = line.trim();
      else if (line.startsWith('quic://')) info.quic = line.trim();
      else if (line.startsWith('SSL_CERT_FILE=')) info.cert = line.slice('SSL_CERT_FILE='.length).trim();
      // The QUIC lines, when this build serves QUIC, follow the WebSocket line at once.
      if (info.cert) resolve(info);
      else if (info.ws && !info.waiting) info.waiting = setTimeout(() => resolve(info), 1500);
    });
    relay.on('exit', (code) => reject(new Error(`relay exited early (${code})`)));
  });
  const ready = Promise.race([started, sleep(20000).then(() => { throw new Error('relay did not start'); })]);
  return { relay, ready };
}

module.exports = { privateHome, startRelay };
