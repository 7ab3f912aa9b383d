// Every document of a window gets all of its scripts whatever the page before it held, on the real
// client with the fake company server on 127.0.0.1 and another site on 127.0.0.2 (a site of its own,
// so the engine runs its frames in a process of their own): a server page that held a frame of the
// other site, one of the server's own origin, or none, is left by each way a user or the client
// leaves a page (a link clicked with real X input, the page's script, the context menu's Reload,
// Back and Forward, a load from outside the page, its process ending), and the next document has
// the page API (before its first script runs), the framework's own-world script, the agent and
// the injected page scripts; so does the call window's page opened after such a page. A frame of
// another site that keeps moving a frame between processes may take the scripts from the next
// document while it is on its way: that document has them all once it has loaded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeServer, waitFor, waitForUrl, clickWithX, clickAt, elementCenter, screenOrigin, poll, findWindows, key,
  allPages, rendererOf, descendants,
} from '../../support/cdp/index.mjs';
import { startOnLogin } from './main_window.mjs';

const OFFLINE_URL = 'orvane://localhost/offline.html';
const FRAMES = ['another site', "the server's own origin", 'no frame'];
const html = (title, body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
// A server page that notes, as its first script runs, whether the page API was there before it.
const serverPage = (title, body) => html(title, `<script>window.__apiAtStart = typeof window.__TAVRIX__;</script>${body}`);

let srv, foreign, third, client, browser, page, mainWindow;
const navigations = [];
const navigatedSince = (mark) => navigations.slice(mark);

async function serve(server, routePath, body) {
  await server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8', headers: { 'Cache-Control': 'no-store' }, body });
}

const heldPath = (frame) => `/t/held-${FRAMES.indexOf(frame)}`;
function heldPage(frame) {
  const src = { 'another site': `${foreign.url}/t/frame`, "the server's own origin": `${srv.url}/t/frame` }[frame];
  return serverPage('held', `<p><a id="next" href="/t/next">next</a></p>
<p id="empty" style="height:200px">a page that held ${frame}</p>
${src ? `<iframe src="${src}" onload="this.dataset.loaded='1'" style="width:300px;height:60px"></iframe>` : ''}`);
}

// The main window's page on a connection of its own: Playwright keeps a page whose renderer ended
// crashed even after the program loaded it anew.
async function attach({ fresh = true } = {}) {
  if (fresh) browser = await client.reconnect();
  page = await poll('the main window\'s page', () =>
    allPages(browser).find((p) => !p.isClosed() && /^(orvane|https?):/.test(p.url()) && !p.url().startsWith('data:')));
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
}

// The window on the server page holding `frame`, with the frame loaded; the document is marked so
// that the next one is told from it.
async function onHeldPage(frame) {
  await page.goto(`${srv.url}${heldPath(frame)}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true &&
    [...document.querySelectorAll('iframe')].every((f) => f.dataset.loaded === '1'), undefined, { what: 'the page and its frame loaded' });
  if (frame === 'another site') {
    assert.ok(page.frames().some((f) => f.url().startsWith(foreign.url)), 'the frame of the other site is in the page');
  }
  await page.evaluate(() => { window.__left = true; });
}

// The framework's own script world of the page's main frame: the contexts the engine reports for
// it that are not Playwright's own.
async function ownWorldValue(target, expression) {
  const cdp = await target.context().newCDPSession(target);
  try {
    const contexts = [];
    cdp.on('Runtime.executionContextCreated', ({ context }) => contexts.push(context));
    await cdp.send('Runtime.enable');
    const { frameTree } = await cdp.send('Page.getFrameTree');
    const own = contexts.filter((c) => c.auxData && c.auxData.frameId === frameTree.frame.id && !c.auxData.isDefault &&
      !String(c.name).startsWith('__playwright'));
    const values = [];
    for (const c of own) {
      const { result } = await cdp.send('Runtime.evaluate', { expression, contextId: c.id, returnByValue: true });
      values.push(result.value);
    }
    return values;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// What the document has of each kind of script: the answer to desktop_app_info asked through the
// agent's window.desktop.invoke (which the page API and the own-world script carry), the page API,
// the own-world script's mark, and the injected page script named by `injected`. The agent and the
// injected scripts act on web pages and the client's own, not on the call window's generated page:
// there (`injected` null) the call goes through the page API itself.
async function scriptsOf(target, injected) {
  const seen = await target.evaluate((name) => {
    const invoke = name ? window.desktop.invoke : window.__TAVRIX__.core.invoke;
    return invoke('desktop_app_info').then(
      (info) => ({ info: typeof info, version: typeof (info && info.version) }), (e) => ({ error: String(e && e.message || e) }))
      .then((call) => ({ call, pageApi: typeof window.__TAVRIX__,
        ...('__apiAtStart' in window ? { atStart: window.__apiAtStart } : {}),
        ...(name ? { agent: window.desktop.isDesktop, injected: typeof window[name] } : {}) }));
  }, injected);
  seen.ownWorld = (await ownWorldValue(target, 'typeof __tavrixChannelStarted === "boolean" && __tavrixChannelStarted')).includes(true);
  return seen;
}
const PAGE_SCRIPTS = { call: { info: 'object', version: 'string' }, pageApi: 'object', ownWorld: true };
const ALL_SCRIPTS = { ...PAGE_SCRIPTS, agent: true, injected: 'object' };
// On the server's pages of the test, the page API was there before their first script.
const ALL_SCRIPTS_AT_START = { ...ALL_SCRIPTS, atStart: 'object' };

async function contextMenu(choice) {
  const { x, y } = await elementCenter(page, '#empty');
  const origin = await screenOrigin(mainWindow);
  await clickAt(origin.x + x, origin.y + y, { button: 3 });
  await poll('the context menu on the screen', async () =>
    (await findWindows({ pid: client.pid })).some((w) => w !== mainWindow), { timeout: 10_000 });
  // The menu's first entries: Back, Forward, Reload; the keys pass those not available.
  await key(...choice, 'Return');
}

// The next document of the main window: somewhere else than the marked one, loaded, with the agent.
async function nextDocument(url) {
  await waitForUrl(page, url, { timeout: 20_000 });
  await waitFor(page, () => window.__left === undefined && document.readyState === 'complete' &&
    window.desktop && window.desktop.isDesktop === true, undefined, { what: `the agent in the next document (${url})`, timeout: 20_000 });
}

const NEXT = () => `${srv.url}/t/next`;
const ways = [
  { way: 'a link clicked', leave: () => clickWithX(page, '#next', mainWindow), lands: NEXT },
  { way: "the page's script", leave: () => page.evaluate(() => { location.href = '/t/next'; }), lands: NEXT },
  { way: "the context menu's Reload", leave: () => contextMenu(['Down', 'Down']), lands: (frame) => `${srv.url}${heldPath(frame)}` },
  { way: "the context menu's Back", leave: () => contextMenu(['Down']), lands: NEXT,
    setup: async (frame) => { await page.goto(NEXT()); await onHeldPage(frame); } },
  { way: "the context menu's Forward", leave: () => contextMenu(['Down', 'Down']), lands: NEXT,
    setup: async (frame) => {
      await onHeldPage(frame);
      await page.goto(NEXT());
      await waitFor(page, () => window.desktop && window.desktop.isDesktop === true);
      await page.evaluate(() => history.back());
      await waitForUrl(page, `${srv.url}${heldPath(frame)}`);
      await waitFor(page, () => window.desktop && window.desktop.isDesktop === true &&
        [...document.querySelectorAll('iframe')].every((f) => f.dataset.loaded === '1'), undefined, { what: 'the page again, its frame loaded' });
      await page.evaluate(() => { window.__left = true; });
    } },
  { way: 'a load from outside the page', leave: () => page.goto(NEXT(), { waitUntil: 'commit' }), lands: NEXT },
];

before(async () => {
  srv = await startFakeServer({ https: false });
  foreign = await startFakeServer({ name: 'foreign', https: false, host: '127.0.0.2' });
  third = await startFakeServer({ name: 'third', https: false, host: '127.0.0.3' });
  await serve(srv, '/t/held-mover', serverPage('held', `<iframe src="${foreign.url}/t/mover" onload="this.dataset.loaded='1'"></iframe>`));
  await serve(foreign, '/t/mover', html('mover', `<iframe id="moved"></iframe><script>
  const moved = document.getElementById('moved');
  let n = 0;
  const step = () => { moved.src = (n++ % 2 ? ${JSON.stringify(third.url)} : ${JSON.stringify(srv.url)}) + '/t/frame'; };
  moved.onload = () => setTimeout(step, 5);
  step();
</script>`));
  await serve(third, '/t/frame', html('frame', 'a frame of a third site'));
  for (const frame of FRAMES) await serve(srv, heldPath(frame), heldPage(frame));
  await serve(srv, '/t/next', serverPage('next', '<p id="empty" style="height:200px">next</p>'));
  await serve(srv, '/t/frame', html('frame', 'a frame of the server'));
  await serve(foreign, '/t/frame', html('frame', 'a frame of another site'));
  ({ client, browser, page, mainWindow } = await startOnLogin(srv.url, { navigations }));
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
  await third?.stop();
});

for (const { way, leave, lands, setup } of ways) {
  test(`the next document after a page left by ${way} has all of its scripts`, async () => {
    for (const frame of FRAMES) {
      if (setup) await setup(frame);
      else await onHeldPage(frame);
      await leave();
      await nextDocument(lands(frame));
      assert.deepEqual(await scriptsOf(page, 'OrvaneDesktopUpdater'), ALL_SCRIPTS_AT_START,
        `after a page that held ${frame}, left by ${way}`);
    }
  });
}

// A frame of another site that moves a frame of its own between the server's origin and a third
// site over and over takes the scripts from the server's process at any moment, also while the
// window's next document is on its way: that document may start without them, and has them all
// once it has loaded.
test('the next document after a page whose foreign frame keeps moving a frame between processes has all of its scripts', async () => {
  for (let round = 1; round <= 10; round++) {
    await page.goto(`${srv.url}/t/held-mover`);
    await waitFor(page, () => window.desktop && window.desktop.isDesktop === true &&
      document.querySelector('iframe').dataset.loaded === '1', undefined, { what: 'the page and its frame loaded' });
    await page.evaluate(() => { window.__left = true; location.href = '/t/next'; });
    await nextDocument(NEXT());
    await waitFor(page, () => typeof window.__TAVRIX__ === 'object', undefined, { what: `round ${round}: the page API`, timeout: 10_000 });
    const { atStart, ...seen } = await scriptsOf(page, 'OrvaneDesktopUpdater');
    assert.deepEqual(seen, ALL_SCRIPTS, `round ${round}`);
  }
});

test("the call window's page opened after a page that held a frame has all of its scripts", async () => {
  for (const frame of FRAMES) {
    await onHeldPage(frame);
    assert.equal(await page.evaluate(() => window.desktop.openCallWindow('/call?incoming=1', { title: 'Анна Петрова' })
      .then(() => 'opened', String)), 'opened');
    const call = await poll('the call window page', () => allPages(browser).find((p) => !p.isClosed() && p.url().startsWith('data:text/html')),
      { timeout: 15_000 });
    await waitFor(call, () => document.readyState === 'complete' && !!document.querySelector('[data-action="answer"]'),
      undefined, { what: 'the call page loaded' });
    assert.deepEqual(await scriptsOf(call, null), PAGE_SCRIPTS, `after a page that held ${frame}`);
    assert.equal(await page.evaluate(() => window.desktop.closeCallWindow().then(() => 'closed', String)), 'closed');
    await poll('the call window closed', () => call.isClosed() || !allPages(browser).includes(call), { timeout: 15_000 });
  }
});

// Last: each end of the page's process takes a new connection to the client.
test("the next document after the page's process ended has all of its scripts", async () => {
  const renderers = () => descendants(client.pid).filter((p) => p.type === 'renderer').map((p) => p.pid);
  for (const frame of FRAMES) {
    await onHeldPage(frame);
    const mark = navigations.length;
    const killed = await rendererOf(page, client.pid);
    process.kill(killed, 'SIGKILL');
    await poll('the killed renderer reaped', () => !renderers().includes(killed));
    await poll('the window brought back, on /login', () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 20_000 });
    assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`]);
    await attach();
    await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on /login' });
    assert.equal(page.url(), `${srv.url}/login`);
    assert.deepEqual(await scriptsOf(page, 'OrvaneDesktopUpdater'), ALL_SCRIPTS,
      `after a page that held ${frame}, whose process ended`);
  }
});
