// The recording desktop services: real D-Bus clients (gdbus) reach the notification server and the
// file manager stand-ins on the environment's bus, and xdg-open on PATH only records.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktopServices, openedWithXdgOpen, run } from '../../support/cdp/index.mjs';

let services;
before(async () => { services = await startDesktopServices(); });
after(async () => { await services?.stop(); });

const gdbus = (dest, objectPath, method, ...args) =>
  run('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, ...args]);

test('notifications are recorded with title, body and hints', async () => {
  const r = await gdbus('org.freedesktop.Notifications', '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.Notify',
    'tavrix', '0', '', 'Новое сообщение', 'Текст <b>письма</b>', '[]', "{'urgency': <byte 1>}", '5000');
  assert.match(r.stdout, /^\(uint32 1,\)/);
  const [n] = await services.waitFor('notifications', 'Notify');
  assert.equal(n.summary, 'Новое сообщение');
  assert.equal(n.body, 'Текст <b>письма</b>');
  assert.equal(n.hints.urgency, 1);
  const info = await gdbus('org.freedesktop.Notifications', '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.GetServerInformation');
  assert.match(info.stdout, /tavrix-e2e-notifications/);
});

test('the file manager records the items it was asked to show', async () => {
  await gdbus('org.freedesktop.FileManager1', '/org/freedesktop/FileManager1', 'org.freedesktop.FileManager1.ShowItems',
    "['file:///tmp/a%20b.txt']", "''");
  const [c] = await services.waitFor('fileManager', 'ShowItems');
  assert.deepEqual(c.uris, ['file:///tmp/a%20b.txt']);
});

test('xdg-open records and opens nothing', async () => {
  assert.deepEqual(openedWithXdgOpen(), []);
  await run('xdg-open', ['https://example.invalid/путь?q=1']);
  await run('xdg-open', ['/tmp/some folder']);
  assert.deepEqual(openedWithXdgOpen().map((o) => o.args), [['https://example.invalid/путь?q=1'], ['/tmp/some folder']]);
});
