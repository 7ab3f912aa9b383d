// Shared steps of the client suite: a saved server address, starting the client, its main page.
import fs from 'node:fs';
import path from 'node:path';
import {
  startClient, findPage, waitFor, testEnv, poll, trayIcons, clickTrayIcon, findWindows, key, sleep, mapState,
} from '../../support/cdp/index.mjs';

export const OFFLINE_URL = 'orvane://localhost/offline.html';

// Writes server.json the way the client saves it.
export function saveServerAddress(baseUrl) {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl }, null, 2));
}

// The main windows of the client process `pid`, mapped or not, and whether one of them is shown.
export const mainWindows = (pid) => findWindows({ pid, name: '^Orvane$', visibleOnly: false });
export async function mainMapped(pid) {
  for (const id of await mainWindows(pid)) if ((await mapState(id)) === 'IsViewable') return true;
  return false;
}

export async function startMain(options = {}) {
  const client = await startClient(options);
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('orvane://') || u.startsWith('http'));
  return { client, browser, page };
}

export function offlineState(page) {
  return page.evaluate(() => ({
    state: document.body && document.body.getAttribute('data-state'),
    status: document.getElementById('connectionState')?.textContent,
    hidden: document.querySelector('.offline-shell')?.getAttribute('aria-hidden'),
  }));
}

export async function waitForOffline(page, options) {
  return waitFor(page, () => document.body && document.body.getAttribute('data-state') === 'offline', undefined,
    { what: 'the offline view', ...options });
}

export async function ourTrayIcon() {
  return poll('the client tray icon', async () => (await trayIcons()).find((i) => /tavrix|orvane/i.test(`${i.instance} ${i.className} ${i.name}`)),
    { timeout: 15_000 });
}

// Chooses "Выйти" in the tray icon's menu, as a user does.
export async function quitFromTray(client) {
  const icon = await ourTrayIcon();
  const before = (await findWindows({ pid: client.pid })).length;
  await clickTrayIcon(icon, { button: 3 });
  await poll('the tray menu', async () => (await findWindows({ pid: client.pid })).length > before, { timeout: 5_000 });
  await sleep(200);
  // Two items: "Открыть", then "Выйти".
  await key('Down');
  await key('Down');
  await key('Return');
}
