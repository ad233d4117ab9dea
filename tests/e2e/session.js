'use strict';
// A private desktop session for a test of the real window: a temporary home with its own XDG
// folders, a session bus of its own, gnome-keyring on it with an unlocked "login" keyring (so the
// API key can be stored), and the stand-in notification service that records what it is sent.
// Nothing of the user's own session (bus, keyring, settings, recordings) is seen or touched.

const { spawn, execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const peersDir = path.join(__dirname, '..', 'peers');

function firstLine(child, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing`)), timeoutMs);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error(`${what} exited early (${code})`)));
  });
}

// Asynchronous, so that this process can still hand its children what they wait for meanwhile.
function waitForName(env, name) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['wait', '--session', '--timeout', '10', name], { env, timeout: 15000 }, (error) =>
      error ? reject(new Error(`${name} did not appear on the private bus`)) : resolve());
  });
}

class PrivateSession {
  constructor(prefix) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    const dir = (name) => {
      const p = path.join(this.root, name);
      fs.mkdirSync(p, { recursive: true, mode: 0o700 });
      return p;
    };
    this.home = dir('home');
    this.configHome = dir('config');
    this.dataHome = dir('data');
    this.runtimeDir = dir('runtime');
    this.configDir = path.join(this.configHome, 'tarnwick-gui');
    this.recordingsDir = path.join(this.dataHome, 'orlo', 'recordings');
    this.notificationsFile = path.join(this.root, 'notifications.jsonl');
    this.children = [];
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_DATA_HOME: this.dataHome,
      XDG_CACHE_HOME: dir('cache'),
      XDG_RUNTIME_DIR: this.runtimeDir,
      NO_AT_BRIDGE: '1',
      NO_COLOR: '1',
    };
    delete this.env.WAYLAND_DISPLAY;
  }

  spawnOwned(argv, options) {
    const child = spawn(argv[0], argv.slice(1), { env: this.env, ...options });
    this.children.push(child);
    return child;
  }

  // Bus, keyring and notification service, each ready on the bus before this resolves.
  async start() {
    // Its one complaint here (it may not raise its file limit) is noise.
    const bus = this.spawnOwned(['dbus-daemon', '--session', '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus, 'dbus-daemon', 10000);

    const keyring = this.spawnOwned(['gnome-keyring-daemon', '--foreground', '--components=secrets', '--unlock'], {
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    keyring.stdin.end('pass');
    await waitForName(this.env, 'org.freedesktop.secrets');

    this.spawnOwned(['/usr/bin/python3', path.join(peersDir, 'notification_service.py'), this.notificationsFile], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    await waitForName(this.env, 'org.freedesktop.Notifications');
  }

  // Every Notify call the stand-in service has answered so far.
  notifications() {
    if (!fs.existsSync(this.notificationsFile)) return [];
    return fs
      .readFileSync(this.notificationsFile, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line));
  }

  // The API key as the desktop's secret store holds it (empty when there is none).
  storedApiKey() {
    try {
      return execFileSync('secret-tool', ['lookup', 'service', 'kestavine-tarnwick-gui', 'username', 'api-key'], {
        env: this.env,
        encoding: 'utf8',
        timeout: 10000,
      });
    } catch {
      return '';
    }
  }

  writeConfig(name, value) {
    fs.mkdirSync(this.configDir, { recursive: true });
    fs.writeFileSync(path.join(this.configDir, name), JSON.stringify(value, null, 2));
  }

  readConfig(name) {
    return JSON.parse(fs.readFileSync(path.join(this.configDir, name), 'utf8'));
  }

  // Ends what was started here, newest first, and removes the folder. WebKit's helper processes
  // may still be writing their caches for a moment: retry instead of failing on a busy folder.
  stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

module.exports = { PrivateSession };
