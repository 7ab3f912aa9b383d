// A hand-edited broken server.json never stops the start: the built-in address takes over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, testEnv, startClient } from '../../support/cdp/index.mjs';
import { OFFLINE_URL, startMain, waitForOffline } from './common.mjs';

let client, page;

before(async () => {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), '{"baseUrl": "https://half-written');
  fs.writeFileSync(path.join(dir, 'server.json.bak'), '\u0000\u0001 not json');
  ({ client, page } = await startMain());
});
after(async () => { await client?.stop(); });

test('the window opens on the offline page with the built-in address', async () => {
  assert.equal(page.url(), OFFLINE_URL);
  const config = await invoke(page, 'desktop_server_config');
  assert.equal(config.ok, true);
  assert.match(config.value.baseUrl, /^https:\/\/[^/]+$/);
  await waitForOffline(page, { timeout: 15_000 });
  assert.equal(client.running, true);
});

test('a start that cannot build the application ends with 101 and says why', async () => {
  const noDisplay = await startClient({ waitForCdp: false, env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  assert.deepEqual(await noDisplay.waitForExit(20_000), { code: 101, signal: null });
  assert.match(noDisplay.err, /^error while running the application: /m);
  assert.equal(client.running, true, 'the running client is not disturbed');
});
