// The browser-driving tools against a real Qt WebEngine (the harness's bare web view): HTTPS pages
// of the fake server trusted by the web engine, finding a page by URL, polling, forced and trusted
// clicks, typing, navigation, X window helpers and the tray, and a screenshot of the display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  startWebEngineProgram, startFakeServer, findPage, waitFor, waitForSelector, waitForUrl, click, clickTrusted,
  typeInto, invoke, collectConsole, findWindows, geometry, keepScreenshot, trayIcons, clickTrayIcon, requestClose,
  mapState, poll, testEnv, claimDebuggingPort,
} from '../../support/cdp/index.mjs';

const BIN = process.env.TAVRIX_E2E_WEBVIEW_BIN;
let srv, foreign, view, browser, page;

const PAGE = `<!doctype html><title>drive me</title>
<button id="b" style="margin:40px;padding:20px">Press</button>
<input id="t"><a id="away" href="FOREIGN/login">away</a>
<script>
  window.presses = [];
  document.getElementById('b').addEventListener('click', (e) => presses.push(e.isTrusted));
  setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; document.body.append(d); console.log('late added'); }, 700);
</script>`;

before(async () => {
  assert.ok(BIN, 'TAVRIX_E2E_WEBVIEW_BIN names the harness web view');
  const pages = path.join(testEnv().tmp, 'wv-pages');
  fs.mkdirSync(pages, { recursive: true });
  foreign = await startFakeServer({ name: 'foreign' });
  fs.writeFileSync(path.join(pages, 'drive.html'), PAGE.replace('FOREIGN', foreign.httpsUrl));
  srv = await startFakeServer({ pages });
  view = await startWebEngineProgram(BIN, ['--tray', `${srv.httpsUrl}/drive.html`], { name: 'webview' });
  browser = await view.connect();
  page = await findPage(browser, '/drive.html');
});
after(async () => { await view?.stop(); await srv?.stop(); await foreign?.stop(); });

test('the web engine trusts the test CA and the page is driven over CDP', async () => {
  await waitFor(page, () => document.readyState === 'complete');
  assert.equal(await page.title(), 'drive me');
  assert.match(view.out, new RegExp(`LOADED ok ${srv.httpsUrl}/drive.html`));

  await waitForSelector(page, '#late');
  // The page's own line may come before the collector is attached; a line logged once it is
  // attached must be collected, with its level.
  const lines = collectConsole(page);
  await page.evaluate(() => setTimeout(() => console.warn('logged while collected'), 0));
  const line = await poll('the console line', () => lines.find((l) => l.text === 'logged while collected'), { timeout: 10_000 });
  assert.equal(line.type, 'warning');

  await click(page, '#b');
  await clickTrusted(page, '#b');
  assert.deepEqual(await page.evaluate(() => window.presses), [true, true]);
  await typeInto(page, '#t', 'Привет 1');
  assert.equal(await page.evaluate(() => document.getElementById('t').value), 'Привет 1');

  const r = await invoke(page, 'plugin:app|version');
  assert.equal(r.ok, false);
  assert.match(r.error, /no __TAVRIX__\.core\.invoke/);

  await clickTrusted(page, '#away');
  await waitForUrl(page, `${foreign.httpsUrl}/login`);
  await waitFor(page, () => document.querySelector('meta[name=fake-server]')?.content === 'foreign');
  assert.equal((await foreign.requests({ path: '/login' }))[0].listener, 'https');
});

test("the page's clock can be installed and moved on from the test", async () => {
  await page.clock.install();
  await page.goto(`${srv.httpsUrl}/login`);
  await page.evaluate(() => { window.fired = false; window.t0 = Date.now(); setTimeout(() => { window.fired = true; }, 120_000); });
  await page.clock.fastForward(121_000);
  assert.equal(await page.evaluate(() => window.fired), true);
  assert.ok((await page.evaluate(() => Date.now() - window.t0)) >= 121_000);
});

test('X helpers: the window, a screenshot, the tray icon, closing', async () => {
  const [win] = await findWindows({ pid: view.pid, name: 'harness webview' });
  assert.ok(win, 'the web view window is found by pid and title');
  const g = await geometry(win);
  assert.ok(g.width >= 1000 && g.height >= 650, JSON.stringify(g));

  const shot = await keepScreenshot('screen');
  assert.equal(shot, path.join(process.env.TAVRIX_BINARY_DIR, 'e2e-screenshots', 'harness.webview', 'screen.png'));
  const png = fs.readFileSync(shot);
  assert.equal(png.toString('latin1', 1, 4), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1920, 1080]);

  assert.match(view.out, /TRAY available 1/);
  const icons = await poll('a tray icon', async () => (await trayIcons()).length && trayIcons(), { timeout: 10_000 });
  assert.equal(icons.length, 1, JSON.stringify(icons));
  await clickTrayIcon(icons[0]);
  await poll('tray activation', () => /TRAY 3/.test(view.out), { timeout: 5000 });

  await requestClose(win);
  const exit = await view.waitForExit(10_000);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(await mapState(win), null);
});

// The first port the kernel gives a program that asks for any port, or to an outgoing connection.
const ephemeralLow = () => Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);

test('each program debugs on a port of its own that no other program is given meanwhile', async () => {
  // Below the ephemeral range: a server on port 0 or a connection of any program cannot take it.
  assert.ok(view.port < ephemeralLow(), `port ${view.port}, ephemeral from ${ephemeralLow()}`);
  const claims = await Promise.all(Array.from({ length: 32 }, () => claimDebuggingPort()));
  try {
    const ports = [view.port, ...claims.map((c) => c.port)];
    assert.equal(new Set(ports).size, ports.length, `ports given twice: ${ports}`);
    for (const port of ports) assert.ok(port < ephemeralLow(), `port ${port}`);
  } finally {
    for (const c of claims) c.release();
  }
});

test('a program whose port was taken fails its start at once', async () => {
  const { port, release } = await claimDebuggingPort();
  // The thief answers no HTTP: its connections close at once.
  const thief = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => thief.listen(port, '127.0.0.1', resolve));
  try {
    await assert.rejects(startWebEngineProgram(BIN, ['about:blank'], { name: 'webview-late', port, timeout: 120_000 }),
      new RegExp(`could not listen for remote debugging on port ${port}`));
  } finally {
    await new Promise((resolve) => thief.close(resolve));
    release();
  }
});
