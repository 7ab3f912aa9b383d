// A page's dialogs, in the real client with the fake company server and a foreign site. A
// document that may not call (a foreign page, a foreign frame in a server page, a server frame in
// a foreign page) gets no dialog: its alert returns at once, confirm answers false, prompt null,
// and a leave-page question lets it go. So a foreign page that opens one alert after another
// holds nothing: the window can go to a server page and "Выйти" ends the client. The server's
// pages keep their dialogs, answered by the user's keys, and quitting ends the client while one
// of them is open; a dialog whose page's process ends goes, and the window comes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeServer, waitFor, waitForUrl, findWindows, activate, key, poll, invoke, elementCenter, clickInWindow,
  rendererOf, findPage,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain, quitFromTray, OFFLINE_URL } from './common.mjs';

let srv, foreign, client, page;

const html = (title, body) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
const serve = (server, routePath, body) => server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8', body });

// Asks each kind of dialog once and sends the answers to its own server.
const ASKING = html('asking', `<script>
  setTimeout(function () {
    var answers = [alert('a') === undefined, confirm('c'), prompt('p', 'default')];
    fetch('/t/answers?a=' + encodeURIComponent(JSON.stringify(answers)));
  }, 10);
</script>`);
// One alert after another, for good; the thousandth is announced to its server.
const ALERT_LOOP = html('loop', `<script>
  setTimeout(() => { for (let i = 0; ; i++) { alert('x'); if (i === 1000) navigator.sendBeacon('/t/thousand'); } }, 10);
</script>`);

async function start() {
  ({ client, page } = await startMain());
  // Playwright would answer every dialog it hears of over the remote-debugging protocol: only
  // the client's choice and the user's keys answer them here.
  page.on('dialog', () => {});
  await waitForUrl(page, `${srv.httpsUrl}/login`, { timeout: 20_000 });
}

before(async () => {
  srv = await startFakeServer();
  foreign = await startFakeServer({ name: 'foreign' });
  saveServerAddress(srv.httpsUrl);
  for (const server of [srv, foreign]) {
    await serve(server, '/t/asking', ASKING);
    await serve(server, '/t/loop', ALERT_LOOP);
  }
  // The foreign site is on another scheme: another site, as a link out of the service leads to.
  await serve(srv, '/t/framing-foreign', html('framing', `<iframe src="${foreign.httpsUrl}/t/asking"></iframe>`));
  await serve(foreign, '/t/framing-server', html('framing', `<iframe src="${srv.httpsUrl}/t/asking"></iframe>`));
  await serve(foreign, '/t/holding', html('holding', `<button id="b" style="font-size:40px">here</button><script>
    addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });</script>`));
  await serve(srv, '/t/ask', html('ask', '<p>ask</p>'));
  await start();
});
after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
});

// The main window's page after its process was replaced.
async function reconnectMain() {
  const browser = await client.reconnect();
  const main = await findPage(browser, (u) => u.startsWith('http'));
  main.on('dialog', () => {});
  return { page: main };
}

async function dialogOf(kind) {
  return poll(`the ${kind} dialog`, async () => (await findWindows({ pid: client.pid, name: `^Javascript ${kind} - ` }))[0],
    { timeout: 10_000 });
}

const answersAt = async (server) => {
  const [asked] = await server.waitForRequests('/t/answers', { count: 1, timeout: 15_000 });
  await server.clearRequests();
  return JSON.parse(new URLSearchParams(asked.query).get('a'));
};

test('a document that may not call gets no dialog: alert returns, confirm is false, prompt is null', async () => {
  const cases = [
    { name: 'a foreign page', url: () => `${foreign.url}/t/asking`, answeredAt: () => foreign },
    { name: 'a foreign frame in a server page', url: () => `${srv.httpsUrl}/t/framing-foreign`, answeredAt: () => foreign },
    { name: 'a server frame in a foreign page', url: () => `${foreign.url}/t/framing-server`, answeredAt: () => srv },
  ];
  for (const c of cases) {
    await c.answeredAt().clearRequests();
    await page.goto(c.url(), { waitUntil: 'commit' });
    assert.deepEqual(await answersAt(c.answeredAt()), [true, false, null], c.name);
  }
});

test('a foreign page asks in vain to stay: the window leaves it', async () => {
  await page.goto(`${foreign.url}/t/holding`);
  // The engine asks only for a page the user has touched.
  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  await activate(win);
  const { x, y } = await elementCenter(page, '#b');
  await clickInWindow(win, Math.round(x), Math.round(y));
  await page.goto(`${srv.httpsUrl}/t/ask`);
  await waitForUrl(page, `${srv.httpsUrl}/t/ask`);
});

test('a foreign page that opens one alert after another holds nothing: the window goes to a server page', async () => {
  await foreign.clearRequests();
  await page.goto(`${foreign.url}/t/loop`, { waitUntil: 'commit' });
  await foreign.waitForRequests('/t/thousand', { count: 1, timeout: 20_000 });
  await page.goto(`${srv.httpsUrl}/login`, { waitUntil: 'commit', timeout: 15_000 });
  await waitForUrl(page, `${srv.httpsUrl}/login`, { timeout: 15_000 });
  const info = await invoke(page, 'desktop_app_info');
  assert.equal(info.ok, true, info.error);
});

test('a server page keeps its confirm: the user\'s keys answer it', async () => {
  await page.goto(`${srv.httpsUrl}/t/ask`);
  for (const [press, answer] of [['Return', true], ['Escape', false]]) {
    await page.evaluate(() => { window.__answers = []; setTimeout(() => { window.__answers.push(confirm('Продолжить?')); }, 0); });
    await activate(await dialogOf('Confirm'));
    await key(press);
    await waitFor(page, () => window.__answers.length === 1, undefined, { what: 'the confirm answered' });
    assert.deepEqual(await page.evaluate(() => window.__answers), [answer], press);
  }
});

test("a prompt whose page's process is killed goes, and the window reaches the start page and then the server", async () => {
  await page.goto(`${srv.httpsUrl}/t/ask`);
  const navigations = [];
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
  const renderer = await rendererOf(page, client.pid);
  assert.ok(renderer, 'the page\'s renderer');
  await page.evaluate(() => { setTimeout(() => { prompt('Имя?', 'default'); }, 0); });
  await dialogOf('Prompt');
  // As the kernel's out-of-memory killer ends it.
  process.kill(renderer, 'SIGKILL');
  await poll('the prompt gone', async () => (await findWindows({ pid: client.pid, name: '^Javascript Prompt - ' })).length === 0,
    { timeout: 20_000 });
  await poll('the start page, then the server', () => navigations.at(-1) === `${srv.httpsUrl}/login`, { timeout: 30_000 });
  assert.deepEqual(navigations, [OFFLINE_URL, `${srv.httpsUrl}/login`]);
  // The page's process is a new one, on a connection of its own.
  ({ page } = await reconnectMain());
  const info = await invoke(page, 'desktop_app_info');
  assert.equal(info.ok, true, info.error);
});

test('"Выйти" while a foreign page opens one alert after another: the client ends with 0', async () => {
  await foreign.clearRequests();
  await page.goto(`${foreign.url}/t/loop`, { waitUntil: 'commit' });
  await foreign.waitForRequests('/t/thousand', { count: 1, timeout: 20_000 });
  await quitFromTray(client);
  assert.deepEqual(await client.waitForExit(15_000), { code: 0, signal: null });
});

test('quitting while a server page shows one alert after another: "Выйти" and SIGTERM end the client with 0', async () => {
  for (const how of ['tray', 'SIGTERM']) {
    await client.stop();  // ended already when the test before ran
    await start();
    await page.goto(`${srv.httpsUrl}/t/ask`);
    await page.evaluate(() => { setTimeout(() => { for (;;) alert('held'); }, 0); });
    await dialogOf('Alert');
    if (how === 'tray') await quitFromTray(client);
    else process.kill(client.pid, 'SIGTERM');
    assert.deepEqual(await client.waitForExit(15_000), { code: 0, signal: null }, how);
  }
});
