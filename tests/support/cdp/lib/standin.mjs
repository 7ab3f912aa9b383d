// The LiveKit test server (tests/support/livekit-server, installed by
// scripts/prepare.d/20-e2e-node-tools.sh) as seen from a test. Run such tests in the network
// namespace of the test environment (e2e_env.py --net): the server refuses to start where it could
// be reached from off this machine.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Background, poll, run } from './proc.mjs';

export const STANDIN_DIR = path.resolve(import.meta.dirname, '..', '..', 'livekit-server');
export const STANDIN_KEY = 'devkey';
export const STANDIN_SECRET = 'devsecret-devsecret-devsecret-00';
// The test certificate for 127.0.0.1 and localhost (scripts/prepare.d/10-test-pki.sh).
export const PKI_DIR = process.env.TAVRIX_E2E_PKI ?? '/var/lib/tavrix-e2e/pki';

export class Standin {
  constructor(proc, ready, dir, key, secret) {
    this.proc = proc;
    this.port = ready.port;
    this.controlPort = ready.controlPort;
    this.url = ready.url;  // ws://127.0.0.1:PORT, or wss:// behind TLS
    this.dir = dir;
    this.key = key;
    this.secret = secret;
    this.resultsFile = path.join(dir, 'results.json');
  }

  // The live results JSON (sessions, transcripts, decoded audio per track).
  async results() {
    const r = await fetch(`http://127.0.0.1:${this.controlPort}/results`, { signal: AbortSignal.timeout(10_000) });
    if (!r.ok) throw new Error(`LiveKit test server results: HTTP ${r.status}`);
    return r.json();
  }

  // A join token for identity/room; {secret} signs with another secret (a token the server refuses).
  async token(identity, room = 'test-room', { canSubscribe = false, secret = this.secret } = {}) {
    const r = await run(process.execPath, [path.join(STANDIN_DIR, 'tools', 'mint.mjs'), identity, room, String(canSubscribe)],
      { env: { ...process.env, LIVEKIT_API_KEY: this.key, LIVEKIT_API_SECRET: secret } });
    return r.stdout.trim();
  }

  async stop() {
    await this.proc.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// {subscriberPrimary: 'auto'|'on'|'off', tls: true (wss:// with the test certificate, or
// {cert, key} of another), wav: true (keeps decoded audio as WAV files in standin.dir/wav), verbose}
export async function startStandin({ subscriberPrimary, tls = false, wav = false, verbose = false, key = STANDIN_KEY, secret = STANDIN_SECRET } = {}) {
  if (!fs.existsSync(path.join(STANDIN_DIR, 'node_modules'))) {
    throw new Error(`${STANDIN_DIR} is not prepared: run scripts/prepare-tests.sh`);
  }
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'livekit-server-'));
  const readyFile = path.join(dir, 'ready.json');
  const args = [path.join(STANDIN_DIR, 'server.mjs'), '--ready-file', readyFile,
    '--out', path.join(dir, 'results.json'), '--api-key', key, '--api-secret', secret];
  if (subscriberPrimary) args.push('--subscriber-primary', subscriberPrimary);
  if (tls) {
    const { cert, key: certKey } = tls === true ? { cert: path.join(PKI_DIR, 'server.crt'), key: path.join(PKI_DIR, 'server.key') } : tls;
    args.push('--tls-cert', cert, '--tls-key', certKey);
  }
  if (wav) { fs.mkdirSync(path.join(dir, 'wav')); args.push('--wav-dir', path.join(dir, 'wav')); }
  if (verbose) args.push('--verbose');
  const proc = new Background('livekit-server', process.execPath, args, { cwd: STANDIN_DIR });
  try {
    const ready = await poll('the LiveKit test server to listen', () => {
      if (!proc.running) throw new Error(`the LiveKit test server ended\n${proc.tail()}`);
      return fs.existsSync(readyFile) ? JSON.parse(fs.readFileSync(readyFile, 'utf8')) : null;
    }, { timeout: 20_000, interval: 50 });
    return new Standin(proc, ready, dir, key, secret);
  } catch (e) {
    await proc.stop();
    throw e;
  }
}
