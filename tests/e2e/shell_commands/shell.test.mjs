// The shell's commands as a server page uses them, in the real client under Xvfb and openbox,
// against the recording notification server and file manager on the test bus and a recording
// xdg-open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  startClient, startFakeServer, startDesktopServices, openedWithXdgOpen, findPage, allPages, waitFor,
  waitForSelector, waitForUrl, clickTrusted, clickWithX, elementCenter, invoke, testEnv, findWindows,
  waitForWindow, geometry, screenOrigin, clickAt, key, mapState, activate, minimize, poll, sleep,
  windowName, settledStarts, frameGeometry, screenSize,
} from '../../support/cdp/index.mjs';

let server, services, client, browser, page;

before(async () => {
  server = await startFakeServer({ pages: new URL('./pages', import.meta.url).pathname });
  const configDir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'server.json'), JSON.stringify({ baseUrl: server.httpsUrl }));
  // The environment has planted what a desktop has installed, before its bus started: a
  // notification daemon and a file manager the bus could start (CMakeLists.txt). The tests below
  // stop the stand-ins to see the client without them; the bus must not fill the gap with these.
  services = await startDesktopServices();
  client = await startClient();
  browser = await client.connect();
  const login = await findPage(browser, '/login', { timeout: 30_000 });
  const r = await invoke(login, 'open_desktop_link', { href: ' /shell.html ' });
  assert.deepEqual(r, { ok: true, value: null });
  page = await findPage(browser, '/shell.html');
  await waitForSelector(page, '#ready');
});

after(async () => {
  await client?.stop();
  await services?.stop();
  await server?.stop();
});

// The client's top-level X window titled "Orvane" (the call window is "Orvane Call").
const mainWindow = async () => {
  for (const id of await findWindows({ pid: client.pid, name: '^Orvane$', visibleOnly: false })) {
    const g = await geometry(id).catch(() => null);
    if (g && g.width > 500) return id;
  }
  return null;
};

const downloads = () => fs.readdirSync(testEnv().downloads).sort();
const canonicalDownloads = () => fs.realpathSync(testEnv().downloads);

test('a saved file lands in Downloads, numbered on the next save', async () => {
  const first = await invoke(page, 'save_downloaded_file_to_downloads',
    { fileName: ' report.pdf ', dataBase64: 'data:application/pdf;base64,aGVsbG8=' });
  assert.deepEqual(first, { ok: true, value: { name: 'report.pdf', path: path.join(canonicalDownloads(), 'report.pdf') } });
  const second = await invoke(page, 'save_downloaded_file_to_downloads', { fileName: 'report.pdf', dataBase64: 'aGVsbG8=' });
  assert.equal(second.value.name, 'report (1).pdf');
  assert.equal(fs.readFileSync(path.join(testEnv().downloads, 'report (1).pdf'), 'utf8'), 'hello');
  const unnamed = await invoke(page, 'save_downloaded_file_to_downloads', { dataBase64: '' });
  assert.equal(unnamed.value.name, 'download.bin');
  assert.equal(fs.statSync(path.join(testEnv().downloads, 'download.bin')).size, 0);
  const cleaned = await invoke(page, 'save_downloaded_file_to_downloads', { fileName: '../a/b:c?.txt', dataBase64: 'eA==' });
  assert.equal(cleaned.value.name, '..abc.txt');
  assert.deepEqual(downloads(), ['..abc.txt', 'download.bin', 'report (1).pdf', 'report.pdf']);
});

test('bad names and bad Base64 write nothing', async () => {
  const before = downloads();
  const cases = [
    [{ fileName: 'a.txt', dataBase64: 'aGVsbG8' }, 'Invalid padding'],
    [{ fileName: 'a.txt', dataBase64: 'data:;base64,aGVs\nbG8=' }, 'Invalid symbol 10, offset 4.'],
    [{ fileName: 'a.txt', dataBase64: 'aGVsbG9=' }, 'Invalid last symbol 57, offset 6.'],
    [{ fileName: 'a.txt', dataBase64: 'aGVsb' }, 'Invalid input length: 5'],
    [{ fileName: 'line\nbreak.txt', dataBase64: 'eA==' }, 'Invalid argument (os error 22)'],
  ];
  for (const [args, error] of cases) assert.deepEqual(await invoke(page, 'save_downloaded_file_to_downloads', args), { ok: false, error });
  const dots = await invoke(page, 'save_downloaded_file_to_downloads', { fileName: '..', dataBase64: 'eA==' });
  assert.equal(dots.value.name, 'download (1)');
  assert.deepEqual(downloads(), [...before, 'download (1)'].sort());
});

// Far above one piece of the channel (256 Ki characters) and the old limit of 64 MiB on a call:
// saved from the server page through the bridge as the Base64 of a data URL (what FileReader
// makes) and as the bytes themselves (a Blob; a typed array over part of its buffer), each byte
// for byte.
test('a file of over 100 MiB is saved byte for byte, as Base64 text or as bytes', async () => {
  const size = 110 * 1024 * 1024 + 1;  // no whole number of Base64 groups or of pieces
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'large-download-'));
  const source = path.join(folder, 'large.bin');
  const bytes = crypto.randomBytes(size);
  fs.writeFileSync(source, bytes);
  await server.route('/t/large.bin', { status: 200, body_file: source, content_type: 'application/octet-stream' });
  const before = downloads();
  try {
    const saved = await page.evaluate(async () => {
      const blob = await (await fetch('/t/large.bin')).blob();
      const dataUrl = await new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result);
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
      });
      const names = [];
      names.push((await window.desktop.saveDownloadedFile('large text.bin', dataUrl)).name);
      names.push((await window.desktop.saveDownloadedFile('large blob.bin', blob)).name);
      const view = new Uint8Array(await blob.arrayBuffer(), 5, blob.size - 9);
      names.push((await window.desktop.saveDownloadedFile('large view.bin', view)).name);
      return names;
    });
    assert.deepEqual(saved, ['large text.bin', 'large blob.bin', 'large view.bin']);
    const read = (name) => fs.readFileSync(path.join(testEnv().downloads, name));
    assert.ok(read('large text.bin').equals(bytes), 'as Base64 text');
    assert.ok(read('large blob.bin').equals(bytes), 'as a Blob');
    assert.ok(read('large view.bin').equals(bytes.subarray(5, size - 4)), 'as a typed array');
  } finally {
    for (const name of downloads()) if (!before.includes(name)) fs.rmSync(path.join(testEnv().downloads, name));
    await server.unroute('/t/large.bin');
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('the folder opens with the file selected, or on its own', async () => {
  assert.deepEqual(await invoke(page, 'open_downloads_folder', { fileName: 'report.pdf' }), { ok: true, value: null });
  const [shown] = await services.waitFor('fileManager', 'ShowItems');
  assert.deepEqual(shown.uris, [`file://${encodeURI(path.join(canonicalDownloads(), 'report.pdf'))}`]);

  // Only the numbered form exists: that one is selected.
  fs.writeFileSync(path.join(testEnv().downloads, 'scan (3).png'), 'x');
  await invoke(page, 'open_downloads_folder', { fileName: 'scan.png' });
  const shownNumbered = await services.waitFor('fileManager', 'ShowItems', { count: 2 });
  assert.deepEqual(shownNumbered[1].uris, [`file://${encodeURI(path.join(canonicalDownloads(), 'scan (3).png'))}`]);

  // No name: the folder itself, through the desktop's default handler.
  assert.deepEqual(await invoke(page, 'open_downloads_folder', {}), { ok: true, value: null });
  const opened = await poll('xdg-open of the folder', () => (openedWithXdgOpen().length ? openedWithXdgOpen() : null));
  assert.deepEqual(opened.map((o) => o.args), [[canonicalDownloads()]]);
  // `file_name` is not the key: the folder opens at once.
  await invoke(page, 'open_downloads_folder', { file_name: 'report.pdf' });
  await poll('second xdg-open', () => openedWithXdgOpen().length === 2);
  assert.equal(services.of('fileManager', 'ShowItems').length, 2);
});

test('a named file that appears during the wait is selected', async () => {
  const pending = invoke(page, 'open_downloads_folder', { fileName: 'late.zip' });
  await sleep(700);
  fs.writeFileSync(path.join(testEnv().downloads, 'late.zip'), 'x');
  assert.deepEqual(await pending, { ok: true, value: null });
  const calls = await services.waitFor('fileManager', 'ShowItems', { count: 3 });
  assert.deepEqual(calls[2].uris, [`file://${path.join(canonicalDownloads(), 'late.zip')}`]);
});

test('external links go to the default handler, other schemes are refused', async () => {
  const opened = openedWithXdgOpen().length;
  for (const url of ['mailto:a@b.example', 'ftp://example.invalid/x', 'https:/example.invalid', '', 'javascript:alert(1)']) {
    assert.deepEqual(await invoke(page, 'open_external_url', { url }),
      { ok: false, error: 'Only HTTP and HTTPS links are supported' }, url);
  }
  assert.deepEqual(await invoke(page, 'open_external_url', { url: '  HTTPS://example.invalid/Path?q=A  ' }), { ok: true, value: null });
  const got = await poll('xdg-open call', () => (openedWithXdgOpen().length > opened ? openedWithXdgOpen() : null));
  assert.equal(got.length, opened + 1);
  assert.deepEqual(got.at(-1).args, ['HTTPS://example.invalid/Path?q=A']);
});

const HANDLER_STARTS = [
  { name: 'a link', command: 'open_external_url', args: { url: 'https://example.invalid/descriptors' },
    opens: () => ['https://example.invalid/descriptors'] },
  { name: 'the downloads folder', command: 'open_downloads_folder', args: {}, opens: () => [canonicalDownloads()] },
];
for (const row of HANDLER_STARTS) {
  test(`the system handler started for ${row.name} gets the client's standard streams and no other descriptor`, async () => {
    const before = openedWithXdgOpen().length;
    assert.deepEqual(await invoke(page, row.command, row.args), { ok: true, value: null });
    const opened = await poll('the start of the system handler', () => openedWithXdgOpen().length > before && openedWithXdgOpen());
    assert.deepEqual(opened.slice(before).map((c) => c.args), [row.opens()]);
    assert.deepEqual(Object.keys(opened.at(-1).fds), ['0', '1', '2'], JSON.stringify(opened.at(-1).fds));
  });
}

test('no notification while the main window is in front unless forced', async () => {
  const main = await mainWindow();
  assert.ok(main, 'main window found');
  await activate(main);
  // The push is judged by the client's own idea of whether its main window is in front, so that is
  // what is waited for; the page's document.hasFocus() cannot tell, as the remote-debugging driver
  // emulates the page's focus. The activation reaches the client at the machine's pace: the limit
  // only ends a run in which it never does.
  await poll('the client to see its main window in front',
    async () => (await invoke(page, 'plugin:window|is_focused')).value === true, { timeout: 120_000 });
  assert.deepEqual(await invoke(page, 'show_desktop_push', { payload: { title: 'quiet', body: 'x' } }), { ok: true, value: null });
  assert.deepEqual(await invoke(page, 'show_desktop_push', { payload: { title: '  Новое  ', body: '  текст  ', force: true } }),
    { ok: true, value: null });
  let got = await services.waitFor('notifications', 'Notify');
  assert.deepEqual(got.map((n) => [n.summary, n.body]), [['Новое', 'текст']]);
  // Besides its title and body, a push carries only what names the program: its installed
  // desktop entry and icon.
  const { appName, replacesId, appIcon, actions, hints, expireTimeout } = got[0];
  assert.deepEqual({ appName, replacesId, appIcon, actions, hints, expireTimeout }, {
    appName: 'Orvane', replacesId: 0, appIcon: 'com.tavrix.desktop', actions: [], hints: { 'desktop-entry': 'com.tavrix.desktop' },
    expireTimeout: -1,
  });

  await invoke(page, 'show_desktop_push', { payload: { title: 'blank body', body: '   ', force: true } });
  await invoke(page, 'show_desktop_push', { payload: { title: '   ', force: true } });
  got = await services.waitFor('notifications', 'Notify', { count: 2 });
  assert.deepEqual(got[1].summary, 'blank body');
  assert.deepEqual(got[1].body, '');

  await minimize(main);
  await poll('main minimised', async () => (await mapState(main)) !== 'IsViewable');
  // And the client has seen it: the window manager's word reaches Qt later, on a busy machine.
  await poll('the client to see its main window minimised',
    async () => (await invoke(page, 'plugin:window|is_minimized')).value === true, { timeout: 120_000 });
  await invoke(page, 'show_desktop_push', { payload: { title: 'while minimised' } });
  got = await services.waitFor('notifications', 'Notify', { count: 3 });
  assert.equal(got[2].summary, 'while minimised');
  assert.equal(got.length, 3);

  // open_desktop_link brings the window back even without a link.
  assert.deepEqual(await invoke(page, 'open_desktop_link', { href: null }), { ok: true, value: null });
  await poll('main shown again', async () => (await mapState(main)) === 'IsViewable');
});

test('a push shows its body as text: escaped for a server that reads markup', async () => {
  const rows = [
    ['<a href="file:///etc/passwd">x</a>', '&lt;a href="file:///etc/passwd"&gt;x&lt;/a&gt;'],
    ['  <img src=/logo.png> & more  ', '&lt;img src=/logo.png&gt; &amp; more'],
  ];
  for (const [body, escaped] of rows) {
    const before = services.of('notifications', 'Notify').length;
    assert.deepEqual(await invoke(page, 'show_desktop_push', { payload: { title: ' <i>Заявка</i> ', body, force: true } }),
      { ok: true, value: null });
    const got = (await services.waitFor('notifications', 'Notify', { count: before + 1 })).at(-1);
    assert.deepEqual([got.summary, got.body], ['<i>Заявка</i>', escaped]);
  }
  // No notification server on the bus: the bus's own refusal, as before.
  await services.stop();
  try {
    const r = await invoke(page, 'show_desktop_push', { payload: { title: 'x', body: 'y', force: true } });
    assert.equal(r.ok, false);
    assert.match(r.error, /org\.freedesktop\.Notifications/);
  } finally {
    services = await startDesktopServices();
  }
});

// A notification server of its own for the test: the client remembers what a server reads, so a
// test that needs another answer needs another server.
async function newServices(options) {
  await services.stop();
  services = await startDesktopServices(options);
}
const push = (title, body) => invoke(page, 'show_desktop_push', { payload: { title, body, force: true } });
const asked = () => services.of('notifications', 'GetCapabilities').length;

test('a server that cannot say whether it reads markup gets the body escaped, and is asked once; only a failed show fails the push', async () => {
  const rows = [
    ['without the query', ['org.freedesktop.DBus.Error.UnknownMethod', 'No such method GetCapabilities']],
    ['refusing it', ['org.freedesktop.DBus.Error.AccessDenied', 'not for this client']],
    ['calling it invalid', ['org.freedesktop.DBus.Error.InvalidArgs', 'bad arguments']],
    ['failing at it', ['org.freedesktop.DBus.Error.Failed', 'the capability list is broken']],
    ['with an error of its own', ['org.example.Notifications.Error.Busy', 'busy']],
  ];
  for (const [name, error] of rows) {
    // Each its own server: what the client learnt of the last one does not hold for it.
    await newServices();
    services.answer('GetCapabilities', { error });
    for (const title of ['T1', 'T2']) assert.deepEqual(await push(title, ' <b>x</b> & y '), { ok: true, value: null }, name);
    const got = await services.waitFor('notifications', 'Notify', { count: 2 });
    assert.deepEqual(got.map((n) => [n.summary, n.body]), [['T1', '&lt;b&gt;x&lt;/b&gt; &amp; y'], ['T2', '&lt;b&gt;x&lt;/b&gt; &amp; y']], name);
    // That it cannot say is an answer too: the second push does not ask again.
    assert.deepEqual(services.calls.filter((c) => c.service === 'notifications').map((c) => c.method),
      ['GetCapabilities', 'Notify', 'Notify'], name);
  }
  services.answer('Notify', { error: ['org.freedesktop.DBus.Error.Failed', 'no room on the screen'] });
  assert.deepEqual(await push('T', 'x'), { ok: false, error: 'no room on the screen' });
});

test('a server is asked what it reads once, and again when another server takes the name', async () => {
  await newServices();
  for (const title of ['first', 'second', 'third']) {
    assert.deepEqual(await push(title, '<i>x</i>'), { ok: true, value: null });
  }
  let got = await services.waitFor('notifications', 'Notify', { count: 3 });
  assert.deepEqual(got.map((n) => [n.summary, n.body]), [['first', '&lt;i&gt;x&lt;/i&gt;'], ['second', '&lt;i&gt;x&lt;/i&gt;'], ['third', '&lt;i&gt;x&lt;/i&gt;']]);
  assert.equal(asked(), 1);
  // Another server, one that reads no markup, takes the name.
  await newServices({ capabilities: ['body'] });
  for (const title of ['fourth', 'fifth']) {
    assert.deepEqual(await push(title, '<i>x</i>'), { ok: true, value: null });
  }
  got = await services.waitFor('notifications', 'Notify', { count: 2 });
  assert.deepEqual(got.map((n) => [n.summary, n.body]), [['fourth', '<i>x</i>'], ['fifth', '<i>x</i>']]);
  assert.equal(asked(), 1);
});

// Every bus call of a notification waits at most this long.
const BUS_CALL_LIMIT_MS = 5000;

test('a notification server that never answers holds its push, not the client, and for the bus call\'s limit only', async (t) => {
  await newServices();
  services.answer('GetCapabilities', 'hold');
  const cdp = await browser.newBrowserCDPSession();
  try {
    let settled = false;
    const called = performance.now();
    const held = push('held', 'body').finally(() => { settled = true; });
    await services.waitFor('notifications', 'GetCapabilities');
    // While the server holds the query, the client's event loop answers the remote-debugging
    // protocol and the page's other calls.
    const started = Date.now();
    await cdp.send('Browser.getVersion');
    t.diagnostic(`remote-debugging round trip while the push waits: ${Date.now() - started} ms`);
    assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
    assert.equal(settled, false, 'the push waited for the server');
    // The query's limit ends the push with the bus's text, and no notification is sent.
    const r = await held;
    const waited = performance.now() - called;
    t.diagnostic(`the push was refused ${Math.round(waited)} ms after the call`);
    assert.equal(r.ok, false);
    assert.match(r.error, /Did not receive a reply/);
    // The limit, counted from the call: the calls before the held one and the way back to the
    // page may take a few seconds on a loaded machine, never the length of another limit.
    // (The event loop's timers may fire a twentieth early.)
    assert.ok(waited >= BUS_CALL_LIMIT_MS * 0.9, `refused after ${waited} ms, before the limit`);
    assert.ok(waited <= BUS_CALL_LIMIT_MS + 4000, `refused after ${waited} ms, well past the limit of ${BUS_CALL_LIMIT_MS} ms`);
    assert.equal(services.of('notifications', 'Notify').length, 0);
  } finally {
    services.release('GetCapabilities');
    await cdp.detach().catch(() => {});
  }
});

test('links stay on the server: paths and its own origin only, by URL or by host', async () => {
  // Every navigation the document starts, as the page sees it begin.
  await page.evaluate(() => {
    window.linkNavigations = [];
    navigation.addEventListener('navigate', (e) => window.linkNavigations.push(e.destination.url));
  });
  for (const href of ['//example.invalid/x', '/\\example.invalid/x', 'https://example.invalid/', 'shell.html?x']) {
    assert.deepEqual(await invoke(page, 'open_desktop_link', { href }), { ok: true, value: null });
  }
  // A link to a place in this page, asked for last: the client has the page follow it after
  // whatever the links before it could have had the page do.
  assert.deepEqual(await invoke(page, 'open_desktop_link', { href: '/shell.html#links-checked' }), { ok: true, value: null });
  const begun = await waitFor(page, () => window.linkNavigations.some((u) => u.endsWith('#links-checked')) && window.linkNavigations,
    undefined, { what: 'the link to a place in the page' });
  assert.deepEqual(begun.map((u) => new URL(u).pathname + new URL(u).hash), ['/shell.html#links-checked']);
  assert.equal(new URL(page.url()).pathname, '/shell.html');
  await invoke(page, 'open_desktop_link', { href: `${server.httpsUrl}/shell.html?q="x"\\y` });
  await waitForUrl(page, /shell\.html\?q=/);
  assert.equal(new URL(page.url()).search, '?q=%22x%22\\y');
  await waitForSelector(page, '#ready');
  // A link that names the server's own host is followed, as the page resolves it.
  await invoke(page, 'open_desktop_link', { href: `//${new URL(server.httpsUrl).host}/shell.html?via=host` });
  await waitForUrl(page, /shell\.html\?via=host$/);
  await waitForSelector(page, '#ready');
});

// The call window's page once it shows `count` buttons (a refreshed page may come as a new target).
async function callPage(count) {
  return poll(`the call window page with ${count} buttons`, async () => {
    for (const p of allPages(browser)) {
      if (p.isClosed() || !p.url().startsWith('data:text/html')) continue;
      // A page that was replaced meanwhile carries the mark that markReplaced() left in it.
      const n = await p.evaluate(() => (window.replacedPage ? -1 : document.querySelectorAll('[data-action]').length))
        .catch(() => -1);
      if (n === count) return p;
    }
    return null;
  }, { timeout: 15_000 });
}
// A click that closes its own window: the page may be gone before the mouse-up is acknowledged.
const clickClosing = (p, selector) =>
  clickTrusted(p, selector).catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
const markReplaced = (p) => p.evaluate(() => { window.replacedPage = true; });
const actions = (p) => p.evaluate(() => [...document.querySelectorAll('[data-action]')].map((b) => b.dataset.action));

test('the call window drives the call controller of the main page', async () => {
  assert.deepEqual(await invoke(page, 'open_call_window', { path: '/call?incoming=7', title: 'анна мария иванова', subtitle: '<b>Входящий</b>' }),
    { ok: true, value: null });
  let call = await callPage(3);
  assert.equal(await call.evaluate(() => document.querySelector('.avatar').textContent), 'АМ');
  assert.equal(await call.evaluate(() => document.querySelector('.status').textContent), '<b>Входящий</b>');
  assert.equal(await call.title(), 'Orvane Call');
  assert.deepEqual(await actions(call), ['cancel', 'decline', 'answer']);
  const callWindow = await waitForWindow({ pid: client.pid, name: '^Orvane Call$' });
  // Centred by what the screen shows of it: its frame, once the window manager has framed it.
  const screen = await screenSize();
  const offCentre = async () => {
    const f = await frameGeometry(callWindow);
    return Math.max(Math.abs(f.x + f.width / 2 - screen.width / 2), Math.abs(f.y + f.height / 2 - screen.height / 2));
  };
  await poll('the call window\'s frame centred on the screen', async () => (await offCentre()) <= 2, { timeout: 10_000 })
    .catch(async (e) => { throw new Error(`${e.message}: its frame is ${JSON.stringify(await frameGeometry(callWindow))}`); });
  const size = await geometry(callWindow);
  assert.deepEqual([size.width, size.height], [430, 720]);

  await clickTrusted(call, '[data-action="answer"]');
  await waitFor(page, () => window.callLog.length === 1);
  assert.deepEqual(await page.evaluate(() => window.callLog), [['acceptIncoming']]);

  // A second open replaces the page in the same window.
  await markReplaced(call);
  await invoke(page, 'open_call_window', { mode: ' active ', title: 'ßigi' });
  call = await callPage(5);
  assert.equal(await call.evaluate(() => document.querySelector('.avatar').textContent), 'SS');
  // Still one window, with its title, size and place kept.
  assert.deepEqual(await findWindows({ pid: client.pid, name: '^Orvane Call$' }), [callWindow]);
  assert.deepEqual(await geometry(callWindow), size);
  assert.deepEqual(await actions(call), ['cancel', 'screen', 'video_toggle', 'mic', 'end']);

  await clickTrusted(call, '[data-action="mic"]');
  await clickTrusted(call, '[data-action="screen"]');
  await waitFor(page, () => window.callLog.length === 3);
  await clickClosing(call, '[data-action="end"]');
  await waitFor(page, () => window.callLog.length === 4);
  assert.deepEqual(await page.evaluate(() => window.callLog), [['acceptIncoming'], ['toggleMic'], ['toggleScreenShare'], ['endCall']]);
  await poll('call window closed', async () => (await findWindows({ pid: client.pid, name: '^Orvane Call$' })).length === 0);
  assert.deepEqual(await invoke(page, 'close_call_window', {}), { ok: true, value: null });
});

test('the choose window: × closes it without touching the call', async () => {
  assert.deepEqual(await invoke(page, 'open_call_window', { path: '/call?choose=1' }), { ok: true, value: null });
  let call = await callPage(4);
  assert.deepEqual(await actions(call), ['cancel', 'audio', 'video', 'cancel']);
  assert.equal(await call.evaluate(() => document.querySelector('.name').textContent), 'Orvane Call');
  assert.equal(await call.evaluate(() => document.querySelector('.status').textContent), 'Звонок');
  // Panel requests from the call window change nothing; hiding it to the tray hides it, not main.
  assert.deepEqual(await invoke(call, 'set_messenger_info_expanded', { expanded: true }), { ok: true, value: false });
  const callWindow = await waitForWindow({ pid: client.pid, name: '^Orvane Call$' });
  assert.deepEqual(await invoke(call, 'minimize_to_tray', {}), { ok: true, value: null });
  await poll('call window hidden', async () => (await mapState(callWindow)) === 'IsUnMapped');
  assert.equal(await mapState(await mainWindow()), 'IsViewable');
  await markReplaced(call);
  await invoke(page, 'open_call_window', { path: '/call?choose=1' });
  await poll('call window shown again', async () => (await mapState(callWindow)) === 'IsViewable');
  call = await callPage(4);
  await clickTrusted(call, '[data-action="audio"]');
  await waitFor(page, () => window.callLog.length === 5);
  await clickClosing(call, '.close');
  await poll('call window closed', async () => (await findWindows({ pid: client.pid, name: '^Orvane Call$' })).length === 0);
  assert.deepEqual((await page.evaluate(() => window.callLog)).at(-1), ['_startChosen', 'audio']);
  assert.equal((await page.evaluate(() => window.callLog)).length, 5);
});

// The window's history as the engine keeps it: what Back and Forward (the mouse's side buttons,
// Alt + arrows, the context menu) can reach.
async function historyOf(p) {
  const cdp = await p.context().newCDPSession(p);
  try {
    const { currentIndex, entries } = await cdp.send('Page.getNavigationHistory');
    return { currentIndex, urls: entries.map((e) => e.url) };
  } finally {
    await cdp.detach().catch(() => {});
  }
}

test('a refreshed call window keeps no way back: Back by the mouse or the keys changes nothing, its buttons and × work', async () => {
  assert.deepEqual(await invoke(page, 'open_call_window', { path: '/call?incoming=9', title: 'Ольга' }), { ok: true, value: null });
  let call = await callPage(3);
  await markReplaced(call);
  assert.deepEqual(await invoke(page, 'open_call_window', { mode: 'active', title: 'Ольга' }), { ok: true, value: null });
  call = await callPage(5);
  const refreshed = call.url();
  // Only the page in front is left to go to.
  await poll('the refreshed page alone in the history', async () => {
    const h = await historyOf(call);
    return h.currentIndex === 0 && h.urls.length === 1 && h.urls[0] === refreshed;
  }, { timeout: 10_000 });
  await call.evaluate(() => { window.sameDocument = true; });
  const callWindow = await waitForWindow({ pid: client.pid, name: '^Orvane Call$' });
  await activate(callWindow);
  const { x, y } = await elementCenter(call, '.status');
  const origin = await screenOrigin(callWindow);
  await clickAt(origin.x + x, origin.y + y, { button: 8 });
  await key('alt+Left');
  await clickAt(origin.x + x, origin.y + y, { button: 9 });
  await key('alt+Right');
  // A real click after them: once it reached the call controller, the window had the going back
  // and forth before it.
  const calls = (await page.evaluate(() => window.callLog)).length;
  await clickWithX(call, '[data-action="mic"]', callWindow);
  await waitFor(page, (n) => window.callLog.length === n + 1, calls);
  assert.deepEqual((await page.evaluate(() => window.callLog)).at(-1), ['toggleMic']);
  assert.equal(await call.evaluate(() => window.sameDocument), true, 'the same page');
  assert.deepEqual(await historyOf(call), { currentIndex: 0, urls: [refreshed] });
  await clickWithX(call, '.close', callWindow);
  await poll('call window closed', async () => (await findWindows({ pid: client.pid, name: '^Orvane Call$' })).length === 0);
  assert.equal((await page.evaluate(() => window.callLog)).length, calls + 1, '× leaves the call alone');
});

test('the main window widens for the info panel and comes back', async () => {
  const main = await mainWindow();
  await activate(main);
  const before = await geometry(main);
  assert.deepEqual(await invoke(page, 'set_messenger_info_expanded', { expanded: true }), { ok: true, value: true });
  const wide = await poll('window widened', async () => {
    const g = await geometry(main);
    return g.width !== before.width ? g : null;
  });
  assert.equal(wide.width, before.width + 320);
  assert.equal(wide.height, before.height);
  assert.deepEqual(await invoke(page, 'set_messenger_info_expanded', { expanded: true }), { ok: true, value: false });
  assert.deepEqual(await invoke(page, 'set_messenger_info_expanded', { expanded: 'true' }).then((r) => r.ok), false);
  assert.deepEqual(await invoke(page, 'set_messenger_info_expanded', { expanded: false }), { ok: true, value: true });
  const back = await poll('window restored', async () => {
    const g = await geometry(main);
    return g.width === before.width ? g : null;
  });
  assert.deepEqual([back.x, back.y, back.height], [before.x, before.y, before.height]);
  assert.deepEqual(await invoke(page, 'set_messenger_info_expanded', { expanded: false }), { ok: true, value: false });
});

test('minimize_to_tray hides the calling window', async () => {
  const main = await mainWindow();
  assert.deepEqual(await invoke(page, 'minimize_to_tray', {}), { ok: true, value: null });
  await poll('main hidden', async () => (await mapState(main)) === 'IsUnMapped');
  // A link to a place in the same page shows the window again without reloading the page.
  await invoke(page, 'open_desktop_link', { href: '/shell.html#again' });
  await poll('main shown again', async () => (await mapState(main)) === 'IsViewable');
  await waitForUrl(page, /#again$/);
});

test('the Downloads folder comes from the desktop settings, the home folder itself never counts', async () => {
  const env = testEnv();
  const settings = path.join(env.configHome, 'user-dirs.dirs');
  const original = fs.readFileSync(settings, 'utf8');
  try {
    fs.mkdirSync(path.join(env.home, 'Загрузки'));
    fs.writeFileSync(settings, 'XDG_DOWNLOAD_DIR="$HOME/Загрузки"\n');
    const configured = await invoke(page, 'save_downloaded_file_to_downloads', { fileName: 'x.txt', dataBase64: 'eA==' });
    assert.equal(configured.value.path, path.join(fs.realpathSync(env.home), 'Загрузки', 'x.txt'));
    // Unconfigured, xdg-user-dir answers the home folder: the file goes to ~/Downloads instead.
    fs.writeFileSync(settings, 'XDG_DOWNLOAD_DIR="$HOME/"\n');
    const fallback = await invoke(page, 'save_downloaded_file_to_downloads', { fileName: 'x.txt', dataBase64: 'eA==' });
    assert.equal(fallback.value.path, path.join(canonicalDownloads(), 'x.txt'));
    assert.equal(fs.existsSync(path.join(env.home, 'x.txt')), false);
  } finally {
    fs.writeFileSync(settings, original);
  }
});

test('without a file manager on the bus a found file opens its folder', async () => {
  await services.stop();
  services = await startDesktopServices({ fileManager: false });
  const before = openedWithXdgOpen().length;
  assert.deepEqual(await invoke(page, 'open_downloads_folder', { fileName: 'report.pdf' }), { ok: true, value: null });
  const opened = await poll('xdg-open of the folder', () => (openedWithXdgOpen().length > before ? openedWithXdgOpen() : null));
  assert.deepEqual(opened.at(-1).args, [canonicalDownloads()]);
});

// The environment planted a notification daemon and a file manager that the bus could start
// (CMakeLists.txt). Here, with the stand-ins gone, the client asks the bus for each (a push, and a
// file to show in its folder) and goes on without them: the bus must have started neither. The
// starts are read for the whole run, so what the tests above asked of the bus counts too, but
// this test asks for itself and holds when it runs alone.
test('the bus started neither the desktop\'s notification daemon nor its file manager', async () => {
  await services.stop();
  // What the bus started is the finding even where the client's questions then went wrong.
  let asking;
  try {
    // Refused, whether the bus says nobody has the name or a daemon it started never answers.
    const pushed = await invoke(page, 'show_desktop_push', { payload: { title: 'x', body: 'y', force: true } });
    assert.equal(pushed.ok, false);
    fs.writeFileSync(path.join(testEnv().downloads, 'shown.txt'), 'x');
    const before = openedWithXdgOpen().length;
    assert.deepEqual(await invoke(page, 'open_downloads_folder', { fileName: 'shown.txt' }), { ok: true, value: null });
    const opened = await poll('xdg-open of the folder', () => (openedWithXdgOpen().length > before ? openedWithXdgOpen() : null));
    assert.deepEqual(opened.at(-1).args, [canonicalDownloads()]);
  } catch (e) {
    asking = e;
  } finally {
    services = await startDesktopServices();
  }
  assert.deepEqual(await settledStarts('desktop-notification-daemon'), []);
  assert.deepEqual(await settledStarts('desktop-file-manager'), []);
  if (asking) throw asking;
});
