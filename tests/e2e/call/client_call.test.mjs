// A call through the real client: the program's own page calls window.desktop.liveKit, the client
// publishes the session's default PulseAudio microphone (440 Hz) to the LiveKit test server, whose
// WebRTC peer decodes it; over ws:// and over wss:// (the production path) with the test
// certificate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, findPage, waitFor, poll, sleep, startStandin } from '../../support/cdp/index.mjs';

let client, browser, page;
const servers = {};

// Runs a window.desktop.liveKit method in the page: {ok, value} or {ok: false, error}.
async function liveKit(method, arg) {
  return page.evaluate(async ({ method, arg }) => {
    try {
      return { ok: true, value: await window.desktop.liveKit[method](arg) };
    } catch (e) {
      return { ok: false, error: String(e && e.message !== undefined ? e.message : e) };
    }
  }, { method, arg });
}

before(async () => {
  [servers.ws, servers.wss] = await Promise.all([startStandin(), startStandin({ tls: true })]);
  client = await startClient();
  browser = await client.connect();
  page = await findPage(browser, 'offline.html');
  await waitFor(page, () => document.readyState === 'complete' && !!(window.desktop && window.desktop.liveKit));
});
after(async () => {
  await client?.stop();
  await Promise.all(Object.values(servers).map((s) => s.stop()));
});

for (const scheme of ['ws', 'wss']) {
  test(`over ${scheme}://: the page joins, the peer hears the microphone, leave answers disconnected`, async () => {
    const server = servers[scheme];
    assert.match(server.url, new RegExp(`^${scheme}://127\\.0\\.0\\.1:\\d+$`));
    const token = await server.token('desktop');
    const joined = await liveKit('join', { url: server.url, token });
    assert.deepEqual(joined, { ok: true, value: { ok: true, message: 'connected' } });
    await sleep(4000);
    // Muted, the microphone's silence goes out under DTX: a packet now and then, not 50 a second.
    assert.deepEqual(await liveKit('setMuted', true), { ok: true, value: { ok: true, message: 'muted' } });
    await sleep(2500);
    assert.deepEqual(await liveKit('leave'), { ok: true, value: { ok: true, message: 'disconnected' } });
    const results = await poll('the server to see the session end', async () => {
      const r = await server.results();
      return r.sessions.length === 1 && r.sessions[0].closed ? r : null;
    }, { timeout: 10_000 });
    const session = results.sessions[0];
    assert.equal(session.tls !== null, scheme === 'wss', JSON.stringify(session.tls));
    assert.equal(session.closed.leaveReceived, true);
    assert.equal(session.closed.leave.reason, 'CLIENT_INITIATED');
    assert.equal(session.tracks.length, 1);
    const [track] = session.tracks;
    assert.equal(track.name, 'microphone');
    assert.equal(track.source, 'MICROPHONE');
    assert.ok(track.audio.seconds >= 5, JSON.stringify(track.audio));
    assert.ok(Math.abs(track.audio.dominantHz - 440) <= 5, JSON.stringify(track.audio));
    // What the publication set up, as the server saw it.
    const timeline = JSON.stringify(track.timeline);
    assert.deepEqual(track.dtx.requested, true);
    assert.equal(track.dtx.observed, true, timeline);
    assert.deepEqual(track.red, { requested: true, offered: true, negotiated: true }, JSON.stringify(track.answeredCodecs));
    assert.ok(track.bitrate.encoderMedian > 40_000 && track.bitrate.encoderMedian <= 50_000,
      `encoder at ${track.bitrate.encoderMedian} bit/s, the cap is 48 000 (${timeline})`);
  });
}

test('a token the server refuses gives the join prefix', async () => {
  const server = servers.wss;
  const token = await server.token('desktop', 'test-room', { secret: 'another-secret-another-secret-000' });
  const joined = await liveKit('join', { url: server.url, token });
  assert.equal(joined.ok, false);
  assert.match(joined.error, /^failed to join LiveKit room: the server refused the signalling connection: HTTP 401/);
});
