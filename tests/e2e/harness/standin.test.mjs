// The LiveKit stand-in as the call suites use it: started from its prepared copy inside the
// loopback-only namespace, a token minted for it, a publisher heard, a wrong token refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startStandin, run, STANDIN_DIR, poll } from '../../support/cdp/index.mjs';

let standin;
before(async () => { standin = await startStandin(); });
after(async () => { await standin?.stop(); });

const publish = (token, freq, seconds) => run(process.execPath,
  [path.join(STANDIN_DIR, 'e2e', 'raw-client.mjs'), standin.url, token, String(freq), String(seconds)],
  { timeout: 40_000, allowFailure: true });

test('a publisher is heard at its own frequency', async () => {
  const c = await publish(await standin.token('pub-660'), 660, 4);
  assert.equal(c.code, 0, c.stderr + c.stdout);
  const s = await poll('the session result', async () => (await standin.results()).sessions.find((x) => x.identity === 'pub-660'));
  const [t] = s.tracks;
  assert.equal(t.name, 'microphone');
  assert.ok(Math.abs(t.audio.dominantHz - 660) < 5, `dominant ${t.audio.dominantHz}`);
  assert.ok(t.audio.seconds >= 3, `${t.audio.seconds} s decoded`);
});

test('a token signed with another secret is refused', async () => {
  const c = await publish(await standin.token('mallory', 'test-room', { secret: 'another-secret-another-secret-00' }), 440, 1);
  assert.notEqual(c.code, 0);
  const r = await standin.results();
  assert.ok(r.rejected.some((x) => x.code === 401), JSON.stringify(r.rejected));
  assert.equal(r.sessions.filter((x) => x.identity === 'mallory').length, 0);
});
