// The pages stay at 100 %: Ctrl + the mouse wheel and the zoom keys (Ctrl + plus, minus, 0),
// given with the real X pointer and keyboard, change the zoom neither of the main window nor of
// the call window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeServer, allPages, waitFor, waitForUrl, invoke, poll, run, findWindows, waitForWindow,
  activate, screenOrigin, elementCenter,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

let srv, client, browser, page;

before(async () => {
  srv = await startFakeServer();
  saveServerAddress(srv.url);
  ({ client, browser, page } = await startMain());
  await waitForUrl(page, `${srv.url}/login`);
  await waitFor(page, () => document.readyState === 'complete');
});

after(async () => {
  await client?.stop();
  await srv?.stop();
});

// Both follow the zoom: the CSS pixel ratio and the layout width in CSS pixels.
const zoomOf = (p) => p.evaluate(() => ({ ratio: window.devicePixelRatio, width: window.innerWidth }));

const xdotool = (...args) => run('xdotool', args.map(String));

// The page hears every wheel event (one with Ctrl held must never reach it) and F8. A plain wheel
// notch and F8, sent after the zoom gestures, reach it only after those did, and the client's
// event loop has dealt with what the page left to it once the browser answers after that.
async function listen(p) {
  await p.evaluate(() => {
    window.heard = [];
    addEventListener('wheel', (e) => { window.heard.push(e.ctrlKey ? 'ctrl+wheel' : 'wheel'); }, { passive: true });
    addEventListener('keydown', (e) => { if (e.key === 'F8') window.heard.push('F8'); });
  });
}
const heardOf = (p, what) => p.evaluate((w) => window.heard.filter((h) => h === w).length, what);
async function settle(p, send, token, what) {
  const n = await heardOf(p, token);
  await send();
  await waitFor(p, ([w, count]) => window.heard.filter((h) => h === w).length > count, [token, n], { what });
  const cdp = await browser.newBrowserCDPSession();
  await cdp.send('Browser.getVersion');
  await cdp.detach();
}

const gestures = [
  { name: 'Ctrl + wheel up, three notches', send: () => xdotool('keydown', 'ctrl', 'click', 4, 'click', 4, 'click', 4, 'keyup', 'ctrl') },
  { name: 'Ctrl + wheel down, five notches', send: () => xdotool('keydown', 'ctrl', 'click', 5, 'click', 5, 'click', 5, 'click', 5, 'click', 5, 'keyup', 'ctrl') },
  { name: 'Ctrl + plus and Ctrl + equals', send: () => xdotool('key', '--clearmodifiers', 'ctrl+plus', 'ctrl+equal', 'ctrl+KP_Add') },
  { name: 'Ctrl + minus', send: () => xdotool('key', '--clearmodifiers', 'ctrl+minus', 'ctrl+minus', 'ctrl+KP_Subtract') },
  { name: 'Ctrl + 0', send: () => xdotool('key', '--clearmodifiers', 'ctrl+0', 'ctrl+KP_0') },
];

// Each gesture over the element's middle, followed by what the page hears.
async function tryEveryGesture(p, windowId, selector) {
  await activate(windowId);
  const origin = await screenOrigin(windowId);
  const at = await elementCenter(p, selector);
  await xdotool('mousemove', Math.round(origin.x + at.x), Math.round(origin.y + at.y));
  await listen(p);
  const before = await zoomOf(p);
  assert.equal(before.ratio, 1);
  for (const g of gestures) {
    await g.send();
    await settle(p, () => xdotool('click', 5), 'wheel', `a plain wheel notch after ${g.name}`);
    await settle(p, () => xdotool('key', 'F8'), 'F8', `F8 after ${g.name}`);
    assert.equal(await heardOf(p, 'ctrl+wheel'), 0, `${g.name}: the page got a wheel event with Ctrl held`);
    assert.deepEqual(await zoomOf(p), before, g.name);
  }
}

test('the main window keeps its zoom', async () => {
  const [main] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  assert.ok(main, 'the main window');
  await tryEveryGesture(page, main, 'body');
});

test('the call window keeps its zoom', async () => {
  assert.deepEqual(await invoke(page, 'open_call_window', { mode: 'active', title: 'Ольга' }), { ok: true, value: null });
  const call = await poll('the call window page', async () => {
    for (const p of allPages(browser)) {
      if (p.isClosed() || !p.url().startsWith('data:text/html')) continue;
      if (await p.evaluate(() => document.readyState === 'complete' && !!document.querySelector('.avatar')).catch(() => false)) return p;
    }
    return null;
  }, { timeout: 15_000 });
  const callWindow = await waitForWindow({ pid: client.pid, name: '^Orvane Call$' });
  await tryEveryGesture(call, callWindow, '.avatar');
  assert.deepEqual(await invoke(page, 'close_call_window', {}), { ok: true, value: null });
});
