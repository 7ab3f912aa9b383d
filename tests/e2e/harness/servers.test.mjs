// The fake company server: health switching, HTTPS trusted through the system store (curl without
// -k), the request log, chunked and length-less bodies written in separate flushed segments,
// cross-origin redirects, refused connections while down, answers held until the test releases
// them, and a second instance as the foreign origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startFakeServer, run, testEnv } from '../../support/cdp/index.mjs';

let srv, foreign, pages;

const curl = (...args) => run('curl', ['-sS', '--max-time', '10', ...args], { allowFailure: true });

// Status, headers and body of one curl request (headers as [name, value] in arrival order).
async function get(url, ...extra) {
  const r = await curl('-D', '-', '-o', '/dev/null', '-w', '%{http_code}\n%{size_download}', ...extra, url);
  const lines = r.stdout.split('\r\n');
  const headers = lines.slice(1).filter((l) => l.includes(':')).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]);
  const [status, size] = r.stdout.trim().split('\n').slice(-2).map(Number);
  return { code: r.code, status, size, headers, stderr: r.stderr };
}

before(async () => {
  pages = path.join(testEnv().tmp, 'pages');
  fs.mkdirSync(path.join(pages, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(pages, 'test.html'), '<!doctype html><title>test page</title><p id="x">hello</p>');
  fs.writeFileSync(path.join(pages, 'sub', 'index.html'), '<title>sub</title>');
  srv = await startFakeServer({ pages });
  foreign = await startFakeServer({ name: 'foreign' });
});
after(async () => { await srv?.stop(); await foreign?.stop(); });

test('health answers over https, trusted without -k, and switches at run time', async () => {
  let r = await get(`${srv.httpsUrl}/healthz`);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.status, 200);
  assert.deepEqual(r.headers.filter(([k]) => k === 'x-orvane-server'), [['x-orvane-server', '1']]);

  await srv.health('wrong-header');
  r = await get(`${srv.url}/healthz`);
  assert.deepEqual(r.headers.filter(([k]) => k === 'x-orvane-server'), [['x-orvane-server', '0']]);
  await srv.health('twice');
  r = await get(`${srv.url}/healthz`);
  assert.deepEqual(r.headers.filter(([k]) => k === 'x-orvane-server').map(([, v]) => v), ['1', '0']);
  await srv.health({ status: 503 });
  assert.equal((await get(`${srv.url}/healthz`)).status, 503);
  await srv.health('hang');
  r = await get(`${srv.url}/healthz`, '--max-time', '1');
  assert.equal(r.code, 28, 'curl timed out');
  await srv.health('ok');
  assert.equal((await get(`${srv.url}/healthz`)).status, 200);

  // A kept-alive connection from before must not outlive the server going down.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const viaAgent = () => new Promise((resolve) => {
    http.get(`${srv.url}/healthz`, { agent }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); })
      .on('error', (e) => resolve(e.code));
  });
  assert.equal(await viaAgent(), 200);
  await srv.down();
  r = await get(`${srv.httpsUrl}/healthz`);
  assert.equal(r.code, 7, `connection refused while down: ${r.stderr}`);
  assert.match(String(await viaAgent()), /^E[A-Z]+$/, 'the pooled connection was cut');
  await srv.up();
  assert.equal((await get(`${srv.httpsUrl}/healthz`)).status, 200);
  assert.equal(await viaAgent(), 200);
  agent.destroy();
});

test('a self-signed server is refused by curl', async () => {
  const bad = await startFakeServer({ name: 'untrusted', untrustedCert: true });
  try {
    const r = await get(`${bad.httpsUrl}/healthz`);
    assert.equal(r.code, 60, r.stderr);
  } finally {
    await bad.stop();
  }
});

test('pages, built-ins and the request log', async () => {
  const login = await curl(`${srv.url}/login`);
  assert.match(login.stdout, /<meta name="fake-server" content="orvane">/);
  assert.match((await curl(`${srv.url}/app/tickets`)).stdout, /id="app-sidebar"/);
  assert.match((await curl(`${srv.url}/test.html`)).stdout, /<p id="x">hello<\/p>/);
  assert.match((await curl(`${srv.url}/sub/`)).stdout, /<title>sub<\/title>/);
  assert.equal((await get(`${srv.url}/../../etc/passwd`, '--path-as-is')).status, 404);
  assert.equal((await get(`${srv.url}/desktop/update/latest.json`)).status, 204);
  const root = await get(`${srv.url}/`);
  assert.equal(root.status, 302);
  assert.deepEqual(root.headers.find(([k]) => k === 'location'), ['location', '/login']);

  await srv.clearRequests();
  const body = JSON.stringify({ state: 'online', source: 'desktop', session_id: 'abc' });
  const ping = await curl('-X', 'POST', '-H', 'Content-Type: application/json', '-H', 'Cache-Control: no-cache', '--data-binary', body, `${srv.httpsUrl}/presence/ping`);
  assert.equal(ping.stdout, '{"ok": true}');
  const [entry] = await srv.waitForRequests('/presence/ping');
  assert.equal(entry.listener, 'https');
  assert.equal(entry.method, 'POST');
  assert.deepEqual(entry.json, { state: 'online', source: 'desktop', session_id: 'abc' });
  assert.ok(entry.headers.some(([k, v]) => k.toLowerCase() === 'cache-control' && v === 'no-cache'));
  const lines = fs.readFileSync(srv.logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines.at(-1).json, entry.json);
  assert.equal((await foreign.requests()).length, 0, 'the foreign instance has a log of its own');
});

// Sizes of the segments in which a body arrives, and the response headers.
function segments(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const sizes = [];
      res.on('data', (d) => sizes.push(d.length));
      res.on('end', () => resolve({ sizes, headers: res.headers, status: res.statusCode }));
    }).on('error', reject);
  });
}

test('package bodies in flushed segments, with or without a length', async () => {
  const pkg = Buffer.alloc(1524, 7).toString('base64');
  await srv.route('/pkg/plain', { body_base64: pkg, chunks: [1000, 24, 500], chunk_delay_ms: 100 });
  await srv.route('/pkg/nolength', { body_base64: pkg, chunks: [1000, 24, 500], chunk_delay_ms: 100, content_length: false });
  await srv.route('/pkg/chunked', { body_base64: pkg, chunks: [1000, 24, 500], chunk_delay_ms: 100, chunked: true });
  await srv.route('/pkg/truncated', { body_base64: pkg, truncate: 600 });

  let r = await segments(`${srv.url}/pkg/plain`);
  assert.deepEqual(r.sizes, [1000, 24, 500]);
  assert.equal(r.headers['content-length'], '1524');
  r = await segments(`${srv.url}/pkg/nolength`);
  assert.deepEqual(r.sizes, [1000, 24, 500]);
  assert.equal(r.headers['content-length'], undefined);
  assert.equal(r.headers['transfer-encoding'], undefined);
  r = await segments(`${srv.url}/pkg/chunked`);
  assert.deepEqual(r.sizes, [1000, 24, 500]);
  assert.equal(r.headers['transfer-encoding'], 'chunked');

  const t = await get(`${srv.url}/pkg/truncated`);
  assert.equal(t.code, 18, `curl reports a partial transfer: ${t.stderr}`);
  assert.equal(t.size, 600);
});

test('routes: statuses, one-shot answers, redirects to the foreign origin', async () => {
  await srv.route('/desktop/update/latest.json', { status: 500, body: 'boom' }, { times: 1 });
  assert.equal((await get(`${srv.httpsUrl}/desktop/update/latest.json`)).status, 500);
  assert.equal((await get(`${srv.httpsUrl}/desktop/update/latest.json`)).status, 204, 'one-shot route is gone');

  await srv.route('/away', { redirect: `${foreign.url}/login`, status: 301 });
  const r = await get(`${srv.url}/away`);
  assert.equal(r.status, 301);
  assert.deepEqual(r.headers.find(([k]) => k === 'location'), ['location', `${foreign.url}/login`]);
  const followed = await curl('-L', `${srv.url}/redirect?to=${encodeURIComponent(`${foreign.httpsUrl}/login`)}`);
  assert.match(followed.stdout, /content="foreign"/);
  assert.equal((await foreign.requests({ path: '/login' })).length, 1);

  await srv.reset();
  assert.equal((await get(`${srv.url}/away`)).status, 404);
  assert.equal((await srv.requests()).length, 1, 'reset emptied the log');
});

test('a held answer waits for its release, and the log says when an answer was written', async () => {
  await srv.health({ status: 503, hold: 'late' });
  try {
    const answer = get(`${srv.url}/healthz`);
    const [held] = await srv.waitForRequests('/healthz');
    assert.equal(held.answered, undefined);
    // Another request is answered meanwhile, and marked so.
    assert.equal((await get(`${srv.url}/login`)).status, 200);
    const [login] = await srv.waitForAnswers('/login');
    assert.equal(typeof login.answered, 'number');
    assert.equal((await srv.requests({ path: '/healthz', since: held.seq - 1 }))[0].answered, undefined, 'still held');
    await srv.release('late');
    assert.equal((await answer).status, 503);
    const [answered] = await srv.waitForAnswers('/healthz', { since: held.seq - 1 });
    assert.ok(answered.answered >= login.answered);
    // Released for good: a later request under the same name is not held.
    assert.equal((await get(`${srv.url}/healthz`)).status, 503);
  } finally {
    await srv.health('ok');
  }
  await assert.rejects(srv.control('POST', '/release', { name: 3 }), /a release needs a name/);
});
