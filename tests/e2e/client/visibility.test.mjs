// A window hidden to the tray hides its page, and shown again shows it: the document's
// visibilityState and its visibilitychange event follow the window, for window main (hidden by
// minimize_to_tray or by closing it; shown by the tray icon, a second start or open_desktop_link)
// and for the call window; on a server page the agent's presence ping goes with each change, "away"
// as the window goes, "online" once it is back with the focus.
//
// The pages are driven through remote-debugging sessions of their own, never through Playwright:
// its focus emulation would hold every page it attaches to visible and focused, whatever its
// window does (see plainPage).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startClient, startFakeServer, plainPage, poll, findWindows, waitForWindow, mapState, requestClose, clickTrayIcon, key,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, ourTrayIcon } from './common.mjs';

let srv, client, main, mainWindow;

// A guard against a change that never comes, far above how long one takes on a loaded machine.
const CHANGE_MS = 30_000;

// In the page: every visibilitychange the document hears, every presence ping it posts with the
// change being dispatched when it was posted (null outside one), and how many real key presses
// reached it. The window hears the event first and last on its way (it bubbles from the
// document), so what the agent's listener on the document posts in between was posted for it.
const WATCH = `(function () {
  if (window.__visibility) return true;
  var v = window.__visibility = { events: [], pings: [], dispatching: null, keys: 0 };
  window.addEventListener('keydown', function (e) { if (e.isTrusted) v.keys++; }, true);
  window.addEventListener('visibilitychange', function () {
    v.dispatching = document.visibilityState;
    v.events.push(document.visibilityState);
  }, true);
  window.addEventListener('visibilitychange', function () { v.dispatching = null; });
  var send = window.fetch;
  window.fetch = function (input, init) {
    if (String(input) === '/presence/ping') v.pings.push({ state: JSON.parse(init.body).state, during: v.dispatching });
    return send.apply(this, arguments);
  };
  return true;
})()`;

const watched = (p) => p.evaluate('JSON.stringify({ state: document.visibilityState, hidden: document.hidden, ' +
  'events: window.__visibility.events, pings: window.__visibility.pings, keys: window.__visibility.keys })').then(JSON.parse);

const lastSeq = async () => {
  const all = await srv.requests();
  return all.length ? all[all.length - 1].seq : 0;
};

// The presence pings of the page's session that reached the server after `since`, as states.
async function pingsSince(p, since) {
  const session = await p.evaluate('window.__tavrixPresenceSessionId');
  return (await srv.requests({ path: '/presence/ping', since })).map((r) => JSON.parse(r.body))
    .filter((b) => b.session_id === session).map((b) => b.state);
}

async function mapped(win) {
  return (await mapState(win)) === 'IsViewable';
}

// Waits until the page is in `state` and heard that change; answers what the page saw since `mark`
// (the page's watch as it was before the change).
async function pageBecomes(p, state, mark) {
  const seen = await poll(`the page ${state}`, async () => {
    const now = await watched(p);
    return now.state === state && now.events.length > mark.events.length ? now : null;
  }, { timeout: CHANGE_MS });
  assert.deepEqual(seen.events.slice(mark.events.length), [state], 'one visibilitychange, to the new state');
  assert.equal(seen.hidden, state === 'hidden');
  return seen;
}

before(async () => {
  srv = await startFakeServer();
  saveServerAddress(srv.url);
  client = await startClient();
  main = await plainPage(client, `${srv.url}/login`);
  await poll('the agent on the page', () => main.evaluate('!!(window.desktop && window.desktop.isDesktop)'), { timeout: CHANGE_MS });
  assert.equal(await main.evaluate(WATCH), true);
  mainWindow = await waitForWindow({ pid: client.pid, name: '^Orvane$' });
  await poll('the page visible and with the focus', () => main.evaluate("document.visibilityState === 'visible' && document.hasFocus()"),
    { timeout: CHANGE_MS });
});

after(async () => {
  main?.close();
  await client?.stop();
  await srv?.stop();
});

const rows = [
  {
    hide: 'minimize_to_tray',
    hideWith: async () => assert.deepEqual(await main.invoke('minimize_to_tray', {}), { ok: true, value: null }),
    show: 'a left click on the tray icon',
    showWith: async () => clickTrayIcon(await ourTrayIcon(), { button: 1 }),
  },
  {
    hide: 'closing the window',
    hideWith: () => requestClose(mainWindow),
    show: 'a second start',
    showWith: async () => {
      const second = await startClient({ waitForCdp: false });
      assert.deepEqual(await second.waitForExit(60_000), { code: 0, signal: null });
    },
  },
  {
    hide: 'minimize_to_tray',
    hideWith: async () => assert.deepEqual(await main.invoke('minimize_to_tray', {}), { ok: true, value: null }),
    show: 'open_desktop_link',
    showWith: async () => assert.deepEqual(await main.invoke('open_desktop_link', { href: null }), { ok: true, value: null }),
  },
];

for (const row of rows) {
  test(`window main hidden by ${row.hide} hides its page and pings "away" at once; ${row.show} shows it, and it pings "online"`, async () => {
    let since = await lastSeq();
    let mark = await watched(main);
    await row.hideWith();
    await poll('the main window unmapped', async () => !(await mapped(mainWindow)), { timeout: CHANGE_MS });
    let seen = await pageBecomes(main, 'hidden', mark);
    // The ping of the change itself, not a later one of the page's 30 s interval.
    const posted = seen.pings.slice(mark.pings.length);
    assert.deepEqual(posted.filter((p) => p.during !== null), [{ state: 'away', during: 'hidden' }],
      `the presence pings posted since the window was hidden: ${JSON.stringify(posted)}`);
    await poll('the "away" ping at the server', async () => (await pingsSince(main, since)).includes('away'), { timeout: CHANGE_MS });

    since = await lastSeq();
    mark = seen;
    await row.showWith();
    await poll('the main window shown', () => mapped(mainWindow), { timeout: CHANGE_MS });
    seen = await pageBecomes(main, 'visible', mark);
    const shown = seen.pings.slice(mark.pings.length);
    assert.equal(shown.filter((p) => p.during === 'visible').length, 1,
      `the presence pings posted since the window was shown: ${JSON.stringify(shown)}`);
    // "online" once the shown window has the focus too: at the change itself, or at the focus that
    // follows. The keyboard reaches the page again.
    await poll('an "online" ping at the server', async () => (await pingsSince(main, since)).includes('online'), { timeout: CHANGE_MS })
      .catch(async (e) => {
        throw new Error(`${e.message}: the page has the focus: ${await main.evaluate('document.hasFocus()')}, ` +
          `the server's pings: ${JSON.stringify(await pingsSince(main, since))}`);
      });
    const keys = seen.keys;
    await key('shift');
    await poll('the key in the page', async () => (await watched(main)).keys > keys, { timeout: CHANGE_MS });
  });
}

test('the call window hidden by minimize_to_tray hides its page; opened again, its page is visible', async () => {
  assert.deepEqual(await main.invoke('open_call_window', { path: '/call?choose=1' }), { ok: true, value: null });
  const callWindow = await waitForWindow({ pid: client.pid, name: '^Orvane Call$' });
  const call = await plainPage(client, (u) => u.startsWith('data:text/html'));
  try {
    await poll('the call page loaded', () => call.evaluate("document.readyState === 'complete' && !!window.__TAVRIX__"), { timeout: CHANGE_MS });
    assert.equal(await call.evaluate(WATCH), true);
    await poll('the call page visible', () => call.evaluate("document.visibilityState === 'visible'"), { timeout: CHANGE_MS });
    const mark = await watched(call);
    assert.deepEqual(await call.invoke('minimize_to_tray', {}), { ok: true, value: null });
    await poll('the call window unmapped', async () => !(await mapped(callWindow)), { timeout: CHANGE_MS });
    await pageBecomes(call, 'hidden', mark);
    // The main window and its page stay as they are.
    assert.equal(await mapped(mainWindow), true);
    assert.equal(await main.evaluate('document.visibilityState'), 'visible');

    // Opened again, the window loads its page anew and is shown: the new document is visible.
    await call.evaluate('window.__replaced = false');
    assert.deepEqual(await main.invoke('open_call_window', { path: '/call?choose=1' }), { ok: true, value: null });
    await poll('the call window shown again', () => mapped(callWindow), { timeout: CHANGE_MS });
    await poll('the new call page visible', () => call.evaluate(
      "window.__replaced === undefined && document.readyState === 'complete' && document.visibilityState === 'visible' && !document.hidden"), { timeout: CHANGE_MS });
  } finally {
    call.close();
  }
  assert.deepEqual(await main.invoke('close_call_window', {}), { ok: true, value: null });
  await poll('the call window closed', async () => (await findWindows({ pid: client.pid, name: '^Orvane Call$' })).length === 0);
});
