// The LiveKit stand-in (a writable copy of shared/livekit-standin made by
// scripts/prepare.d/20-e2e-node-tools.sh) as seen from a test. Run such tests in the network
// namespace of the test environment (e2e_env.py --net): the stand-in's WebRTC peer must see
// loopback only.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Background, poll, run } from './proc.mjs';

export const STANDIN_DIR = path.resolve(import.meta.dirname, '..', '..', 'livekit-standin');
export const STANDIN_KEY = 'devkey';
export const STANDIN_SECRET = 'devsecret-devsecret-devsecret-00';

export class Standin {
  constructor(proc, port, dir, key, secret) {
    this.proc = proc;
    this.port = port;
    this.dir = dir;
    this.key = key;
    this.secret = secret;
    this.url = `ws://127.0.0.1:${port}`;
    this.resultsFile = path.join(dir, 'results.json');
  }

  // The live results JSON (sessions, transcripts, decoded audio per track).
  async results() {
    const r = await fetch(`http://127.0.0.1:${this.port}/_standin/results`);
    if (!r.ok) throw new Error(`stand-in results: HTTP ${r.status}`);
    return r.json();
  }

  // A join token for identity/room; {secret} signs with another secret (a token the server refuses).
  async token(identity, room = 'test-room', { canSubscribe = false, secret = this.secret } = {}) {
    const r = await run(process.execPath, [path.join(STANDIN_DIR, 'e2e', 'mint.mjs'), identity, room, String(canSubscribe)],
      { env: { ...process.env, LIVEKIT_API_KEY: this.key, LIVEKIT_API_SECRET: secret } });
    return r.stdout.trim();
  }

  async stop() {
    await this.proc.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// {subscriberPrimary: 'auto'|'on'|'off', wav: true (keeps decoded audio as WAV files in
// standin.dir/wav), verbose}
export async function startStandin({ subscriberPrimary, wav = false, verbose = false, key = STANDIN_KEY, secret = STANDIN_SECRET } = {}) {
  if (!fs.existsSync(path.join(STANDIN_DIR, 'node_modules'))) {
    throw new Error(`${STANDIN_DIR} is not prepared: run scripts/prepare-tests.sh`);
  }
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'standin-'));
  const ready = path.join(dir, 'port');
  const args = [path.join(STANDIN_DIR, 'standin', 'server.mjs'), '--port', '0', '--ready-file', ready,
    '--out', path.join(dir, 'results.json'), '--api-key', key, '--api-secret', secret];
  if (subscriberPrimary) args.push('--subscriber-primary', subscriberPrimary);
  if (wav) { fs.mkdirSync(path.join(dir, 'wav')); args.push('--wav-dir', path.join(dir, 'wav')); }
  if (verbose) args.push('--verbose');
  const proc = new Background('livekit-standin', process.execPath, args, { cwd: STANDIN_DIR });
  try {
    const port = await poll('the LiveKit stand-in to listen', () => {
      if (!proc.running) throw new Error(`stand-in ended\n${proc.tail()}`);
      const text = fs.existsSync(ready) ? fs.readFileSync(ready, 'utf8').trim() : '';
      return /^\d+$/.test(text) ? Number(text) : null;
    }, { timeout: 20_000, interval: 50 });
    return new Standin(proc, port, dir, key, secret);
  } catch (e) {
    await proc.stop();
    throw e;
  }
}
