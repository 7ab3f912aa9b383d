// The plugins pages use: notifications over the session bus, URLs to the system's handler and
// files shown in the file manager, each as the recording desktop services see them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, startDesktopServices, openedWithXdgOpen, poll, testEnv, freePort } from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

let services, client, page;

before(async () => {
  services = await startDesktopServices();
  saveServerAddress(`http://127.0.0.1:${await freePort()}`);
  ({ client, page } = await startMain());
});
after(async () => {
  await client?.stop();
  await services?.stop();
});

test('notify reaches the notification server with its title and body', async () => {
  const r = await page.evaluate(() => window.__TAVRIX__.notification.sendNotification({ title: 'Новое сообщение', body: 'Привет' }));
  assert.equal(r, null);
  const [call] = await services.waitFor('notifications', 'Notify');
  assert.equal(call.summary, 'Новое сообщение');
  assert.equal(call.body, 'Привет');
  assert.equal(call.appName, 'Orvane');
  assert.deepEqual(await invoke(page, 'plugin:notification|is_permission_granted'), { ok: true, value: true });
});

test('open_url hands links of the scope to the system handler and nothing else', async () => {
  assert.deepEqual(await invoke(page, 'plugin:opener|open_url', { url: 'mailto:help@company.example' }), { ok: true, value: null });
  await poll('xdg-open called', () => openedWithXdgOpen().find((c) => c.args.includes('mailto:help@company.example')), { timeout: 10_000 });
  const before = openedWithXdgOpen().length;
  assert.equal((await invoke(page, 'plugin:opener|open_url', { url: 'file:///etc/passwd' })).error, 'Not allowed to open url file:///etc/passwd');
  assert.equal(openedWithXdgOpen().length, before);
});

test('reveal_item_in_dir asks the file manager to show the file', async () => {
  const file = path.join(testEnv().downloads, 'отчёт.txt');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  assert.deepEqual(await invoke(page, 'plugin:opener|reveal_item_in_dir', { paths: [file] }), { ok: true, value: null });
  const [call] = await services.waitFor('fileManager', 'ShowItems');
  assert.deepEqual(call.uris, [`file://${encodeURI(file)}`]);
  assert.match((await invoke(page, 'plugin:opener|reveal_item_in_dir', { paths: ['/no/such/file'] })).error, /does not exist/);
});
