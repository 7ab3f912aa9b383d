// The harness with the real client: started with a free remote-debugging port, its pages found
// and driven over CDP, its own page API answering, the company server's HTTPS page loaded with the
// test CA trusted, and stopped with everything it started.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startClient, startFakeServer, findPage, waitFor, invoke, findWindows, mapState, testEnv } from '../../support/cdp/index.mjs';

const env = testEnv();
const running = [];
after(async () => { for (const p of running.reverse()) await p.stop(); });

test('the client starts on its offline page and its page API answers', async () => {
  const client = await startClient();
  running.push(client);
  const browser = await client.connect();
  const page = await findPage(browser, 'offline.html');
  assert.match(page.url(), /^orvane:\/\/localhost\/offline\.html/);
  await waitFor(page, () => !!window.__TAVRIX__);
  const info = await invoke(page, 'desktop_app_info');
  assert.equal(info.ok, true, info.error);
  assert.equal(info.value.platform, 'linux');
  const unknown = await invoke(page, 'no_such_command_anywhere');
  assert.equal(unknown.ok, false);

  const [win] = await findWindows({ pid: client.pid, name: '.' });
  assert.ok(win, 'the main window is on the display');
  assert.equal(await mapState(win), 'IsViewable');
  await client.stop();
  assert.equal(client.running, false);
});

test('with a saved HTTPS server the client lands on its /login page', async () => {
  const server = await startFakeServer();
  running.push(server);
  const dir = path.join(env.configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl: server.httpsUrl }));

  const client = await startClient();
  running.push(client);
  const page = await findPage(await client.connect(), `${server.httpsUrl}/login`, { timeout: 30_000 });
  await waitFor(page, () => document.querySelector('meta[name=fake-server]')?.content === 'orvane');
  const health = await server.requests({ path: '/healthz' });
  assert.ok(health.length >= 1 && health.every((r) => r.listener === 'https'), JSON.stringify(health));
  const [login] = await server.requests({ path: '/login' });
  assert.equal(login.listener, 'https');
});
