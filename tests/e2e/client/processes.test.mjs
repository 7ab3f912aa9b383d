// The client's process tree: the configured browser arguments reach the web engine as they are, so
// the audio service keeps a process of its own (only its sandbox is off); the microphone opens
// through it, and when that process dies the client and its page stay and the microphone opens
// again through a new one.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { descendants, freePort, poll } from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain, waitForOffline } from './common.mjs';

const AUDIO_SERVICE = 'utility audio.mojom.AudioService';

let client;
after(async () => { await client?.stop(); });

const openMicrophone = (page) => page.evaluate(async () => {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const states = stream.getAudioTracks().map((t) => t.readyState);
  stream.getTracks().forEach((t) => t.stop());
  return states;
});

// The warm-up's console line. The engine keeps a document's console messages and hands them to a
// debugging session that starts listening later, so a line written before this call counts too.
async function clientWarmUp(page) {
  const cdp = await page.context().newCDPSession(page);
  const lines = [];
  cdp.on('Runtime.consoleAPICalled', (e) => lines.push(e.args.map((a) => a.value ?? '').join(' ')));
  try {
    await cdp.send('Runtime.enable');
    return await poll('the client\'s own microphone warm-up', () => lines.find((l) => l.startsWith('[Orvane] mic pre-warm')),
      { timeout: 20_000 });
  } finally {
    await cdp.detach();
  }
}

const audioServices = () => descendants(client.pid).filter((p) => p.type === AUDIO_SERVICE);

test('the audio service runs in a process of its own; its end takes neither the client nor the microphone', async () => {
  saveServerAddress(`http://127.0.0.1:${await freePort()}`);
  let page;
  ({ client, page } = await startMain());
  await waitForOffline(page, { timeout: 20_000 });
  // The client opens the microphone once by itself two seconds after the page's scripts ran (its
  // warm-up); the test's own first open comes after it, as a page's would. The very first
  // microphone request of a new engine has been seen to end "Requested device not found" on a
  // loaded machine while the engine was still starting its audio service; that is the warm-up's
  // business, not this test's, which is about the service's own process.
  await clientWarmUp(page);
  assert.deepEqual(await openMicrophone(page), ['live']);
  const types = descendants(client.pid).map((p) => p.type);
  assert.ok(types.includes('renderer'), types.join(', '));
  const [service, ...more] = audioServices();
  assert.ok(service, `an audio service process among: ${types.join(', ')}`);
  assert.deepEqual(more, []);

  process.kill(service.pid, 'SIGKILL');
  await poll('the killed audio service reaped', () => !audioServices().some((p) => p.pid === service.pid));
  // The engine starts the new service on the next request and enumerates the devices there; on a
  // loaded machine a request made while it is still doing so can end "Requested device not
  // found", as a user's retry would then succeed. What counts is that the microphone opens again
  // without the client or its page going.
  const reopened = await poll('the microphone open again', async () => {
    try {
      return await openMicrophone(page);
    } catch (e) {
      if (!/Requested device not found/.test(String(e))) throw e;
      return null;
    }
  }, { timeout: 20_000 });
  assert.deepEqual(reopened, ['live']);
  const again = await poll('a new audio service', () => audioServices().find((p) => p.pid !== service.pid));
  assert.ok(again);
  assert.equal(client.running, true, 'the client is still running');
  assert.equal(await page.evaluate(() => document.body.getAttribute('data-state')), 'offline');
});
