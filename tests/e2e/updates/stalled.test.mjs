// An update server that takes the request and never answers, in the real client: a hundred update
// checks wait on it while every other command still answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeServer, invoke } from '../../support/cdp/index.mjs';
import { startOnServer } from './common.mjs';

let srv, client, page;

before(async () => {
  srv = await startFakeServer();
  ({ client, page } = await startOnServer(srv));
});
after(async () => {
  await client?.stop();
  await srv?.stop();
});

test('a hundred checks against a stalled update server hold no other command', async () => {
  await srv.route('/desktop/update/latest.json', { hang: true });
  await page.evaluate(() => {
    window.__checks = { settled: 0 };
    for (let i = 0; i < 100; i++) {
      window.__TAVRIX__.core.invoke('desktop_check_for_update').then(
        () => { window.__checks.settled++; }, () => { window.__checks.settled++; });
    }
  });
  // More checks waiting on the server than the runtime has workers.
  await srv.waitForRequests('/desktop/update/latest.json', { count: 70, timeout: 20_000 });

  const reachable = await invoke(page, 'desktop_server_reachable');
  assert.deepEqual(reachable, { ok: true, value: true });
  const info = await invoke(page, 'desktop_app_info');
  assert.equal(info.ok, true, info.error);
  assert.equal(info.value.version, '1.0.70');
  // Answered while the checks still wait, not after their limit has freed anything.
  assert.equal(await page.evaluate(() => window.__checks.settled), 0);
});
