// The fake company server (tests/support/fake_orvane_server.py) as seen from a test.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Background, poll } from './proc.mjs';

const SCRIPT = path.resolve(import.meta.dirname, '..', '..', 'fake_orvane_server.py');

export class FakeServer {
  constructor(proc, ports, dir, name, host = '127.0.0.1') {
    this.proc = proc;
    this.ports = ports;
    this.dir = dir;
    this.name = name;
    this.url = `http://${host}:${ports.http}`;
    this.httpsUrl = ports.https ? `https://${host}:${ports.https}` : null;
    this.controlUrl = `http://127.0.0.1:${ports.control}`;
    this.logFile = path.join(dir, 'requests.jsonl');
  }

  async control(method, pathAndQuery, body) {
    const r = await fetch(this.controlUrl + pathAndQuery, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await r.json();
    if (!r.ok) throw new Error(`fake server control ${method} ${pathAndQuery}: ${value.error ?? r.status}`);
    return value;
  }

  // Sets what `path` answers (see the response fields in fake_orvane_server.py), e.g.
  // route('/healthz', {status: 200, headers: {'X-Orvane-Server': '0'}}).
  route(routePath, response, { method, times } = {}) {
    const r = { path: routePath, response };
    if (method) r.method = method;
    if (times !== undefined) r.times = times;
    return this.control('POST', '/routes', r);
  }

  unroute(routePath) { return this.control('DELETE', `/routes?path=${encodeURIComponent(routePath)}`); }

  // /healthz shortcuts: 'ok' | 'no-header' | 'wrong-header' | 'twice' (a wrong value after the
  // right one) | {status} | {delayMs} | {hold} (held until release(hold)) | 'hang'.
  health(mode) {
    if (mode === 'ok') return this.unroute('/healthz');
    const base = { status: 200, headers: [['X-Orvane-Server', '1']], body: 'ok' };
    const modes = {
      'no-header': { ...base, headers: [] },
      'wrong-header': { ...base, headers: [['X-Orvane-Server', '0']] },
      twice: { ...base, headers: [['X-Orvane-Server', '1'], ['X-Orvane-Server', '0']] },
      hang: { hang: true },
    };
    let reply = modes[mode];
    if (!reply && typeof mode === 'object') {
      reply = { ...base, ...(mode.status !== undefined ? { status: mode.status } : {}), ...(mode.delayMs ? { delay_ms: mode.delayMs } : {}),
        ...(mode.hold !== undefined ? { hold: mode.hold } : {}) };
    }
    if (!reply) throw new Error(`unknown health mode ${JSON.stringify(mode)}`);
    return this.route('/healthz', reply);
  }

  // Closes the client ports (connections refused) / opens them again on the same numbers.
  down() { return this.control('POST', '/down'); }
  up() { return this.control('POST', '/up'); }
  reset() { return this.control('POST', '/reset'); }

  // The request log, optionally only one path and only after sequence number `since`.
  requests({ path: p, since } = {}) {
    const q = new URLSearchParams();
    if (p) q.set('path', p);
    if (since) q.set('since', String(since));
    return this.control('GET', `/requests?${q}`);
  }

  clearRequests() { return this.control('DELETE', '/requests'); }

  // Lets the answers held under `name` (a response's `hold`) go on, and every later one.
  release(name) { return this.control('POST', '/release', { name }); }

  // Waits until at least `count` requests for `path` had their whole answer written; answers them.
  waitForAnswers(p, { count = 1, since, timeout = 15_000 } = {}) {
    return poll(`${count} answer(s) to ${p} on ${this.name}`, async () => {
      const rs = (await this.requests({ path: p, since })).filter((r) => r.answered !== undefined);
      return rs.length >= count ? rs : null;
    }, { timeout });
  }

  // Waits until at least `count` requests for `path` arrived; answers them.
  waitForRequests(p, { count = 1, since, timeout = 15_000 } = {}) {
    return poll(`${count} request(s) for ${p} on ${this.name}`, async () => {
      const rs = await this.requests({ path: p, since });
      return rs.length >= count ? rs : null;
    }, { timeout });
  }

  async stop() {
    await this.proc.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Starts one fake server. {pages: DIR} serves a folder of test pages; {name} tells instances
// apart (the foreign origin, say); {routes: [...]} are set before the first request; {host} is the
// loopback address it listens on (127.0.0.2 … : another site, whose frames get a process of their own).
export async function startFakeServer({ name = 'orvane', pages, routes, https = true, untrustedCert = false, host } = {}) {
  const base = process.env.TMPDIR ?? os.tmpdir();
  const dir = fs.mkdtempSync(path.join(base, `fake-${name}-`));
  const ready = path.join(dir, 'ready.json');
  const args = [SCRIPT, '--ready-file', ready, '--name', name, '--log', path.join(dir, 'requests.jsonl')];
  if (pages) args.push('--pages', pages);
  if (!https) args.push('--no-https');
  if (untrustedCert) args.push('--untrusted-cert');
  if (host) args.push('--host', host);
  if (routes) {
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ routes }));
    args.push('--config', path.join(dir, 'config.json'));
  }
  const proc = new Background(`fake-${name}`, 'python3', args);
  try {
    const ports = await poll(`fake server ${name} to listen`, () => {
      if (!proc.running) throw new Error(`fake server ${name} ended\n${proc.tail()}`);
      return fs.existsSync(ready) && JSON.parse(fs.readFileSync(ready, 'utf8'));
    }, { timeout: 15_000, interval: 50 });
    return new FakeServer(proc, ports, dir, name, host);
  } catch (e) {
    await proc.stop();
    throw e;
  }
}
