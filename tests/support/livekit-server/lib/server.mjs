// The signalling listener (HTTP or HTTPS on 127.0.0.1; the WebSocket upgrade of /rtc checks the
// access token first) and the control listener, plain HTTP on 127.0.0.1, where a test reads what
// the server saw.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import { WebSocketServer } from 'ws';
import { TokenVerifier } from 'livekit-server-sdk';
import { Session, SERVER_VERSION, SERVER_PROTOCOL } from './session.mjs';

// libwebrtc offers every interface's addresses; a test server must only ever be reachable, and
// reach out, on loopback.
export function assertLoopbackOnly() {
  const others = Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal))
    .map(([name]) => name);
  if (others.length) {
    throw new Error(`refusing to start: interfaces other than loopback are up (${others.join(', ')}); run inside a loopback-only network namespace`);
  }
}

const listen = (server) => new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => resolve(server.address().port));
});

export async function startServer(options) {
  const o = {
    apiKey: 'devkey', apiSecret: 'devsecret-devsecret-devsecret-00', subscriberPrimary: 'auto',
    pingInterval: 5, pingTimeout: 15, iceServers: [], tls: null, wavDir: null, out: null, log: () => {},
    ...options,
  };
  const verifier = new TokenVerifier(o.apiKey, o.apiSecret);
  const sessions = [];
  const rejected = [];

  const results = () => ({
    server: { version: SERVER_VERSION, protocol: SERVER_PROTOCOL, tls: !!o.tls },
    rejected, sessions: sessions.map((s) => s.toJSON()),
  });
  const writeOut = () => {
    if (!o.out) return;
    fs.writeFileSync(`${o.out}.tmp`, JSON.stringify(results(), null, 1));
    fs.renameSync(`${o.out}.tmp`, o.out);
  };

  async function claimsOf(url, headers) {
    let token = url.searchParams.get('access_token');
    if (!token && headers.authorization?.startsWith('Bearer ')) token = headers.authorization.slice(7);
    if (!token) throw new Error('no access token');
    const claims = await verifier.verify(token);
    if (!claims.video?.roomJoin) throw new Error('the token grants no room join');
    if (!claims.video.room) throw new Error('the token names no room');
    if (!claims.sub) throw new Error('the token names no identity');
    return claims;
  }

  const refusal = (url, code, reason) => {
    const query = Object.fromEntries(url.searchParams);
    for (const secret of ['access_token', 'join_request']) if (query[secret]) query[secret] = '(redacted)';
    rejected.push({ at: new Date().toISOString(), path: url.pathname, query, code, reason });
    return `HTTP/1.1 ${code} ${http.STATUS_CODES[code]}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(reason)}\r\nConnection: close\r\n\r\n${reason}`;
  };

  const onRequest = async (req, res) => {
    const url = new URL(req.url, 'http://server');
    // What the official client asks after a failed connection, to tell the user why.
    if (url.pathname === '/rtc/validate') {
      try {
        await claimsOf(url, req.headers);
        res.writeHead(200).end('success');
      } catch (e) {
        res.writeHead(401).end(`invalid token: ${e.message}`);
      }
      return;
    }
    res.writeHead(404).end('not found');
  };
  const signal = o.tls
    ? https.createServer({ cert: fs.readFileSync(o.tls.cert), key: fs.readFileSync(o.tls.key) }, onRequest)
    : http.createServer(onRequest);
  // A TLS client that gives up (an untrusted certificate) is no fault of the server's.
  signal.on('tlsClientError', (e) => o.log('TLS client error:', e.message));

  const wss = new WebSocketServer({ noServer: true, maxPayload: 4 << 20 });
  signal.on('upgrade', async (req, socket, head) => {
    const url = new URL(req.url, 'http://server');
    // Only the two-connection protocol: /rtc/v1 is refused as a server that predates it does.
    if (url.pathname !== '/rtc') return socket.end(refusal(url, 404, 'not found'));
    let claims;
    try {
      claims = await claimsOf(url, req.headers);
    } catch (e) {
      return socket.end(refusal(url, 401, `invalid token: ${e.message}`));
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const tls = socket.encrypted ? { protocol: socket.getProtocol(), servername: socket.servername || null } : null;
      const session = new Session({ ws, url, claims, tls, options: o, onClosed: writeOut });
      sessions.push(session);
      try {
        session.start();
      } catch (e) {
        session.fail(e);
      }
    });
    return undefined;
  });

  const control = http.createServer((req, res) => {
    if (req.url === '/results') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(results()));
    } else {
      res.writeHead(404).end();
    }
  });

  const port = await listen(signal);
  const controlPort = await listen(control);
  return {
    port, controlPort, url: `${o.tls ? 'wss' : 'ws'}://127.0.0.1:${port}`, results, writeOut,
    async stop() {
      await Promise.all(sessions.map((s) => s.shutdown()));
      wss.close();
      signal.close();
      control.close();
      writeOut();
    },
  };
}
