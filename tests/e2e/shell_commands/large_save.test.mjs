// A call's one long text may be far larger than the rest of its arguments may be, in the real
// client under Xvfb with the fake company server: a file of 512 MiB, given as its bytes to the
// bridge of a server page, crosses as their Base64 and is saved as it was. A file of its own: the
// transfer alone takes minutes on a loaded machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startClient, startFakeServer, findPage, waitForSelector, invoke, testEnv } from '../../support/cdp/index.mjs';

let server, client, browser, page;

before(async () => {
  server = await startFakeServer({ pages: new URL('./pages', import.meta.url).pathname });
  const configDir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'server.json'), JSON.stringify({ baseUrl: server.httpsUrl }));
  client = await startClient();
  browser = await client.connect();
  const login = await findPage(browser, '/login', { timeout: 30_000 });
  assert.deepEqual(await invoke(login, 'open_desktop_link', { href: '/shell.html' }), { ok: true, value: null });
  page = await findPage(browser, '/shell.html');
  await waitForSelector(page, '#ready');
});

after(async () => {
  await client?.stop();
  await server?.stop();
});

const downloads = () => fs.readdirSync(testEnv().downloads).sort();

// A call's one long text may be far larger than the rest of its arguments may be: a file of
// 512 MiB, given as its bytes, crosses as their Base64 and is saved as it was.
test('a file of 512 MiB is saved byte for byte', async () => {
  const size = 512 * 1024 * 1024;
  const before = downloads();
  try {
    const saved = await page.evaluate(async (n) => {
      const bytes = new Uint8Array(n);
      const words = new Uint32Array(bytes.buffer);
      let x = 2463534242;
      for (let i = 0; i < words.length; i++) {
        x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
        words[i] = x;
      }
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      const { name } = await window.desktop.saveDownloadedFile('half a gigabyte.bin', bytes);
      return { name, digest: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
    }, size);
    assert.equal(saved.name, 'half a gigabyte.bin');
    const file = path.join(testEnv().downloads, saved.name);
    assert.equal(fs.statSync(file).size, size);
    const hash = crypto.createHash('sha256');
    for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
    assert.equal(hash.digest('hex'), saved.digest);
  } finally {
    for (const name of downloads()) if (!before.includes(name)) fs.rmSync(path.join(testEnv().downloads, name));
  }
});
