// Starting a Qt WebEngine program (the client, or the harness's bare web view) with remote
// debugging on a loopback port of its own, and stopping it with everything it started.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Background, sleep } from './proc.mjs';
import { connect } from './browser.mjs';

// Qt WebEngine binds the remote-debugging port it is given and refuses port 0 ("Invalid port
// given for the inspector server"), so the harness has to name one, and nothing may take it
// between the choice and the engine's bind. A port below the kernel's ephemeral range is never
// given to a program that asks for any port, nor to an outgoing connection; among the tests that
// run at once (every developer's), a claim file that names its process keeps each port to one.
const PORT_CLAIMS = '/tmp/tavrix-debugging-ports';
const FIRST_PORT = 20000;

function ephemeralLow() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 32768;
  }
}

const processAlive = (pid) => {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
};

function canListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.unref();
    s.on('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

const claimed = new Set();
process.on('exit', () => { for (const file of claimed) fs.rmSync(file, { force: true }); });

// A loopback port for a program's remote debugging that no other program is given meanwhile:
// answers {port, release()}; release() (or this process's end) gives the port back.
export async function claimDebuggingPort() {
  fs.mkdirSync(PORT_CLAIMS, { recursive: true, mode: 0o1777 });
  const last = Math.min(ephemeralLow(), 65536) - 1;
  if (last < FIRST_PORT) throw new Error(`the ephemeral port range starts at ${last + 1}: no port below it from ${FIRST_PORT}`);
  for (let tries = 0; tries < 500; tries++) {
    const port = crypto.randomInt(FIRST_PORT, last + 1);
    const file = path.join(PORT_CLAIMS, String(port));
    try {
      fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      // The claim of a process that has ended is void.
      const owner = Number(fs.readFileSync(file, { encoding: 'utf8', flag: 'r' }) || 0);
      if (owner && !processAlive(owner)) fs.rmSync(file, { force: true });
      continue;
    }
    claimed.add(file);
    const release = () => { claimed.delete(file); fs.rmSync(file, { force: true }); };
    if (await canListen(port)) return { port, release };
    release();
  }
  throw new Error('no free remote-debugging port below the ephemeral range');
}

// What the engine writes when it cannot listen on the port it was given.
const DEBUGGING_NOT_STARTED = 'Cannot start http server for devtools';

// Waits until a program's remote debugging answers on `port`. Fails at once when `ended()`
// answers how the program ended, or when the program's output (`output.err`, standard error)
// says the engine could not listen there.
export async function waitForDebugging(name, port, ended, output, { timeout = 30_000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const end = ended();
    if (end) throw new Error(`${name} ended (${end})\n${output.tail()}`);
    if (output.err.includes(DEBUGGING_NOT_STARTED)) {
      throw new Error(`${name} could not listen for remote debugging on port ${port}\n${output.tail()}`);
    }
    if (await cdpReady(port)) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for remote debugging of ${name} on port ${port}`);
    await sleep(100);
  }
}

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
    const r = await fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(5_000) });
    return r.ok ? await r.json() : null;
  } catch {
    return null;
  }
}

export class WebEngineProgram extends Background {
  constructor(name, binary, args, { env = {}, cwd, port, release }) {
    super(name, binary, args, {
      cwd,
      env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, QTWEBENGINE_DISABLE_SANDBOX: '1', ...env },
    });
    this.port = port;
    this.cdpUrl = `http://127.0.0.1:${port}`;
    this.browser = null;
    this.exited.then(() => release?.());
  }

  // Waits until the remote-debugging endpoint answers (fails at once if the program ends first,
  // or the engine says it could not listen on its port).
  async waitForCdp({ timeout = 30_000 } = {}) {
    await waitForDebugging(this.name, this.port, () => (this.running ? null : JSON.stringify(this.exitInfo)), this, { timeout });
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
// {waitForCdp: false} for a process expected to end without opening a window (a second instance);
// {port} names the port instead of a claimed one.
export async function startWebEngineProgram(binary, args = [], { name, env, cwd, waitForCdp = true, timeout, port } = {}) {
  const claim = port === undefined ? await claimDebuggingPort() : { port, release: () => {} };
  const p = new WebEngineProgram(name ?? path.basename(binary), binary, args, { env, cwd, ...claim });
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
