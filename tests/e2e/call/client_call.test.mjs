// A call through the real client: the program's own page calls window.desktop.liveKit, the client
// publishes the session's default PulseAudio microphone (440 Hz) to the LiveKit stand-in, whose
// WebRTC peer decodes it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, findPage, waitFor, poll, sleep, startStandin } from '../../support/cdp/index.mjs';

let client, browser, page, standin;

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
  standin = await startStandin();
  client = await startClient();
  browser = await client.connect();
  page = await findPage(browser, 'offline.html');
  await waitFor(page, () => document.readyState === 'complete' && !!(window.desktop && window.desktop.liveKit));
});
after(async () => { await client?.stop(); await standin?.stop(); });

test('the page joins, the peer hears the microphone, leave answers disconnected', async () => {
  const token = await standin.token('desktop');
  const joined = await liveKit('join', { url: standin.url, token });
  assert.deepEqual(joined, { ok: true, value: { ok: true, message: 'connected' } });
  await sleep(4000);
  assert.deepEqual(await liveKit('setMuted', true), { ok: true, value: { ok: true, message: 'muted' } });
  assert.deepEqual(await liveKit('leave'), { ok: true, value: { ok: true, message: 'disconnected' } });
  const results = await poll('the stand-in to see the session end', async () => {
    const r = await standin.results();
    return r.sessions.length === 1 && r.sessions[0].closed ? r : null;
  }, { timeout: 10_000 });
  const session = results.sessions[0];
  assert.equal(session.closed.leaveReceived, true);
  assert.equal(session.tracks.length, 1);
  const [track] = session.tracks;
  assert.equal(track.name, 'microphone');
  assert.equal(track.source, 'MICROPHONE');
  assert.ok(track.audio.seconds >= 3, JSON.stringify(track.audio));
  assert.ok(Math.abs(track.audio.dominantHz - 440) <= 5, JSON.stringify(track.audio));
});

test('a token the server refuses gives the join prefix', async () => {
  const token = await standin.token('desktop', 'test-room', { secret: 'another-secret-another-secret-000' });
  const joined = await liveKit('join', { url: standin.url, token });
  assert.equal(joined.ok, false);
  assert.match(joined.error, /^failed to join LiveKit room: the server refused the signalling connection: HTTP 401/);
});
