// Quitting while tasks are stuck: a stalled update check (the server accepts and never answers)
// and a new address whose health check never answers. The quitting process stops listening for
// second starts before anything else, so a start right after "Выйти" comes up as the running
// instance, and the old process ends although its tasks do not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, startFakeServer, waitForWindow, waitForUrl, findPage } from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain, quitFromTray } from './common.mjs';

let srv, other, client, next;

before(async () => {
  srv = await startFakeServer();
  other = await startFakeServer({ name: 'other' });
  saveServerAddress(srv.httpsUrl);
  ({ client } = await startMain());
});
after(async () => {
  await client?.stop();
  await next?.stop();
  await srv?.stop();
  await other?.stop();
});

test('"Выйти" with stuck tasks: a new start comes up and the old process ends with 0', async () => {
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('http'));
  await waitForUrl(page, `${srv.httpsUrl}/login`, { timeout: 20_000 });
  await srv.route('/desktop/update/latest.json', { hang: true });
  await other.health('hang');
  await page.evaluate((url) => { window.__TAVRIX__.core.invoke('desktop_set_server_url', { baseUrl: url }); }, other.httpsUrl);
  await page.evaluate(() => { window.__TAVRIX__.core.invoke('desktop_check_for_update'); });
  await srv.waitForRequests('/desktop/update/latest.json', { count: 1 });
  await other.waitForRequests('/healthz', { count: 1 });

  await quitFromTray(client);
  // Started at once: the old process may still be on its way out.
  next = await startClient();
  assert.equal(next.running, true);
  await waitForWindow({ pid: next.pid, name: '^Orvane$' });
  assert.deepEqual(await client.waitForExit(20_000), { code: 0, signal: null });

  // The new process is the running instance now: a further start hands over to it.
  const third = await startClient({ waitForCdp: false });
  assert.deepEqual(await third.waitForExit(20_000), { code: 0, signal: null });
  assert.equal(next.running, true);
});
