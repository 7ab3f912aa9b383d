// The client's main window with its offline page, and what pages may ask of the native side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import {
  startFakeServer, findPage, waitFor, waitForUrl, clickTrusted, typeInto, invoke, screenShows,
  freePort, findWindows, geometry, run,
} from '../../support/cdp/index.mjs';
import { OFFLINE_URL, saveServerAddress, startMain, offlineState, waitForOffline } from './common.mjs';

let srv, foreign, client, browser, page;

before(async () => {
  srv = await startFakeServer();
  foreign = await startFakeServer({ name: 'foreign' });
  // The saved server answers its health check only after 3.5 s: longer than the page's check.
  await srv.control('POST', '/routes', { path: '/healthz', hang: true });
  saveServerAddress(srv.httpsUrl);
  ({ client, browser, page } = await startMain());
});
after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
});

test('the window opens on the offline page of the local origin, checking first', async () => {
  assert.equal(page.url(), OFFLINE_URL);
  assert.equal(await page.title(), 'Orvane - нет подключения');
  const first = await offlineState(page);
  assert.equal(first.state, 'checking');
  assert.equal(first.hidden, 'true');
  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  assert.ok(win, 'a window titled Orvane');
  const g = await geometry(win);
  assert.deepEqual([g.width, g.height], [1280, 860]);
});

test('an unreachable server turns the page offline with its status text, the retry button on screen in the accent colour', async () => {
  await waitForOffline(page, { timeout: 10_000 });
  const s = await offlineState(page);
  assert.equal(s.hidden, 'false');
  assert.equal(s.status, 'Сервер пока недоступен. Следующая проверка через несколько секунд.');
  assert.equal(await page.evaluate(() => document.getElementById('retryButton').textContent), 'Проверить снова');
  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  const retry = await screenShows(page, win, '#retryButton', 'offline-page');
  assert.deepEqual(retry.css, [0x25, 0x63, 0xeb], 'the retry button is drawn in the accent colour');
  assert.deepEqual(retry.shown, retry.css, `the screen shows the retry button's colour ${retry.css} at ${retry.at.x},${retry.at.y} of ${retry.shot}`);
});

test('the startup spinner is a 2 px ring of the scheme\'s accent, at 18 % but for its top, in both colour schemes', async () => {
  const cdp = await page.context().newCDPSession(page);
  const sides = () => page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('.startup-spinner'));
    return ['Top', 'Right', 'Bottom', 'Left'].map((side) => [side, s[`border${side}Style`], s[`border${side}Width`],
      s[`border${side}Color`]]);
  });
  const schemes = [
    ['light', 'rgb(37, 99, 235)', 'rgba(37, 99, 235, 0.18)'],
    ['dark', 'rgb(59, 130, 246)', 'rgba(59, 130, 246, 0.18)'],
  ];
  try {
    for (const [scheme, accent, ring] of schemes) {
      await cdp.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
      assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
      assert.deepEqual(await sides(), [
        ['Top', 'solid', '2px', accent], ['Right', 'solid', '2px', ring],
        ['Bottom', 'solid', '2px', ring], ['Left', 'solid', '2px', ring],
      ], scheme);
    }
  } finally {
    await cdp.send('Emulation.setEmulatedMedia', { features: [] });
    await cdp.detach();
  }
});

test('while an asynchronous command waits, a synchronous one answers at once', async () => {
  const result = await page.evaluate(async () => {
    const core = window.__TAVRIX__.core;
    const t0 = performance.now();
    const slow = core.invoke('desktop_server_reachable').then((v) => ({ v, ms: performance.now() - t0 }));
    const info = await core.invoke('desktop_app_info');
    const fast = performance.now() - t0;
    return { info, fast, slow: await slow };
  });
  const arch = (await run('uname', ['-m'])).stdout.trim();
  assert.deepEqual(result.info, { name: 'Orvane', version: '1.0.70', platform: 'linux', architecture: arch, channel: 'stable' });
  assert.equal(result.slow.v, false);
  assert.ok(result.slow.ms >= 2900, `reachable waited its 3 s (${result.slow.ms} ms)`);
  assert.ok(result.fast < result.slow.ms - 2000, `app info (${result.fast} ms) did not wait for the probe`);
});

test('names, arguments and payloads get their one rejection text', async () => {
  const cases = [
    ['nosuch_command', {}, 'Command nosuch_command not found'],
    ['Desktop_app_info', {}, 'Command Desktop_app_info not found'],
    ['desktop_app_info ', {}, 'Command desktop_app_info  not found'],
    ['open_desktop_push', {}, 'Command open_desktop_push not found'],
    ['desktop_set_server_url', { baseUrl: 5 },
      'invalid args `baseUrl` for command `desktop_set_server_url`: invalid type: integer `5`, expected a string'],
    ['desktop_set_server_url', {},
      'invalid args `baseUrl` for command `desktop_set_server_url`: command desktop_set_server_url missing required key baseUrl'],
    ['show_desktop_push', { payload: { body: 'no title' } }, /^invalid args `payload` for command `show_desktop_push`: .*title/],
    ['desktop_livekit_set_muted', { muted: 'true' },
      'invalid args `muted` for command `desktop_livekit_set_muted`: invalid type: string "true", expected a boolean'],
    ['plugin:updater|check', {}, 'Command plugin:updater|check not allowed by ACL'],
    ['plugin:opener|open_path', { path: '/etc' }, 'Command plugin:opener|open_path not allowed by ACL'],
    ['plugin:window|close', {}, 'Command plugin:window|close not allowed by ACL'],
    ['plugin:image|new', {}, 'Command plugin:image|new not found'],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, 'Not allowed to open url file:///etc/passwd'],
  ];
  for (const [command, args, expected] of cases) {
    const r = await invoke(page, command, args);
    assert.equal(r.ok, false, `${command} is rejected`);
    if (expected instanceof RegExp) assert.match(r.error, expected, command);
    else assert.equal(r.error, expected, command);
  }
  const bytes = await page.evaluate(async () => {
    const core = window.__TAVRIX__.core;
    const info = await core.invoke('desktop_app_info', new Uint8Array([1, 2, 3]));
    const err = await core.invoke('desktop_set_server_url', new Uint8Array([1])).catch((e) => e);
    return { info: info.name, err };
  });
  assert.equal(bytes.info, 'Orvane');
  assert.equal(bytes.err, 'invalid args `baseUrl` for command `desktop_set_server_url`: expected a value for key baseUrl but the IPC call used a bytes payload');
  const size = await invoke(page, 'plugin:window|inner_size');
  assert.deepEqual(size, { ok: true, value: { width: 1280, height: 860 } });
  assert.deepEqual(await invoke(page, 'plugin:app|version'), { ok: true, value: '1.0.70' });
});

test('events reach the pages that listen, until they stop listening', async () => {
  const got = await page.evaluate(async () => {
    const api = window.__TAVRIX__;
    const seen = [];
    const unlisten = await api.event.listen('orvane-test-event', (e) => seen.push(e.payload));
    await api.event.emit('orvane-test-event', { n: 1 });
    await new Promise((r) => setTimeout(r, 200));
    await unlisten();
    await api.event.emit('orvane-test-event', { n: 2 });
    await new Promise((r) => setTimeout(r, 200));
    const bad = await api.event.listen('bad name!', () => {}).catch((e) => e);
    return { seen, bad };
  });
  assert.deepEqual(got.seen, [{ n: 1 }]);
  assert.match(got.bad, /^invalid args `event` for command `listen`/);
});

test('a refused address shows the Russian reason in the dialog', async () => {
  const closed = await freePort();
  await clickTrusted(page, '#serverSettingsButton');
  await waitFor(page, () => document.getElementById('serverDialog').open);
  assert.equal(await page.evaluate(() => document.getElementById('serverUrlInput').value), srv.httpsUrl);
  await page.evaluate(() => { document.getElementById('serverUrlInput').value = ''; });
  await typeInto(page, '#serverUrlInput', `http://127.0.0.1:${closed}`);
  await page.keyboard.press('Enter');
  const error = await waitFor(page, () => document.getElementById('serverDialogError').textContent, undefined,
    { timeout: 12_000, what: 'the dialog error' });
  assert.equal(error, 'Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт.');
  assert.equal(await page.evaluate(() => document.getElementById('serverDialog').open), true);
  assert.equal(page.url(), OFFLINE_URL);
});

test('a reachable address is saved and the window goes to its /login', async () => {
  await page.evaluate(() => { document.getElementById('serverUrlInput').value = ''; });
  await typeInto(page, '#serverUrlInput', `${foreign.httpsUrl}/`);
  await clickTrusted(page, '.dialog-actions button[type=submit]');
  await waitForUrl(page, `${foreign.httpsUrl}/login`, { timeout: 15_000 });
  await waitFor(page, () => document.readyState === 'complete');
});

test('a page of the server in effect is admitted; other origins and http are refused', async () => {
  // The address in effect is now the foreign server's (saved just before).
  const own = await invoke(page, 'desktop_server_config');
  assert.deepEqual(own, { ok: true, value: { baseUrl: foreign.httpsUrl } });
  assert.deepEqual(await invoke(page, 'plugin:window|inner_size'), { ok: true, value: { width: 1280, height: 860 } });
  assert.equal((await invoke(page, 'plugin:updater|check')).error, 'Command plugin:updater|check not allowed by ACL');

  // The previous server's pages are refused from now on, without a restart.
  await page.goto(`${srv.httpsUrl}/login`);
  assert.equal((await invoke(page, 'desktop_app_info')).error, 'Command desktop_app_info not allowed by ACL');
  assert.equal((await invoke(page, 'plugin:window|inner_size')).error, 'Command plugin:window|inner_size not allowed by ACL');
  // The same host over plain http.
  await page.goto(`${foreign.url}/login`);
  assert.equal((await invoke(page, 'desktop_livekit_join', { payload: {} })).error, 'Command desktop_livekit_join not allowed by ACL');
  await page.goto(`${foreign.httpsUrl}/app`);
  assert.equal((await invoke(page, 'desktop_app_info')).value.name, 'Orvane');
});

test('a data: page gets the page API but is no own page unless the program generated it', async () => {
  await page.goto('data:text/html,<title>d</title><p>x</p>');
  await waitFor(page, () => typeof window.__TAVRIX__?.core?.invoke === 'function');
  assert.equal((await invoke(page, 'desktop_app_info')).error, 'Command desktop_app_info not allowed by ACL');
});

test('the web-view queries answer for the window that asks', async () => {
  // A page of the server in effect: the offline page would leave for /login under the calls.
  await page.goto(`${foreign.httpsUrl}/app`);
  await waitFor(page, () => document.readyState === 'complete');
  assert.deepEqual(await invoke(page, 'plugin:webview|get_all_webviews'), { ok: true, value: [{ label: 'main', windowLabel: 'main' }] });
  assert.deepEqual(await invoke(page, 'plugin:webview|webview_size'), { ok: true, value: { width: 1280, height: 860 } });
  assert.equal((await invoke(page, 'plugin:webview|create_webview_window', { options: { label: 'x' } })).error,
    'Command plugin:webview|create_webview_window not found');
});
