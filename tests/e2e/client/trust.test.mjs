// Which document may call: the real client with the fake company server and a second ("foreign")
// server on another port. Each call is judged by the document that made it: a foreign document
// the user went to, still running while the client replaces it, a foreign frame inside a server
// page, a popup, the call window's generated page; and the limits on what an admitted page may
// send. server.json must stay as it was through every refused call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startFakeServer, waitFor, waitForUrl, elementCenter, findWindows, clickInWindow, activate, poll, allPages,
  freePort, testEnv, invoke, startClient,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

let srv, foreign, client, browser, page;
let nowhere;
const lines = [];

const settingsFile = () => path.join(testEnv().configHome, 'com.tavrix.desktop', 'server.json');
const html = (title, body) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
const serve = (server, routePath, body) => server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8', body });
// What the page scripts below report, as console lines "report <json>".
const reports = () => lines.filter((l) => l.startsWith('report ')).map((l) => JSON.parse(l.slice(7)));

// Calls through the page API and reports each answer; `call` is evaluated in the page.
const REPORTING = `
  function report(o) { console.log('report ' + JSON.stringify(o)); }
  function call(command, args, tag) {
    return window.__TAVRIX__.core.invoke(command, args).then(
      function (v) { report({ tag: tag, command: command, ok: true }); },
      function (e) { report({ tag: tag, command: command, ok: false, error: String(e) }); });
  }`;

// The attacker: once asked, it sends the window to another site (which the guard answers with the
// offline page) and keeps calling until it is replaced.
function attackerPage(target) {
  return html('attacker', `<p id="here">foreign</p><script>${REPORTING}
  // The client's own load of its offline page asks this document first: calls made now
  // still come from it.
  window.addEventListener('beforeunload', function () {
    for (var i = 0; i < 50; i++) {
      call('desktop_set_server_url', { baseUrl: ${JSON.stringify(target)} }, 'unloading');
      call('desktop_server_config', {}, 'unloading');
    }
  });
  window.attack = function (other) {
    return call('desktop_server_config', {}, 'before').then(function () {
      location.href = other;
      (function loop() {
        for (var i = 0; i < 10; i++) {
          call('desktop_set_server_url', { baseUrl: ${JSON.stringify(target)} }, 'leaving');
          call('desktop_server_config', {}, 'leaving');
        }
        setTimeout(loop, 0);
      })();
    });
  };
</script>`);
}

async function mainWindow() {
  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  assert.ok(win, 'the main window is on the display');
  return win;
}

// A real X click on the element: input as the user's hand makes it.
async function clickWithX(selector) {
  const win = await mainWindow();
  await activate(win);
  const { x, y } = await elementCenter(page, selector);
  await clickInWindow(win, Math.round(x), Math.round(y));
}

// The client's lines about page calls (its "tavrix.calls" debug log) written after `mark`.
const callTrace = (mark) => client.err.slice(mark).split('\n')
  .filter((l) => l.startsWith('tavrix.calls: ')).map((l) => l.slice('tavrix.calls: '.length));

// The id the client gave the document at `url` that said hello after `mark` (the last such one).
async function helloFrom(mark, url) {
  const ids = await poll(`the hello of ${url}`, () => {
    const found = callTrace(mark).map((l) => /^document "(d\d+)" said hello from "(.*)"$/.exec(l))
      .filter((m) => m && m[2] === url).map((m) => m[1]);
    return found.length && found;
  }, { timeout: 15_000 });
  return ids.at(-1);
}

async function onServerPage(pathname) {
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
}

before(async () => {
  foreign = await startFakeServer({ name: 'foreign' });
  srv = await startFakeServer();
  nowhere = `http://127.0.0.1:${await freePort()}`;
  await serve(srv, '/t/start', html('start', `<p><a id="go" href="${foreign.url}/t/attacker" style="font-size:40px">to another site</a></p>`));
  await serve(foreign, '/t/attacker', attackerPage(foreign.url));
  await serve(srv, '/t/framed', html('framed', `<iframe id="f" src="${foreign.url}/t/frame" width="300" height="200"></iframe>`));
  await serve(foreign, '/t/frame', html('frame', `<script>
    var r = { api: typeof window.__TAVRIX__, channel: typeof window.qt, parent: 'reached' };
    try { window.parent.dispatchEvent(new CustomEvent('tavrix-call', { detail: JSON.stringify(['f1', 'desktop_set_server_url', 'json']) + '\\n' + JSON.stringify({ baseUrl: ${JSON.stringify(foreign.url)} }) })); }
    catch (e) { r.parent = e.name; }
    try { window.top.__TAVRIX__.core.invoke('desktop_set_server_url', { baseUrl: ${JSON.stringify(foreign.url)} }); r.top = 'reached'; }
    catch (e) { r.top = e.name; }
    console.log('report ' + JSON.stringify({ tag: 'frame', frame: r }));
  </script>`));
  await serve(foreign, '/t/popup', html('popup', `<script>${REPORTING}
    call('desktop_set_server_url', { baseUrl: ${JSON.stringify(foreign.url)} }, 'popup');</script>`));
  saveServerAddress(srv.url);
  ({ client, browser, page } = await startMain({ env: { QT_LOGGING_RULES: 'tavrix.calls.debug=true' } }));
  page.on('console', (m) => lines.push(m.text()));
  await waitForUrl(page, `${srv.url}/login`);
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
});

test('a foreign document the user clicked to is refused, also while the client replaces it', async () => {
  const saved = fs.readFileSync(settingsFile(), 'utf8');
  await onServerPage('/t/start');
  await clickWithX('#go');
  await waitForUrl(page, `${foreign.url}/t/attacker`);
  await waitFor(page, () => typeof window.attack === 'function', undefined, { what: 'the attacker page' });
  const mark = lines.length;
  await page.evaluate((other) => { window.attack(other); }, `${nowhere}/elsewhere`);
  // The guard shows the offline page, which finds the server and goes on to its login page.
  await waitForUrl(page, `${srv.url}/login`, { timeout: 30_000 });
  const answers = lines.slice(mark).filter((l) => l.startsWith('report ')).map((l) => JSON.parse(l.slice(7)));
  assert.ok(answers.some((a) => a.tag === 'before'), 'the first call was answered');
  for (const a of answers) {
    assert.deepEqual(a, { tag: a.tag, command: a.command, ok: false, error: `Command ${a.command} not allowed by ACL` });
  }
  assert.equal((await foreign.requests({ path: '/healthz' })).length, 0, 'no address check of the foreign host ran');
  assert.equal(fs.readFileSync(settingsFile(), 'utf8'), saved);
  assert.deepEqual(await invoke(page, 'desktop_server_config').then((r) => r.value.baseUrl), srv.url);
});

test('a foreign frame inside a server page gets no page API and cannot call through its parent', async () => {
  const saved = fs.readFileSync(settingsFile(), 'utf8');
  await onServerPage('/t/framed');
  const report = await poll('the frame report', () => reports().find((r) => r.tag === 'frame'), { timeout: 15_000 });
  assert.deepEqual(report.frame, { api: 'undefined', channel: 'undefined', parent: 'SecurityError', top: 'SecurityError' });
  // Nor does the server page's own world hold the channel: only the framework's script world does.
  assert.equal(await page.evaluate(() => typeof window.qt), 'undefined');
  // The server page itself still calls.
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
  assert.equal((await foreign.requests({ path: '/healthz' })).length, 0);
  assert.equal(fs.readFileSync(settingsFile(), 'utf8'), saved);
});

test('answers and events reach only the document that asked or listened', async () => {
  const saved = fs.readFileSync(settingsFile(), 'utf8');
  await serve(srv, '/t/witness', `<!doctype html><html><head><meta charset="utf-8"><script>
    window.seen = [];
    ['tavrix-answer', 'tavrix-event'].forEach(function (type) {
      window.addEventListener(type, function (e) { window.seen.push([type, e.detail]); });
    });
  </script></head><body>witness</body></html>`);
  // The address check of this call fails with its text once the test lets the server answer.
  await foreign.health({ status: 503, hold: 'late-answer' });
  try {
    const mark = client.err.length;
    await onServerPage('/login');
    await page.evaluate((address) => {
      window.__TAVRIX__.event.listen('trust-test', function () {});
      window.__TAVRIX__.core.invoke('desktop_set_server_url', { baseUrl: address });
    }, foreign.url);
    const [asked] = await foreign.waitForRequests('/healthz', { count: 1 });
    const asking = await helloFrom(mark, `${srv.url}/login`);
    await page.goto(`${srv.url}/t/witness`);
    const successor = await helloFrom(mark, `${srv.url}/t/witness`);
    assert.notEqual(successor, asking);
    await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
    assert.equal(await page.evaluate(() => window.__TAVRIX__.event.emit('trust-test', { n: 1 }).then(() => 'sent')), 'sent');
    // Only now does the asking document's answer come: the server writes it, the client produces
    // its answer for that document; a later call of this one is answered after it.
    await foreign.release('late-answer');
    await foreign.waitForAnswers('/healthz', { since: asked.seq - 1 });
    await poll('the answer for the replaced document', () => callTrace(mark)
      .some((l) => l.startsWith(`answer to "desktop_set_server_url" for document "${asking}"`)), { timeout: 15_000 });
    assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
    const seen = await page.evaluate(() => window.seen);
    assert.deepEqual(seen.filter(([type]) => type === 'tavrix-event'), [], 'no event of the old listener');
    assert.deepEqual(seen.filter(([, detail]) => detail.includes('503')), [], 'no answer of the old call');
  } finally {
    await foreign.health('ok');
    await foreign.release('late-answer');
  }
  assert.equal(fs.readFileSync(settingsFile(), 'utf8'), saved);
});

// Sends a call past the page API's own encoding, as a hostile page can: the raw event the
// framework's channel script listens for. Answers the rejection text or 'ok'.
function rawCall(p, command, makeData) {
  return p.evaluate(([c, make]) => new Promise((resolve) => {
    const id = 'raw-' + Math.random();
    window.addEventListener('tavrix-answer', function on(e) {
      const [answerId, ok, text] = JSON.parse(e.detail);
      if (answerId !== id) return;
      window.removeEventListener('tavrix-answer', on);
      resolve(ok ? 'ok' : text);
    });
    const data = new Function(make)();
    window.dispatchEvent(new CustomEvent('tavrix-call', { detail: JSON.stringify([id, c, 'json']) + '\n' + data }));
  }), [command, makeData]);
}

test('limits: an oversized or deeply nested body is refused unparsed, and the client keeps answering', async () => {
  await onServerPage('/login');
  const deep = "return '{\"event\":\"x\",\"payload\":' + '['.repeat(100000) + ']'.repeat(100000) + '}';";
  const rows = [
    ['100 000 levels to plugin:event|emit', 'plugin:event|emit', deep,
      'Command plugin:event|emit refused: its arguments nest deeper than 128 levels'],
    ['129 levels', 'plugin:event|emit', "return '{\"event\":\"x\",\"payload\":' + '['.repeat(129) + ']'.repeat(129) + '}';",
      'Command plugin:event|emit refused: its arguments nest deeper than 128 levels'],
    ['128 levels', 'plugin:event|emit', "return '{\"event\":\"x\",\"payload\":' + '['.repeat(127) + ']'.repeat(127) + '}';", 'ok'],
    // Arguments of more than one piece: the native side judges the nesting as the pieces arrive.
    ['129 levels after 3 Mi characters', 'plugin:event|emit',
      "return '{\"event\":\"x\",\"pad\":\"' + 'a'.repeat(3 * 1024 * 1024) + '\",\"payload\":' + '['.repeat(129) + ']'.repeat(129) + '}';",
      'Command plugin:event|emit refused: its arguments nest deeper than 128 levels'],
    ['128 levels after 3 Mi characters', 'plugin:event|emit',
      "return '{\"event\":\"x\",\"pad\":\"' + 'a'.repeat(3 * 1024 * 1024) + '\",\"payload\":' + '['.repeat(127) + ']'.repeat(127) + '}';", 'ok'],
  ];
  for (const [name, command, make, expected] of rows) {
    assert.equal(await rawCall(page, command, make), expected, name);
    assert.equal((await invoke(page, 'desktop_app_info')).ok, true, `${name}: the client still answers`);
  }
  // Above the size limit, which no text the engine can make reaches: the size the page API
  // announces for bytes it would send as Base64 (an untouched buffer, never read), and a raw head
  // that announces it. Refused before any of it crosses.
  const tooLarge = 'Command save_downloaded_file_to_downloads refused: its arguments are larger than 1610612736 bytes';
  const announced = await page.evaluate(() => window.__TAVRIX__.core.invoke('save_downloaded_file_to_downloads', {
    fileName: 'big.bin', dataBase64: window.__TAVRIX__.core.base64(new ArrayBuffer(1.25 * 2 ** 30)),
  }).then(() => 'ok', (e) => String(e)));
  assert.equal(announced, tooLarge, 'bytes of 1.25 GiB');
  const rawAnnounced = await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('tavrix-answer', function on(e) {
      const [answerId, ok, text] = JSON.parse(e.detail);
      if (answerId !== 'raw-size') return;
      window.removeEventListener('tavrix-answer', on);
      resolve(ok ? 'ok' : text);
    });
    window.addEventListener('tavrix-pull', () => resolve('asked for the arguments'));
    window.dispatchEvent(new CustomEvent('tavrix-call', {
      detail: JSON.stringify(['raw-size', 'save_downloaded_file_to_downloads', 'json', 1610612737]) + '\n',
    }));
  }));
  assert.equal(rawAnnounced, tooLarge, 'a raw head one byte above the limit');
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true, 'the client still answers');
  assert.deepEqual(fs.existsSync(testEnv().downloads) ? fs.readdirSync(testEnv().downloads) : [], []);
});

test('a foreign page is refused before its body is looked at', async () => {
  await page.goto(`${foreign.url}/login`);
  await waitFor(page, () => !!window.__TAVRIX__, undefined, { what: 'the page API' });
  const deep = "return '[' .repeat(100000) + ']'.repeat(100000);";
  assert.equal(await rawCall(page, 'plugin:event|emit', deep), 'Command plugin:event|emit not allowed by ACL');
  await onServerPage('/login');
});

test('the call window page reaches the client commands but no plugin command', async () => {
  await onServerPage('/login');
  assert.deepEqual(await invoke(page, 'open_call_window', { path: '/calls/1', mode: 'audio', title: null, subtitle: null }), { ok: true, value: null });
  const call = await poll('the call window page', () => allPages(browser).find((p) => !p.isClosed() && p.url().startsWith('data:text/html')), { timeout: 15_000 });
  await waitFor(call, () => !!window.__TAVRIX__, undefined, { what: 'the page API in the call window' });
  const rows = [
    ['desktop_app_info', {}, true],
    ['desktop_server_config', {}, true],
    ['plugin:window|inner_size', {}, false],
    ['plugin:event|listen', { event: 'x', handler: 1 }, false],
    ['plugin:app|version', {}, false],
  ];
  for (const [command, args, admitted] of rows) {
    const r = await invoke(call, command, args);
    if (admitted) assert.equal(r.ok, true, `${command}: ${r.error}`);
    else assert.deepEqual(r, { ok: false, error: `Command ${command} not allowed by ACL` }, command);
  }
  assert.deepEqual(await invoke(page, 'close_call_window', {}), { ok: true, value: null });
});

// Last: the remote-debugging client holds a new window's opener until it attaches to the window,
// so this case runs on a client started without it and watches the servers instead.
test('a popup of a server page opens nothing: the foreign page never loads and calls nothing', async () => {
  const saved = fs.readFileSync(settingsFile(), 'utf8');
  await client.stop();
  await serve(srv, '/t/opener', html('opener', `<script>
    setTimeout(function () {
      window.open(${JSON.stringify(`${foreign.url}/t/popup`)}, 'popup');
      // A second of room for the popup's load, had there been one.
      setTimeout(function () { fetch('/t/settled'); }, 1000);
    }, 300);</script>`));
  await serve(srv, '/login', html('login', `<script>setTimeout(function () { location.href = '/t/opener'; }, 300);</script>`));
  try {
    client = await startClient({ waitForCdp: false, env: { QTWEBENGINE_REMOTE_DEBUGGING: '' } });
    await srv.waitForRequests('/t/settled', { count: 1, timeout: 30_000 });
  } finally {
    await srv.unroute('/login');
  }
  assert.deepEqual(await foreign.requests({ path: '/t/popup' }), []);
  assert.equal(fs.readFileSync(settingsFile(), 'utf8'), saved);
});
