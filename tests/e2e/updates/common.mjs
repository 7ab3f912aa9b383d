// Shared steps of the update suites: signed packages, the manifest, the client on a server page.
import fs from 'node:fs';
import path from 'node:path';
import { run, testEnv, startClient, findPage, waitForUrl } from '../../support/cdp/index.mjs';

const KEY_DIR = process.env.TAVRIX_E2E_UPDATE_KEY ?? '/var/lib/tavrix-e2e/update-key';

export function platformKey() {
  return `linux-${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}`;
}

// The Base64 of the .minisig file the real minisign writes, as a manifest carries it.
export async function sign(file, { key = path.join(KEY_DIR, 'update.key') } = {}) {
  const sig = `${file}.minisig`;
  await run('minisign', ['-S', '-W', '-s', key, '-m', file, '-x', sig]);
  return fs.readFileSync(sig).toString('base64');
}

export async function otherKey() {
  const dir = fs.mkdtempSync(path.join(testEnv().tmp, 'other-key-'));
  await run('minisign', ['-G', '-W', '-p', path.join(dir, 'k.pub'), '-s', path.join(dir, 'k.key')]);
  return path.join(dir, 'k.key');
}

// An installer that only records how it was started: its arguments, one per line; `then` is a
// shell line it runs after that.
export function writeInstaller(file, record, { size = 1524, then = '' } = {}) {
  let text = `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n${then ? `${then}\n` : ''}`;
  text += '#'.repeat(Math.max(0, size - text.length - 1)) + '\n';
  fs.writeFileSync(file, text, { mode: 0o644 });
  return text.length;
}

export function offer(srv, version, pkgPath, signature) {
  return srv.route('/desktop/update/latest.json', {
    json: { version, notes: 'test', pub_date: '2026-12-01T00:00:00Z',
      platforms: { [platformKey()]: { url: srv.httpsUrl + pkgPath, signature } } },
  });
}

export function saveServerAddress(baseUrl) {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl }, null, 2));
}

// Starts the client on a saved server and waits until the window shows the server's /login.
export async function startOnServer(srv) {
  saveServerAddress(srv.httpsUrl);
  const client = await startClient();
  const browser = await client.connect();
  const page = await findPage(browser, (u) => u.startsWith('orvane://') || u.startsWith('http'));
  await waitForUrl(page, (u) => u === `${srv.httpsUrl}/login`, { timeout: 20_000 });
  return { client, browser, page };
}

// Collects the update progress events in the page through the page API.
export function listenForProgress(page) {
  return page.evaluate(async () => {
    if (window.__unlistenProgress) window.__unlistenProgress();
    window.__progress = [];
    window.__unlistenProgress = await window.__TAVRIX__.event.listen('orvane-update-progress',
      (e) => window.__progress.push(e.payload));
  });
}
