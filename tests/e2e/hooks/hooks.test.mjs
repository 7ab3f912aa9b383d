// The web-view hooks of the main window and the scripts the client puts into its pages, on the
// real client with the fake company server and a second ("foreign") server on another port: the
// navigation guard and its server probe, media permissions, the agent bridge with its presence
// and inventory requests, the microphone warm-up and the link interception. One client serves the
// cases in order; the page-clock case comes last because the fake clock stays in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startClient, startFakeServer, findPage, allPages, waitFor, waitForUrl, clickTrusted, clickWithX, collectConsole, poll, sleep,
  freePort, testEnv, findWindows, activate, openedWithXdgOpen, settledStarts, invoke,
} from '../../support/cdp/index.mjs';
import { linksPage, agentPage } from './pages.mjs';

const OFFLINE_URL = 'orvane://localhost/offline.html';

let srv, foreign, client, browser, page;
let refusedUrl;
const navigations = [];
const consoleLines = [];

function saveServerAddress(baseUrl) {
  const dir = path.join(testEnv().configHome, 'com.tavrix.desktop');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({ baseUrl }, null, 2));
}

async function serve(server, routePath, body) {
  await server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8', body });
}

const probes = async () => (await srv.requests({ path: '/healthz' })).length;
const lastSeq = async () => {
  const all = await srv.requests();
  return all.length ? all[all.length - 1].seq : 0;
};

// Main-frame navigations the page committed from index `mark` on.
const navigatedSince = (mark) => navigations.slice(mark);

async function onServerPage(pathname) {
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
}

async function mainWindow() {
  const [win] = await findWindows({ pid: client.pid, name: '^Orvane$' });
  assert.ok(win, 'the main window is on the display');
  return win;
}

async function focusMainWindow() {
  await activate(await mainWindow());
  // After a renderer change the engine leaves the new page without the keyboard focus until the
  // user clicks into it.
  await page.mouse.click(2, 2);
  await waitFor(page, () => document.hasFocus(), undefined, { what: 'the page has the focus' });
}

before(async () => {
  foreign = await startFakeServer({ name: 'foreign' });
  srv = await startFakeServer();
  refusedUrl = `http://127.0.0.1:${await freePort()}`;
  await serve(srv, '/t/links', linksPage({ foreign: foreign.url, refused: refusedUrl }));
  await serve(srv, '/t/agent', agentPage());
  await serve(foreign, '/t/foreign', linksPage({ foreign: srv.url, refused: refusedUrl }));
  saveServerAddress(srv.url);
  client = await startClient();
  browser = await client.connect();
  page = await findPage(browser, (u) => u.startsWith('orvane://') || u.startsWith('http'));
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
  page.on('console', (m) => consoleLines.push({ text: m.text(), time: Date.now(), url: page.url() }));
  await waitForUrl(page, `${srv.url}/login`);
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
});

// Watches the evaluations of the warm-up script and its console lines in the page, through a
// remote-debugging session of its own: every compiled script whose source is the warm-up's is one
// marker, in the script context it ran in; the warm-up lines come with their context too.
async function watchWarmUps(p) {
  const cdp = await p.context().newCDPSession(p);
  const markers = [];
  const lines = [];
  const destroyed = new Set();
  cdp.on('Debugger.scriptParsed', (e) => {
    const marker = { time: Date.now(), context: e.executionContextId, source: null };
    markers.push(marker);
    cdp.send('Debugger.getScriptSource', { scriptId: e.scriptId })
      .then((r) => { marker.source = r.scriptSource; }, () => { marker.source = ''; });
  });
  cdp.on('Runtime.consoleAPICalled', (e) => {
    const text = e.args.map((a) => a.value ?? a.description ?? '').join(' ');
    lines.push({ time: Date.now(), context: e.executionContextId, text });
  });
  cdp.on('Runtime.executionContextDestroyed', (e) => destroyed.add(e.executionContextId));
  await cdp.send('Runtime.enable');
  await cdp.send('Debugger.enable');
  const since = Date.now();
  return {
    // The warm-up's evaluations from now on (once their sources are known).
    markers: () => markers.filter((m) => m.time >= since && m.source !== null && m.source.includes("'[Orvane] mic pre-warm OK'")),
    settled: () => markers.every((m) => m.source !== null),
    lines: (context) => lines.filter((l) => l.time >= since && l.context === context),
    destroyed: (context) => destroyed.has(context),
    detach: () => cdp.detach(),
  };
}

test('a link within the server origin costs one probe and proceeds; one warm-up two seconds after each evaluation of its script', async () => {
  await onServerPage('/t/links');
  const watch = await watchWarmUps(page);
  try {
    // A click over the remote-debugging protocol is not the user's: within 2 s of the answer
    // about the server that the page's own load got, the link would take that answer.
    await sleep(2100);
    const before = await probes();
    const mark = navigations.length;
    const loaded = page.waitForEvent('load');
    await clickTrusted(page, '#same');
    await waitForUrl(page, `${srv.url}/t/agent`);
    await loaded;
    assert.equal(await probes(), before + 1);
    assert.deepEqual(navigatedSince(mark), [`${srv.url}/t/agent`]);

    // The evaluations that reached this document (one that reached the previous one died with it).
    await waitFor(page, () => document.readyState === 'complete');
    const context = await poll('the warm-up script in this document', () => {
      const alive = watch.settled() && watch.markers().filter((m) => !watch.destroyed(m.context));
      return alive.length && alive.at(-1).context;
    }, { timeout: 10_000 });
    // A timer of the warm-up's delay, set after every evaluation and ending in a microphone request
    // of its own as a warm-up does: once its line is in, every warm-up those evaluations scheduled
    // has written its line. Set again while evaluations still come (the end of the load).
    for (let round = 1; ; round++) {
      const set = Date.now();
      await page.evaluate((n) => setTimeout(() => navigator.mediaDevices.getUserMedia({ audio: true, video: false })
        .then((s) => { s.getTracks().forEach((t) => t.stop()); console.log(`warm-up sentinel ${n}`); },
          (e) => console.log(`warm-up sentinel ${n}`, e.name)), 2000), round);
      await poll(`sentinel ${round}`, () => watch.lines(context).some((l) => l.text.startsWith(`warm-up sentinel ${round}`)), { timeout: 10_000 });
      await poll('the sources of the scripts compiled meanwhile', () => watch.settled());
      if (!watch.markers().some((m) => m.time >= set)) break;
      assert.ok(round < 5, 'the warm-up script is evaluated again and again');
    }
    const markers = watch.markers().filter((m) => m.context === context);
    const warmUps = watch.lines(context).filter((l) => l.text.startsWith('[Orvane] mic pre-warm'));
    assert.ok(markers.length >= 1, 'the warm-up was evaluated in the document');
    assert.deepEqual(warmUps.map((l) => l.text), markers.map(() => '[Orvane] mic pre-warm OK'), 'one warm-up per evaluation');
    markers.forEach((m, i) => {
      const after = warmUps[i].time - m.time;
      assert.ok(after >= 1700 && after <= 3500, `warm-up ${i + 1} came ${after} ms after its evaluation`);
    });
  } finally {
    await watch.detach();
  }
});

test('the agent on a server page: bridge members, the ready event after the whole bridge, markers, forms', async () => {
  await onServerPage('/t/agent');
  const ready = await waitFor(page, () => window.readyEvents.length && window.readyEvents, undefined, { what: 'the ready event' });
  // A call through the client, begun once the page has loaded and heard the event: what the
  // client's handling of the load had the page run has run by its answer.
  await waitFor(page, () => document.readyState === 'complete', undefined, { what: 'the page loaded' });
  assert.equal((await invoke(page, 'desktop_app_info')).ok, true);
  assert.equal((await page.evaluate(() => window.readyEvents.length)), 1, 'the ready event comes once');
  const shared = ['audioRecorder', 'closeCallWindow', 'forceInventorySync', 'isDesktop', 'launchRustDeskSupport', 'liveKit',
    'openCallWindow', 'openDownloadsFolder', 'openExternalURL', 'openLink', 'revealDownloadedFile', 'saveDownloadedFile',
    'setMessengerInfoExpanded', 'showPush'];
  assert.deepEqual(ready[0], {
    type: 'Event',
    desktop: [...shared, 'invoke', 'ownMember'].sort(),
    desktopWindow: [...shared, 'hasCustomTitlebar'].sort(),
    audioRecorder: ['checkPermission', 'createOutputPath', 'deleteFile', 'getDevices', 'getStatus', 'pauseRecording',
      'readFile', 'requestPermission', 'resumeRecording', 'startRecording', 'stopRecording'].sort(),
    liveKit: ['devices', 'diagnostics', 'join', 'leave', 'setMuted'],
    sharedObjects: true,
    diagnostics: 'function',
    firstFormTagged: '1',
    observer: true,
  });

  const state = await page.evaluate(() => ({
    keptObject: window.desktop === window.ownDesktop,
    // The update banner comes third in the main window.
    updater: typeof (window.OrvaneDesktopUpdater && window.OrvaneDesktopUpdater.check),
    flags: [window.desktop.isDesktop, window.desktopWindow.isDesktop, window.desktopWindow.hasCustomTitlebar],
    rootClasses: [...document.documentElement.classList],
    tuningStyles: [...document.querySelectorAll('head style')].filter((s) => s.textContent.includes('.msng-list')).map((s) => s.textContent),
    listStyle: (() => {
      const list = document.createElement('div');
      list.className = 'msng-list';
      document.body.append(list);
      const cs = getComputedStyle(list);
      const r = { contain: cs.contain, scrollBehavior: cs.scrollBehavior, backface: cs.backfaceVisibility };
      list.remove();
      return r;
    })(),
    forms: [...document.forms].map((f) => ({ id: f.id, flag: f.dataset.desktopSourcePatched || null,
      sources: [...f.querySelectorAll('input[name=source]')].map((i) => [i.type, i.value]) })),
  }));
  assert.equal(state.keptObject, true);
  assert.equal(state.updater, 'function');
  assert.deepEqual(state.flags, [true, true, false]);
  assert.ok(state.rootClasses.includes('orvane-desktop-shell'), state.rootClasses.join(' '));
  assert.equal(state.rootClasses.length, 2, 'the shell class and the framework marker');
  assert.equal(state.tuningStyles.length, 1);
  assert.deepEqual(state.listStyle, { contain: 'content', scrollBehavior: 'auto', backface: 'hidden' });
  assert.deepEqual(state.forms, [
    { id: 'ticketCreateForm', flag: '1', sources: [['text', 'desktop']] },
    { id: 'byAction', flag: '1', sources: [['hidden', 'desktop']] },
    { id: 'other', flag: null, sources: [] },
  ]);

  // Forms inserted later: inside a new container, and on their own; a tagged form is left alone.
  const later = await page.evaluate(async () => {
    const box = document.createElement('div');
    box.innerHTML = '<section><form action="/tickets/new" id="late1"></form></section>';
    document.body.append(box);
    const direct = document.createElement('form');
    direct.id = 'ticketCreateForm2';
    direct.setAttribute('action', '/tickets/new');
    document.body.append(direct);
    const first = document.getElementById('ticketCreateForm');
    first.querySelector('input[name=source]').value = 'changed';
    const wrap = document.createElement('div');
    wrap.append(first);
    document.body.append(wrap);
    await new Promise((r) => setTimeout(r, 50));
    const sources = (f) => [...f.querySelectorAll('input[name=source]')].map((i) => i.value);
    return { late1: sources(document.getElementById('late1')), direct: sources(direct), moved: sources(first) };
  });
  assert.deepEqual(later, { late1: ['desktop'], direct: ['desktop'], moved: ['changed'] });
});

test('presence and inventory requests reach the page origin with their bodies, session id and credentials', async () => {
  const since = await lastSeq();
  await onServerPage('/t/agent');
  const [ping] = await srv.waitForRequests('/presence/ping', { since });
  assert.equal(ping.method, 'POST');
  const state = JSON.parse(ping.body).state;
  assert.ok(state === 'online' || state === 'away', ping.body);
  assert.equal(ping.body, JSON.stringify({ state, source: 'desktop', session_id: 'page-session-7' }));
  const header = (r, name) => r.headers.find(([n]) => n.toLowerCase() === name)?.[1];
  assert.equal(header(ping, 'content-type'), 'application/json');
  assert.match(header(ping, 'cookie') ?? '', /agentcookie=1/);
  const [inventory] = await srv.waitForRequests('/agent/inventory/ping', { since });
  assert.equal(inventory.body, '{}');
  assert.equal(header(inventory, 'content-type'), 'application/json');

  // The login page has no session id of its own: the agent makes one and shares it.
  const leaving = await lastSeq();
  await clickTrusted(page, '#leave');
  const [offline] = await srv.waitForRequests('/presence/offline', { since: leaving });
  assert.equal(offline.body, JSON.stringify({ source: 'desktop', session_id: 'page-session-7' }));
  await waitForUrl(page, `${srv.url}/login`);
  const id = await waitFor(page, () => window.__tavrixPresenceSessionId);
  assert.match(id, /^desktop-[0-9a-z]+$/);
  await poll('a ping with the new id', async () => (await srv.requests({ path: '/presence/ping', since: leaving }))
    .find((r) => JSON.parse(r.body).session_id === id), { timeout: 10_000 });

  // forceInventorySync: refresh-now first, then the inventory ping, both awaited.
  const beforeSync = await lastSeq();
  await page.evaluate(() => window.desktop.forceInventorySync());
  const order = (await srv.requests({ since: beforeSync })).map((r) => r.path).filter((p) => p.startsWith('/agent/'));
  assert.deepEqual(order, ['/agent/inventory/refresh-now', '/agent/inventory/ping']);
});

test('bridge members invoke their commands with the arguments the pages rely on', async () => {
  await onServerPage('/t/agent');
  const calls = await page.evaluate(async () => {
    const seen = [];
    const realInvoke = window.desktop.invoke;
    let answer = () => Promise.resolve(null);
    window.desktop.invoke = (command, args) => { seen.push([command, args]); return answer(command, args); };
    const d = window.desktop, w = window.desktopWindow;
    const outcome = async (p) => p.then((v) => ({ ok: v === undefined ? 'undefined' : v }), (e) => ({ error: e instanceof Error ? e.message : e }));
    const run = async (name, fn) => { seen.length = 0; const r = await outcome(fn()); return { name, calls: seen.slice(), ...r }; };
    const out = [];
    out.push(await run('rustdesk defaults', () => w.launchRustDeskSupport('', 0)));
    out.push(await run('rustdesk host', () => d.launchRustDeskSupport('host', 12345)));
    out.push(await run('push empty', () => d.showPush()));
    out.push(await run('push', () => w.showPush({ title: 'T' })));
    out.push(await run('link empty', () => d.openLink(null)));
    out.push(await run('link', () => w.openLink('/tickets/5')));
    out.push(await run('external capitals', () => w.openExternalURL('  HTTPS://example.test/a  ')));
    out.push(await run('save', () => d.saveDownloadedFile('', null)));
    out.push(await run('reveal', () => w.revealDownloadedFile('  /tmp/a b.txt ')));
    out.push(await run('expand', () => d.setMessengerInfoExpanded(1)));
    out.push(await run('call window', () => w.openCallWindow('/calls/1', { mode: 'audio', title: '', subtitle: 5 })));
    out.push(await run('call window empty', () => d.openCallWindow()));
    out.push(await run('close call', () => d.closeCallWindow()));
    out.push(await run('output path', () => d.audioRecorder.createOutputPath()));
    out.push(await run('read', () => d.audioRecorder.readFile()));
    out.push(await run('delete', () => w.audioRecorder.deleteFile('/a.wav')));
    out.push(await run('start', () => d.audioRecorder.startRecording()));
    out.push(await run('join', () => d.liveKit.join({ url: 'u' })));
    out.push(await run('leave', () => d.liveKit.leave()));
    out.push(await run('muted', () => w.liveKit.setMuted(0)));
    out.push(await run('devices', () => d.liveKit.devices()));
    out.push(await run('diagnostics', () => d.liveKit.diagnostics()));
    out.push(await run('diagnostics global', () => window.OrvaneDesktopAudioDiagnostics()));
    out.push(await run('inventory sync', () => d.forceInventorySync()));
    // Refused before anything is invoked.
    out.push(await run('mailto', () => d.openExternalURL('mailto:help@company.example')));
    out.push(await run('external empty', () => w.openExternalURL('')));
    out.push(await run('reveal empty', () => d.revealDownloadedFile('   ')));

    // Fallbacks.
    let n = 0;
    answer = () => (++n === 1 ? Promise.reject('first refusal') : Promise.resolve(null));
    out.push(await run('downloads retry', () => d.openDownloadsFolder('a.txt')));
    n = 0;
    answer = () => (++n === 1 ? Promise.reject('first') : Promise.reject('second'));
    out.push(await run('downloads both fail', () => w.openDownloadsFolder()));
    answer = (c) => c.startsWith('plugin:') ? Promise.reject(new Error('plugin failed')) : Promise.reject('own failed');
    out.push(await run('voice both fail', () => d.audioRecorder.requestPermission()));
    answer = (c) => c.startsWith('plugin:') ? Promise.reject(undefined) : Promise.reject('');
    out.push(await run('voice both empty', () => d.audioRecorder.getStatus()));
    answer = (c) => c.startsWith('plugin:') ? Promise.resolve({ plugin: true }) : Promise.reject('own failed');
    out.push(await run('voice plugin answers', () => w.audioRecorder.stopRecording()));
    answer = () => Promise.reject('nope');
    out.push(await run('pause swallows', () => d.audioRecorder.pauseRecording()));
    out.push(await run('resume swallows', () => d.audioRecorder.resumeRecording()));

    window.desktop.invoke = realInvoke;
    // Without the framework's page API the bridge refuses with its own error.
    const core = window.__TAVRIX__.core;
    const realCore = core.invoke;
    core.invoke = undefined;
    const unavailable = await outcome(d.invoke('desktop_app_info'));
    core.invoke = realCore;
    return { out, unavailable };
  });
  const got = Object.fromEntries(calls.out.map(({ name, ...rest }) => [name, rest]));
  const ok = (command, args, value = null) => ({ calls: [[command, args]], ok: value });
  assert.deepEqual(got, {
    'rustdesk defaults': ok('launch_rustdesk_support', { mode: 'viewer', remoteId: null }),
    'rustdesk host': ok('launch_rustdesk_support', { mode: 'host', remoteId: '12345' }),
    'push empty': ok('show_desktop_push', { payload: {} }),
    push: ok('show_desktop_push', { payload: { title: 'T' } }),
    'link empty': ok('open_desktop_link', { href: null }),
    link: ok('open_desktop_link', { href: '/tickets/5' }),
    'external capitals': ok('open_external_url', { url: 'HTTPS://example.test/a' }),
    save: ok('save_downloaded_file_to_downloads', { fileName: null, dataBase64: '' }),
    reveal: ok('plugin:opener|reveal_item_in_dir', { paths: ['/tmp/a b.txt'] }),
    expand: ok('set_messenger_info_expanded', { expanded: true }),
    'call window': ok('open_call_window', { path: '/calls/1', mode: 'audio', title: null, subtitle: '5' }),
    'call window empty': ok('open_call_window', { path: null, mode: null, title: null, subtitle: null }),
    'close call': ok('close_call_window', {}),
    'output path': ok('create_desktop_audio_output_path', {}),
    read: ok('read_desktop_audio_file', { path: '' }),
    delete: ok('delete_desktop_audio_file', { path: '/a.wav' }),
    start: ok('desktop_voice_start_recording', { config: {} }),
    join: ok('desktop_livekit_join', { payload: { url: 'u' } }),
    leave: ok('desktop_livekit_leave', {}),
    muted: ok('desktop_livekit_set_muted', { muted: false }),
    devices: ok('desktop_livekit_audio_devices', {}),
    diagnostics: ok('desktop_audio_diagnostics', {}),
    'diagnostics global': ok('desktop_audio_diagnostics', {}),
    'inventory sync': { calls: [], ok: 'undefined' },
    mailto: { calls: [], error: 'Only HTTP and HTTPS links are supported' },
    'external empty': { calls: [], error: 'Only HTTP and HTTPS links are supported' },
    'reveal empty': { calls: [], error: 'downloaded file path is empty' },
    'downloads retry': { calls: [['open_downloads_folder', { fileName: 'a.txt' }], ['open_downloads_folder', { file_name: 'a.txt' }]], ok: null },
    'downloads both fail': { calls: [['open_downloads_folder', { fileName: null }], ['open_downloads_folder', { file_name: null }]], error: 'second' },
    'voice both fail': { calls: [['desktop_voice_check_permission', {}], ['plugin:audio-recorder|request_permission', {}]], error: 'own failed | plugin failed' },
    'voice both empty': { calls: [['desktop_voice_status', {}], ['plugin:audio-recorder|get_status', {}]], error: 'Desktop microphone failed' },
    'voice plugin answers': { calls: [['desktop_voice_stop_recording', {}], ['plugin:audio-recorder|stop_recording', {}]], ok: { plugin: true } },
    'pause swallows': { calls: [['plugin:audio-recorder|pause_recording', {}]], ok: 'undefined' },
    'resume swallows': { calls: [['plugin:audio-recorder|resume_recording', {}]], ok: 'undefined' },
  });
  assert.deepEqual(calls.unavailable, { error: 'Desktop bridge is unavailable' });
  assert.ok(consoleLines.some((l) => l.text.startsWith('[Orvane] desktop audio recorder failed, using plugin fallback: desktop_voice_check_permission')));
});

test('media requests from server pages are granted without a prompt; other kinds keep the default handling', async () => {
  await onServerPage('/login');
  const r = await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const tracks = stream.getAudioTracks().map((t) => t.readyState);
    stream.getTracks().forEach((t) => t.stop());
    return { tracks, notification: await Notification.requestPermission() };
  });
  assert.deepEqual(r, { tracks: ['live'], notification: 'denied' });
});

test('a real click on a link to another site opens it in the main window; that page gets no grants and no commands', async () => {
  await onServerPage('/t/links');
  const mark = navigations.length;
  await clickWithX(page, '#foreign', await mainWindow());
  await waitForUrl(page, `${foreign.url}/t/foreign`);
  assert.deepEqual(navigatedSince(mark), [`${foreign.url}/t/foreign`]);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop);
  const r = await page.evaluate(async () => {
    const media = await navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name);
    const voice = await window.desktop.audioRecorder.checkPermission().then(() => 'answered', (e) => e.message);
    const downloads = await window.desktop.openDownloadsFolder('a.txt').then(() => 'answered', (e) => String(e));
    return { media, voice, downloads };
  });
  assert.deepEqual(r, {
    media: 'NotAllowedError',
    voice: 'Command desktop_voice_check_permission not allowed by ACL | Command plugin:audio-recorder|check_permission not allowed by ACL',
    downloads: 'Command open_downloads_folder not allowed by ACL',
  });
  const warm = await poll('the warm-up line of the foreign page', () => consoleLines.find((l) => l.url.startsWith(foreign.url) && l.text.startsWith('[Orvane] mic pre-warm')), { timeout: 8000 });
  assert.match(warm.text, /^\[Orvane\] mic pre-warm failed: NotAllowedError/);
  // The agent's heartbeats go to the page's own origin.
  await foreign.waitForRequests('/presence/ping');

  // A script on that page going back to the server's origin is probed and proceeds.
  const probesBefore = await probes();
  await page.evaluate((url) => { location.href = url; }, `${srv.url}/login`);
  await waitForUrl(page, `${srv.url}/login`);
  assert.equal(await probes(), probesBefore + 1);
});

test('a page script sending the window to another site ends on the offline page, which returns to /login', async () => {
  await onServerPage('/t/links');
  const mark = navigations.length;
  await page.evaluate((url) => { location.href = url; }, `${foreign.url}/t/scripted`);
  await waitForUrl(page, `${srv.url}/login`);
  assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`]);
  assert.equal((await foreign.requests({ path: '/t/scripted' })).length, 0);
});

test('a refused connection lands on the offline page', async () => {
  await onServerPage('/t/links');
  const mark = navigations.length;
  await clickWithX(page, '#refused', await mainWindow());
  await poll('back on /login', () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 15_000 });
  const seen = navigatedSince(mark);
  assert.ok(seen.includes(OFFLINE_URL), seen.join(' '));
  assert.ok(seen.indexOf(OFFLINE_URL) < seen.lastIndexOf(`${srv.url}/login`), seen.join(' '));
});

test('blank, data: and file URLs pass without a probe', async () => {
  await onServerPage('/login');
  const file = path.join(testEnv().tmp, 'local.html');
  fs.writeFileSync(file, '<!doctype html><title>local</title><p>local file</p>');
  const before = await probes();
  const mark = navigations.length;
  await page.evaluate(() => { location.href = 'about:blank'; });
  await waitForUrl(page, 'about:blank');
  await page.goto('data:text/html,<title>data</title><p>data page</p>');
  await page.goto(`file://${file}`);
  assert.equal(page.url(), `file://${file}`);
  // A server page after them is probed once: a probe of any of them the client had begun would
  // have gone out before that one.
  await onServerPage('/login');
  assert.equal(await probes(), before + 1);
  assert.ok(!navigatedSince(mark).includes(OFFLINE_URL), navigatedSince(mark).join(' '));
});

test('the server stops answering and the user reloads: the offline page, then /login once it answers again', async () => {
  await onServerPage('/login');
  await srv.health('hang');
  const mark = navigations.length;
  await page.reload({ timeout: 10_000 }).catch(() => {});
  await waitForUrl(page, OFFLINE_URL);
  await waitFor(page, () => document.body && document.body.getAttribute('data-state') === 'offline', undefined, { timeout: 15_000 });
  // The offline page is one of the program's own pages: it gets the agent and the bridge.
  assert.equal(await page.evaluate(() => window.desktop.isDesktop && typeof window.desktopWindow.openLink), 'function');
  await srv.health('ok');
  await waitForUrl(page, `${srv.url}/login`, { timeout: 15_000 });
  assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`]);
});

test('new-window links and modified clicks go to the system handler; others stay in the page', async () => {
  await onServerPage('/t/links');
  const opened = () => openedWithXdgOpen().map((c) => c.args.at(-1));
  const startUrl = page.url();
  await clickTrusted(page, '#blank');
  await poll('the new-window link at the system handler', () => opened().includes(`${foreign.url}/t/new-window`), { timeout: 10_000 });
  const { x, y } = await page.evaluate(() => { const b = document.getElementById('plain').getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; });
  await page.keyboard.down('Control');
  await page.mouse.click(x, y);
  await page.keyboard.up('Control');
  await poll('the ctrl-clicked link at the system handler', () => opened().includes(`${foreign.url}/t/plain`), { timeout: 10_000 });
  await clickTrusted(page, '#handled');
  await clickTrusted(page, '#ftp');
  // The new-window link once more marks the end of what the two clicks before it could start.
  const newWindows = () => opened().filter((u) => u === `${foreign.url}/t/new-window`).length;
  await clickTrusted(page, '#blank');
  await poll('the new-window link at the system handler again', () => newWindows() === 2, { timeout: 10_000 });
  const launched = (await settledStarts()).map((c) => c.args.at(-1));
  assert.equal(page.url(), startUrl, 'no click left the page');
  assert.equal(await page.evaluate(() => window.handledClicks), 1);
  assert.deepEqual(launched.filter((u) => u.includes('/t/handled') || u.startsWith('ftp:')), []);
});

test('the grants made at setup stay with that server; requests follow the server address in effect', async () => {
  const microphone = () => page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true })
    .then((s) => { s.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name));
  saveServerAddress(foreign.url);
  try {
    await page.goto(`${srv.url}/login`);
    assert.equal(await microphone(), 'granted', 'the origin granted at setup');
    const before = (await foreign.requests({ path: '/healthz' })).length;
    await page.goto(`${foreign.url}/login`);
    assert.equal((await foreign.requests({ path: '/healthz' })).length, before + 1, 'the new server is probed');
    assert.equal(await microphone(), 'granted', 'the origin in effect at the request');
    await page.goto(`${srv.url.replace('127.0.0.1', 'localhost')}/login`);
    assert.equal(await microphone(), 'NotAllowedError', 'the first server under another host name');
  } finally {
    saveServerAddress(srv.url);
  }
  await onServerPage('/login');
});

test('the call window gets no update banner, and the agent and warm-up stay off its generated data: page', async () => {
  await onServerPage('/login');
  const opened = await page.evaluate(() => window.desktop.openCallWindow('/call?choose=1').then(() => 'opened', String));
  assert.equal(opened, 'opened');
  const call = await poll('the call window page', () => allPages(browser).find((p) => !p.isClosed() && p.url().startsWith('data:text/html')), { timeout: 15_000 });
  const lines = collectConsole(call);
  await waitFor(call, () => document.readyState === 'complete' && !!window.__TAVRIX__);
  // A call through the client from the loaded page, answered (or refused) by the client: what its
  // handling of the page's load had the page run has run by then.
  const roundTrip = await invoke(call, 'desktop_app_info');
  assert.ok(roundTrip.ok || !/^no .*core\.invoke/.test(roundTrip.error), roundTrip.error);
  // The update banner has no protocol test: its flag would show that it ran here.
  assert.deepEqual(await call.evaluate(() => [typeof window.desktop, document.documentElement.className.includes('orvane-desktop-shell'),
    window.__orvaneDesktopUpdaterStarted === true]), ['undefined', false, false]);
  assert.deepEqual(lines.filter((l) => l.text.startsWith('[Orvane]')), []);
  assert.equal(await page.evaluate(() => window.desktop.closeCallWindow().then(() => 'closed', String)), 'closed');
});

test('presence: online while the user is active, away after two idle minutes, online again at the next key', async () => {
  await page.clock.install();
  await focusMainWindow();
  const since = await lastSeq();
  await onServerPage('/t/agent');
  const states = async () => (await srv.requests({ path: '/presence/ping', since }))
    .map((r) => JSON.parse(r.body)).filter((b) => b.session_id === 'page-session-7').map((b) => b.state);
  await poll('the first ping', async () => (await states()).length === 1, { timeout: 10_000 });
  await page.clock.runFor(90_000);
  await poll('three interval pings', async () => (await states()).length === 4, { timeout: 10_000 });
  await page.clock.runFor(30_000);
  await poll('the ping after two minutes', async () => (await states()).length === 5, { timeout: 10_000 });
  assert.deepEqual(await states(), ['online', 'online', 'online', 'online', 'away']);
  await page.keyboard.press('Shift');
  await poll('the ping at the key press', async () => (await states()).length === 6, { timeout: 10_000 });
  assert.equal((await states())[5], 'online');
});
