// Shared steps of the client suite: a saved server address, starting the client, its main page.
import fs from 'node:fs';
import path from 'node:path';
import { startClient, findPage, waitFor, testEnv } from '../../support/cdp/index.mjs';

export const OFFLINE_URL = 'orvane://localhost/offline.html';

// Writes server.json the way the client saves it.
export function saveServerAddress(baseUrl) {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl }, null, 2));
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
