// The address dialog as a new user meets it: the address is typed on the X keyboard and sent with
// Enter, and whatever was typed reaches the client, which answers with its own text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startFakeServer, freePort, waitFor, waitForUrl, clickTrusted, testEnv, key, type, activate, waitForWindow,
} from '../../support/cdp/index.mjs';
import { OFFLINE_URL, saveServerAddress, startMain, waitForOffline } from './common.mjs';

let srv, client, page, closed;

before(async () => {
  srv = await startFakeServer();
  closed = await freePort();
  saveServerAddress(`https://127.0.0.1:${closed}`);
  ({ client, page } = await startMain());
  await activate(await waitForWindow({ pid: client.pid, name: '^Orvane$' }));
  await waitForOffline(page, { timeout: 15_000 });
});
after(async () => {
  await client?.stop();
  await srv?.stop();
});

async function openDialog() {
  if (!(await page.evaluate(() => document.getElementById('serverDialog').open))) {
    await clickTrusted(page, '#serverSettingsButton');
    await waitFor(page, () => document.getElementById('serverDialog').open);
  }
  // The whole text is selected when the dialog opens; select it again after a refusal.
  await waitFor(page, () => document.activeElement === document.getElementById('serverUrlInput'));
  await page.evaluate(() => {
    const input = document.getElementById('serverUrlInput');
    input.select();
    document.getElementById('serverDialogError').textContent = '';
  });
}

// Types `text` over the selected field and sends it with Enter; answers the dialog's error line.
async function submitTyped(text) {
  await openDialog();
  if (text === '') await key('BackSpace');
  else await type(text);
  await key('Return');
  return waitFor(page, () => document.getElementById('serverDialogError').textContent, undefined,
    { timeout: 15_000, what: 'the dialog error line' });
}

const refused = [
  ['only blanks', '    ', 'Адрес сервера не указан.'],
  ['nothing', '', 'Адрес сервера не указан.'],
  ['a bracketed IPv6 host with a port out of range', '[2001:db8::1]:99999', 'Некорректный адрес сервера.'],
  ['a bare IP and port of no server', '10.0.0.5:8080', 'Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт.'],
  ['a bare host name of no server', 'help.company.ru', 'Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт.'],
];

for (const [what, text, expected] of refused) {
  test(`${what}: the client's refusal shows in the dialog`, async () => {
    assert.equal(await submitTyped(text), expected);
    assert.equal(await page.evaluate(() => document.getElementById('serverDialog').open), true);
    assert.equal(page.url(), OFFLINE_URL);
  });
}

test('a bare IP and port of a running server is saved as https and opened', async () => {
  const port = new URL(srv.httpsUrl).port;
  await openDialog();
  await type(`127.0.0.1:${port}`);
  await key('Return');
  await waitForUrl(page, `https://127.0.0.1:${port}/login`, { timeout: 20_000 });
  assert.equal(await page.evaluate(() => document.querySelector('meta[name=fake-server]')?.content), 'orvane');
  const saved = JSON.parse(fs.readFileSync(path.join(testEnv().configHome, 'com.tavrix.desktop', 'server.json'), 'utf8'));
  assert.equal(saved.baseUrl, `https://127.0.0.1:${port}`);
});
