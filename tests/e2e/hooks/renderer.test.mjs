// A window whose page's process dies (as an out-of-memory kill ends it) comes back, on the real
// client with the fake company server: the main window goes to the offline page, which returns to
// /login with a working page API; the call window reloads its page, whose buttons work again; a
// window whose process ends again before that page has loaded is left as it is. Each end is one
// line on standard error naming the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startClient, startFakeServer, findPage, allPages, waitFor, waitForUrl, invoke, poll, testEnv,
  descendants, rendererOf, processWork,
} from '../../support/cdp/index.mjs';

const OFFLINE_URL = 'orvane://localhost/offline.html';

let srv, client, browser, page;
const navigations = [];

const navigatedSince = (mark) => navigations.slice(mark);
const renderers = () => descendants(client.pid).filter((p) => p.type === 'renderer').map((p) => p.pid);

// Ends the processes as the kernel's out-of-memory killer does, and waits until they are gone.
async function kill(pids) {
  assert.ok(pids.length > 0, 'a renderer to kill');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  await poll('the killed renderers reaped', () => !renderers().some((pid) => pids.includes(pid)));
}

const endLines = (label, since) => client.err.slice(since).split('\n')
  .filter((l) => l.startsWith(`window ${label}: the process of its page`));

// The main window's page on a connection of its own (see WebEngineProgram.reconnect).
async function attach() {
  browser = await client.reconnect();
  page = await findPage(browser, (u) => u.startsWith('orvane://') || u.startsWith('http'));
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
}

async function onServerPage(pathname) {
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
}

before(async () => {
  srv = await startFakeServer();
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl: srv.url }));
  client = await startClient();
  await attach();
  await waitForUrl(page, `${srv.url}/login`);
});

after(async () => {
  await client?.stop();
  await srv?.stop();
});

test('the main window whose renderer is killed shows the offline page, then /login with a working page API, every time', async () => {
  // Twice: the window that came back once comes back again.
  for (let round = 1; round <= 2; round++) {
    await onServerPage('/app');
    const mark = navigations.length;
    const errMark = client.err.length;
    // As the out-of-memory killer ends one process: the page's own.
    const killed = [await rendererOf(page, client.pid)];
    await kill(killed);
    await poll(`round ${round}: back on /login`, () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 20_000 });
    assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`], `round ${round}`);
    await attach();
    await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on /login' });
    assert.equal(page.url(), `${srv.url}/login`);
    const info = await invoke(page, 'desktop_app_info');
    assert.equal(info.ok, true, JSON.stringify(info));
    assert.ok(renderers().length > 0 && !renderers().some((pid) => killed.includes(pid)), 'a new renderer draws the page');
    const lines = endLines('main', errMark);
    assert.equal(lines.length, 1, client.err.slice(errMark));
    assert.match(lines[0], /^window main: the process of its page was killed \(exit code 9\); bringing the window back$/);
  }
});

test('the call window whose renderer is killed reloads its page, and its buttons work again', async () => {
  await onServerPage('/login');
  const mainRenderers = renderers();
  await page.evaluate(() => { window.stillHere = true; });
  assert.equal(await page.evaluate(() => window.desktop.openCallWindow('/call?incoming=1', { title: 'Анна Петрова' }).then(() => 'opened', String)), 'opened');
  const callPage = () => allPages(browser).find((p) => !p.isClosed() && p.url().startsWith('data:text/html'));
  const loaded = () => document.readyState === 'complete' && !!window.__TAVRIX__ &&
    document.querySelector('.name').textContent === 'Анна Петрова' && !!document.querySelector('[data-action="answer"]');
  let call = await poll('the call window page', callPage, { timeout: 15_000 });
  await waitFor(call, loaded);
  await call.evaluate(() => { window.beforeTheEnd = true; });
  const url = call.url();
  const errMark = client.err.length;
  const callRenderers = await poll('the call window\'s own renderer', () => {
    const fresh = renderers().filter((pid) => !mainRenderers.includes(pid));
    return fresh.length ? fresh : null;
  });
  await kill(callRenderers);
  await poll('the call window brought back', () => endLines('call', errMark).length > 0);
  call = await poll('the call page loaded again', async () => {
    await attach();
    const p = callPage();
    return p && await p.evaluate(loaded) && await p.evaluate(() => window.beforeTheEnd === undefined) ? p : null;
  }, { timeout: 20_000, interval: 500 });
  assert.equal(call.url(), url, 'the same page');
  // Its own command calls are admitted again: the page is still one of the program's own.
  const action = await invoke(call, 'call_window_action', { action: 'mic' });
  assert.equal(action.ok, true, JSON.stringify(action));
  const lines = endLines('call', errMark);
  assert.equal(lines.length, 1, client.err.slice(errMark));
  assert.match(lines[0], /^window call: the process of its page was killed \(exit code 9\); bringing the window back$/);
  assert.equal(await page.evaluate(() => window.stillHere), true, 'the main window keeps its page');
  assert.equal(await page.evaluate(() => window.desktop.closeCallWindow().then(() => 'closed', String)), 'closed');
});

// Last: it leaves the main window without a page.
test('a window whose process ends again before the page it was brought back with has loaded is left as it is', async () => {
  await attach();
  await onServerPage('/app');
  // Every new document of the page stops at its first script, before it can finish loading; the
  // remote-debugging session outlives the renderer and holds the next one too.
  const cdp = await page.context().newCDPSession(page);
  let paused = 0;
  cdp.on('Debugger.paused', () => { paused += 1; });
  await cdp.send('Debugger.enable');
  await cdp.send('Page.enable');
  await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: 'debugger;' });
  const browserCdp = await browser.newBrowserCDPSession();
  const pageTargets = async () => (await browserCdp.send('Target.getTargets')).targetInfos
    .filter((t) => t.type === 'page').map((t) => t.url);
  const errMark = client.err.length;
  const first = renderers();
  await kill(first);
  // The client's report, then a new page process that starts and loads the page: on a loaded
  // machine that takes as long as it takes, and the wait fails only once none of it moves.
  await poll('the page brought back, held before it has loaded', () => paused > 0, {
    timeout: 20_000,
    moving: () => [endLines('main', errMark).length, processWork(renderers().filter((pid) => !first.includes(pid)))],
  });
  const second = renderers().filter((pid) => !first.includes(pid));
  await kill(second);
  const processesBefore = descendants(client.pid).map((p) => p.pid);
  const pausedBefore = paused;
  await poll('the second end reported', () => endLines('main', errMark).length === 2, { timeout: 20_000 });
  const [once, again] = endLines('main', errMark);
  assert.match(once, /; bringing the window back$/);
  assert.match(again, /^window main: the process of its page was killed \(exit code 9\), again before a page had loaded since it was brought back: left as it is$/);
  // Left as it is by what happens, not by its line: once the client's event loop has answered
  // after the line, a load it had started would have asked for a new page process (a renderer,
  // or a fork of the zygote not yet renamed one) and the window's page would be listed again.
  await browserCdp.send('Browser.getVersion');
  const newProcesses = descendants(client.pid)
    .filter((p) => !processesBefore.includes(p.pid) && (p.type === 'renderer' || p.type === 'zygote'));
  assert.deepEqual(newProcesses, [], 'no new page process');
  assert.deepEqual(await pageTargets(), [], 'the window shows no page, and no other page came');
  assert.equal(paused, pausedBefore, 'no document of the page began again');
});
