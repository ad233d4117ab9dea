'use strict';
// Reading the live page of a running WebKitGTK program through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER): one page target, Runtime.evaluate. Shared by the end-to-end tests.

const net = require('node:net');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(what, fn, timeoutMs = 20000, stepMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// A minimal client of WebKit's remote inspector protocol: one page target, Runtime.evaluate, and any
// other command (`send`) with the target's events passed to `onEvent`.
class Inspector {
  async connect(port) {
    const socketPath = await waitFor('an inspectable page', async () => {
      const res = await fetch(`http://127.0.0.1:${port}/`);
      const m = /\/socket\/\d+\/\d+\/WebPage/.exec(await res.text());
      return m && m[0];
    }, 30000, 300);
    this.ws = new WebSocket(`ws://127.0.0.1:${port}${socketPath}`);
    this.nextId = 1;
    this.pending = new Map();
    this.target = new Promise((resolve) => {
      this.ws.onmessage = (ev) => {
        const msg = JSON.parse(ev.data);
        if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page') {
          resolve(msg.params.targetInfo.targetId);
        } else if (msg.method === 'Target.dispatchMessageFromTarget') {
          const inner = JSON.parse(msg.params.message);
          if (inner.method && this.onEvent) this.onEvent(inner);
          const p = this.pending.get(inner.id);
          if (p) {
            this.pending.delete(inner.id);
            p(inner);
          }
        }
      };
    });
    this.ws.onclose = () => {
      for (const p of this.pending.values()) p({ error: 'inspector connection closed' });
      this.pending.clear();
    };
    await new Promise((resolve, reject) => {
      this.ws.onopen = resolve;
      this.ws.onerror = reject;
    });
    this.targetId = await this.target;
  }

  evaluate(expression) {
    return this.send('Runtime.evaluate', { expression, returnByValue: true }).then((result) => {
      if (result.wasThrown) throw new Error(JSON.stringify(result.result));
      return result.result.value;
    });
  }

  /// Sends one command to the page target; resolves with its result.
  send(method, params = {}) {
    const id = this.nextId++;
    const inner = { id, method, params };
    return new Promise((resolve, reject) => {
      this.pending.set(id, (reply) => {
        if (reply.error) reject(new Error(JSON.stringify(reply.error)));
        else resolve(reply.result);
      });
      this.ws.send(JSON.stringify({
        id: this.nextId++,
        method: 'Target.sendMessageToTarget',
        params: { targetId: this.targetId, message: JSON.stringify(inner) },
      }));
    });
  }

  close() {
    if (this.ws) this.ws.close();
  }
}

module.exports = { sleep, freePort, waitFor, Inspector };
