// Starting a Qt WebEngine program (the client, or the harness's bare web view) with remote
// debugging on a free loopback port, and stopping it with everything it started.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Background, poll } from './proc.mjs';
import { connect } from './browser.mjs';

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The client binary: TAVRIX_DESKTOP_BIN (set by CTest), else the build folder's.
export function clientBinary() {
  const bin = process.env.TAVRIX_DESKTOP_BIN
    ?? (process.env.TAVRIX_BINARY_DIR && path.join(process.env.TAVRIX_BINARY_DIR, 'src', 'tavrix_desktop'));
  if (!bin || !fs.existsSync(bin)) throw new Error(`client binary not found (${bin ?? 'TAVRIX_DESKTOP_BIN unset'})`);
  return bin;
}

export async function cdpReady(port) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/json/version`);
    return r.ok ? await r.json() : null;
  } catch {
    return null;
  }
}

export class WebEngineProgram extends Background {
  constructor(name, binary, args, { env = {}, cwd, port }) {
    super(name, binary, args, {
      cwd,
      env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, QTWEBENGINE_DISABLE_SANDBOX: '1', ...env },
    });
    this.port = port;
    this.cdpUrl = `http://127.0.0.1:${port}`;
    this.browser = null;
  }

  // Waits until the remote-debugging endpoint answers (fails at once if the program ends first).
  async waitForCdp({ timeout = 30_000 } = {}) {
    await poll(`remote debugging of ${this.name} on port ${this.port}`, async () => {
      if (!this.running) throw new Error(`${this.name} ended (${JSON.stringify(this.exitInfo)})\n${this.tail()}`);
      return cdpReady(this.port);
    }, { timeout, interval: 100 });
    return this;
  }

  // Playwright browser over CDP (cached; closed by stop()).
  async connect() {
    if (!this.browser) this.browser = await connect(this.cdpUrl);
    return this.browser;
  }

  // A connection of its own: Playwright keeps a page whose renderer has ended crashed for good,
  // even once the program has loaded it anew; a new connection sees the pages as they are now.
  async reconnect() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    return this.connect();
  }

  async stop(grace) {
    if (this.browser) {
      // Closing a CDP-connected browser only drops the connection; the program stays up.
      await this.browser.close().catch(() => {});
      this.browser = null;
    }
    return super.stop(grace);
  }
}

// Starts a Qt WebEngine program with remote debugging and waits until it answers there.
// {waitForCdp: false} for a process expected to end without opening a window (a second instance).
export async function startWebEngineProgram(binary, args = [], { name, env, cwd, waitForCdp = true, timeout } = {}) {
  const port = await freePort();
  const p = new WebEngineProgram(name ?? path.basename(binary), binary, args, { env, cwd, port });
  if (waitForCdp) {
    try {
      await p.waitForCdp({ timeout });
    } catch (e) {
      await p.stop();
      throw e;
    }
  }
  return p;
}

// Starts the client itself (see clientBinary).
export function startClient(options = {}) {
  return startWebEngineProgram(clientBinary(), options.args ?? [], { name: 'tavrix_desktop', ...options });
}
