// The LiveKit test server as the call suites use it, inside the loopback-only namespace: a
// minimal publisher and the official LiveKit JavaScript client join and publish over ws:// and
// wss://, and the server hears each at its own frequency; wrong tokens and an untrusted
// certificate are refused; the server will not start where another interface is up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startStandin, run, STANDIN_DIR, PKI_DIR, poll } from '../../support/cdp/index.mjs';

const servers = {};
before(async () => {
  [servers.ws, servers.wss] = await Promise.all([startStandin(), startStandin({ tls: true })]);
});
after(async () => { await Promise.all(Object.values(servers).map((s) => s.stop())); });

const client = (tool, url, token, freq, seconds) => run(process.execPath,
  [path.join(STANDIN_DIR, 'tools', tool), url, token, String(freq), String(seconds)],
  { timeout: 60_000, allowFailure: true });

const session = (server, identity) => poll(`the session of ${identity} to end`, async () =>
  (await server.results()).sessions.find((s) => s.identity === identity && s.closed));

for (const scheme of ['ws', 'wss']) {
  test(`a minimal publisher is heard at its own frequency over ${scheme}://`, async () => {
    const server = servers[scheme];
    const c = await client('publish.mjs', server.url, await server.token(`pub-${scheme}`), 660, 4);
    assert.equal(c.code, 0, c.stderr + c.stdout);
    const s = await session(server, `pub-${scheme}`);
    assert.equal(s.tls !== null, scheme === 'wss', JSON.stringify(s.tls));
    assert.deepEqual(s.closed.leave, { reason: 'CLIENT_INITIATED', action: 'DISCONNECT', canReconnect: false });
    const [t] = s.tracks;
    assert.equal(t.name, 'microphone');
    assert.equal(t.source, 'MICROPHONE');
    assert.ok(Math.abs(t.audio.dominantHz - 660) < 5, `dominant ${t.audio.dominantHz}`);
    assert.ok(t.audio.seconds >= 3, `${t.audio.seconds} s decoded`);
    assert.deepEqual(s.errors, []);
  });

  test(`the official LiveKit client joins and publishes over ${scheme}://`, async () => {
    const server = servers[scheme];
    const identity = `official-${scheme}`;
    // Publisher-primary: the client leads. (With a subscriber-primary session the official client
    // drops a server offer that comes in before it has set up its transports, a race of its own
    // that a loaded machine can lose; our client's subscriber-primary sessions are tested in C++.)
    const c = await client('official-client.mjs', server.url, await server.token(identity), 550, 4);
    assert.equal(c.code, 0, c.stderr + c.stdout);
    const seen = JSON.parse(c.stdout.trim().split('\n').at(-1));
    assert.deepEqual(seen.events, ['signalConnected', 'connected', 'localTrackPublished', 'disconnected']);
    const s = await session(server, identity);
    assert.equal(seen.trackSid, s.tracks[0].sid);
    assert.equal(s.subscriberPrimary, false);
    assert.equal(s.publisher.connectionState, 'closed');
    assert.ok(s.publisher.states.includes('connected'), JSON.stringify(s.publisher.states));
    assert.equal(s.closed.leaveReceived, true);
    const [t] = s.tracks;
    assert.equal(t.source, 'MICROPHONE');
    assert.ok(Math.abs(t.audio.dominantHz - 550) < 5, `dominant ${t.audio.dominantHz}`);
    assert.deepEqual(s.errors, []);
  });
}

test('a token signed with another secret is refused with 401', async () => {
  const server = servers.ws;
  const c = await client('publish.mjs', server.url, await server.token('mallory', 'test-room', { secret: 'another-secret-another-secret-00' }), 440, 1);
  assert.notEqual(c.code, 0);
  assert.match(c.stderr, /HTTP 401: invalid token/);
  const r = await server.results();
  assert.ok(r.rejected.some((x) => x.code === 401), JSON.stringify(r.rejected));
  assert.equal(r.sessions.filter((x) => x.identity === 'mallory').length, 0);
});

test('a server whose certificate nothing trusts is refused by the client', async () => {
  const untrusted = await startStandin({ tls: { cert: path.join(PKI_DIR, 'untrusted.crt'), key: path.join(PKI_DIR, 'untrusted.key') } });
  try {
    const c = await client('publish.mjs', untrusted.url, await untrusted.token('trusting'), 440, 1);
    assert.notEqual(c.code, 0);
    assert.match(c.stderr, /self-signed certificate/);
    assert.equal((await untrusted.results()).sessions.length, 0);
  } finally {
    await untrusted.stop();
  }
});

test('the server refuses to start where an interface other than loopback is up', async () => {
  // A namespace of its own whose second interface is a veth pair joined to itself: with both ends
  // up each has its link-local address, and nothing can leave the namespace.
  const c = await run('unshare', ['--net', 'sh', '-c',
    'ip link set lo up && ip link add probe0 type veth peer name probe1 && ip link set probe0 up && ip link set probe1 up'
    + ` && exec "${process.execPath}" "${path.join(STANDIN_DIR, 'server.mjs')}"`],
  { timeout: 20_000, allowFailure: true });
  assert.notEqual(c.code, 0);
  assert.match(c.stderr, /interfaces other than loopback are up \((probe1, probe0|probe0, probe1)\)/);
});
