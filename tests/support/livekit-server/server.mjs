#!/usr/bin/env node
// node server.mjs --ready-file FILE [--out results.json] [--wav-dir DIR]
//   [--tls-cert CERT --tls-key KEY] [--subscriber-primary auto|on|off]
//   [--api-key K --api-secret S] [--ping-interval S] [--ping-timeout S] [--ice-server URL]...
//   [--verbose]
// Writes {"port", "controlPort", "url"} to the ready file once both listeners are up.
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { startServer, assertLoopbackOnly } from './lib/server.mjs';

const { values: a } = parseArgs({
  options: {
    'ready-file': { type: 'string' }, out: { type: 'string' }, 'wav-dir': { type: 'string' },
    'tls-cert': { type: 'string' }, 'tls-key': { type: 'string' }, 'subscriber-primary': { type: 'string', default: 'auto' },
    'api-key': { type: 'string', default: 'devkey' }, 'api-secret': { type: 'string', default: 'devsecret-devsecret-devsecret-00' },
    'ping-interval': { type: 'string', default: '5' }, 'ping-timeout': { type: 'string', default: '15' },
    'ice-server': { type: 'string', multiple: true, default: [] }, verbose: { type: 'boolean', default: false },
  },
});
if (!['auto', 'on', 'off'].includes(a['subscriber-primary'])) throw new Error('--subscriber-primary is auto, on or off');
if (!!a['tls-cert'] !== !!a['tls-key']) throw new Error('--tls-cert and --tls-key go together');

try {
  assertLoopbackOnly();
} catch (e) {
  console.error(`livekit test server: ${e.message}`);
  process.exit(2);
}
const server = await startServer({
  apiKey: a['api-key'], apiSecret: a['api-secret'], subscriberPrimary: a['subscriber-primary'],
  pingInterval: Number(a['ping-interval']), pingTimeout: Number(a['ping-timeout']), iceServers: a['ice-server'],
  tls: a['tls-cert'] ? { cert: a['tls-cert'], key: a['tls-key'] } : null,
  wavDir: a['wav-dir'] ?? null, out: a.out ?? null,
  log: a.verbose ? (...x) => console.error(new Date().toISOString(), ...x) : () => {},
});
console.log(`LISTENING ${server.url} control http://127.0.0.1:${server.controlPort}`);
if (a['ready-file']) {
  const ready = a['ready-file'];
  fs.writeFileSync(`${ready}.tmp`, JSON.stringify({ port: server.port, controlPort: server.controlPort, url: server.url }));
  fs.renameSync(`${ready}.tmp`, ready);
}
let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await server.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
