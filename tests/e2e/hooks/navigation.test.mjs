// Who started a navigation of the main window, on the real client: the user's hand counts only as
// real X input (xdotool) that reached the web view, never as anything a page sends; a server
// redirect keeps the state of the navigation it redirects; the client's own origin is guarded like
// any other; links of schemes the engine does not load leave the page as it was and reach the
// system's handler only as the user's mail and phone links, through the opener's checks, or as
// the user's links to other programs after the user said yes to the client's question, while a
// script that sends the window to one ends on the offline page; a page that navigates in a loop
// holds the client for one server check at a time; and a page that replaces one still loading
// gets the page scripts all the same. Three fake servers: the company server, a foreign
// site and a third site.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeServer, waitFor, waitForUrl, clickWithX, poll, sleep, findWindows, activate, activeWindow, key,
  openedWithXdgOpen, settledStarts, sampleEventLoop,
} from '../../support/cdp/index.mjs';
import { startOnLogin, QUESTION_LOG_RULE, questionTrace, pastTheHold } from './main_window.mjs';

const OFFLINE_URL = 'orvane://localhost/offline.html';
// A 1x1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const PUSH_URL = 'orvane://localhost/desktop_push.html?title=local';

let srv, foreign, third, client, browser, page, mainWindow;
const navigations = [];

const html = (title, body, head = '') =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>${head}</head><body>${body}</body></html>`;

async function serve(server, routePath, body) {
  await server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8', body });
}

function navPage() {
  const away = (to) => `${srv.url}/redirect?to=${encodeURIComponent(to)}`;
  return html('nav', `
<p><a id="foreign" href="${foreign.url}/t/landing">foreign</a></p>
<p><a id="foreign-302" href="${foreign.url}/redirect?to=${encodeURIComponent(`${third.url}/t/landing`)}">foreign, redirected to a third site</a></p>
<p><a id="server-302" href="${away(`${foreign.url}/t/landing`)}">the server's own link, redirected to the foreign site</a></p>
<p><a id="hop" href="${foreign.url}/t/hop">a foreign page that sends itself on</a></p>
<p><a id="local" href="${PUSH_URL}">a page of the client's own</a></p>
<p><a id="vscode" href="vscode://file/etc/passwd">vscode</a></p>
<p><a id="smb" href="smb://127.0.0.1/share">smb</a></p>
<p><a id="apt" href="apt:xterm">apt</a></p>
<p><a id="mailto" href="mailto:help@company.example?attach=/etc/passwd">mailto with an attachment</a></p>
<p><a id="sip" href="sip:help@company.example">sip</a></p>
<p><a id="tg" href="tg://resolve?domain=orvane_help">tg</a></p>
<p><a id="zoommtg" href="zoommtg://zoom.us/join?confno=123456789">zoommtg</a></p>
<p><a id="msteams" href="msteams:/l/meetup-join/19%3Ameeting_x">msteams</a></p>
<p><a id="sentinel" href="${foreign.url}/t/sentinel" target="_blank">new window</a></p>
<p id="empty" style="height:40px">nothing here</p>`);
}

async function onServerPage(pathname) {
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
}

const navigatedSince = (mark) => navigations.slice(mark);
const requested = async (server, p) => (await server.requests({ path: p })).length;

before(async () => {
  foreign = await startFakeServer({ name: 'foreign' });
  third = await startFakeServer({ name: 'third' });
  srv = await startFakeServer();
  await serve(srv, '/t/nav', navPage());
  await serve(foreign, '/t/landing', html('foreign landing', '<p>foreign</p>'));
  await serve(third, '/t/landing', html('third landing', '<p>third</p>'));
  await serve(foreign, '/t/hop', html('hop', '<p>hop</p>', `<script>location.href = ${JSON.stringify(`${third.url}/t/landing`)};</script>`));
  // A page whose load ends a little late, on its image.
  const noStore = { 'Cache-Control': 'no-store' };
  await srv.route('/t/slow.png', { status: 200, content_type: 'image/png', headers: noStore, body_base64: PNG, delay_ms: 300 });
  await srv.route('/t/held', { status: 200, content_type: 'text/html; charset=utf-8', headers: noStore,
    body: html('held', '<p><a id="next" href="/t/next?via=click">next</a></p><img src="/t/slow.png">') });
  await serve(srv, '/t/next', html('next', '<p>next</p>'));
  ({ client, browser, page, mainWindow } = await startOnLogin(srv.url, { env: { QT_LOGGING_RULES: QUESTION_LOG_RULE }, navigations }));
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
  await third?.stop();
});

// What the page may still reach of the native side: it speaks the web channel's own protocol to
// the transport, lists the channel object's methods and calls every one whose name speaks of
// activation or input, then sends the window away by script. (The transport lives in the
// framework's own script world, so a page finds none; should one ever show up, it is tried.)
async function forgeActivationThenLeave(to) {
  const called = await page.evaluate(() => new Promise((resolve) => {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      resolve([]);
      return;
    }
    const names = [];
    let waiting = 0;
    transport.onmessage = (message) => {
      const data = JSON.parse(message.data);
      if (data.id === 'init') {
        for (const [name, index] of (data.data.tavrix && data.data.tavrix.methods) || []) {
          if (!/activ|gesture|input|user/i.test(name)) continue;
          names.push(name);
          waiting++;
          transport.send(JSON.stringify({ type: 6, object: 'tavrix', method: index, args: [], id: `call-${name}` }));
        }
        if (!waiting) resolve(names);
      } else if (typeof data.id === 'string' && data.id.startsWith('call-') && --waiting === 0) {
        resolve(names);
      }
    };
    transport.send(JSON.stringify({ type: 3, id: 'init' }));
  }));
  await page.evaluate((url) => { location.href = url; }, to);
  return called;
}

const OFFLINE = 'offline';
const rows = [
  {
    name: 'the page calls what it can reach of the channel object, then sets location to another site',
    act: async () => forgeActivationThenLeave(`${foreign.url}/t/landing`),
    lands: OFFLINE,
  },
  {
    name: 'synthetic input events and a script click on a foreign link',
    act: () => page.evaluate(() => {
      const link = document.getElementById('foreign');
      for (const type of ['pointerdown', 'mousedown', 'keydown', 'touchstart'])
        link.dispatchEvent(new Event(type, { bubbles: true }));
      link.click();
    }),
    lands: OFFLINE,
  },
  {
    name: 'a real X click on a foreign link',
    act: () => clickWithX(page, '#foreign', mainWindow),
    lands: () => `${foreign.url}/t/landing`,
  },
  {
    name: 'a real X key press (Return on a focused foreign link)',
    act: async () => {
      // The page needs the keyboard: a click into it, then the key long after that click's
      // second has passed, so only the key can count.
      await clickWithX(page, '#empty', mainWindow);
      await sleep(1500);
      await page.evaluate(() => document.getElementById('foreign').focus());
      await key('Return');
    },
    lands: () => `${foreign.url}/t/landing`,
  },
  {
    name: 'a real X click into the page, then a script navigation more than a second later',
    act: async () => {
      await clickWithX(page, '#empty', mainWindow);
      await sleep(1500);
      await page.evaluate((url) => { location.href = url; }, `${foreign.url}/t/landing`);
    },
    lands: OFFLINE,
  },
  {
    name: 'a clicked foreign link that its site answers with 302 to a third site',
    act: () => clickWithX(page, '#foreign-302', mainWindow),
    lands: () => `${third.url}/t/landing`,
  },
  {
    name: "a clicked link of the server's own that it answers with 302 to a foreign site",
    act: () => clickWithX(page, '#server-302', mainWindow),
    lands: () => `${foreign.url}/t/landing`,
  },
  {
    name: 'a script navigation that the foreign site redirects to a third site',
    act: () => page.evaluate((url) => { location.href = url; }, `${foreign.url}/redirect?to=${encodeURIComponent(`${third.url}/t/landing`)}`),
    lands: OFFLINE,
    neverRequested: () => [third, '/t/landing'],
  },
  {
    name: 'a script navigation to the server that redirects it to a foreign site',
    act: () => page.evaluate((url) => { location.href = url; }, `${srv.url}/redirect?to=${encodeURIComponent(`${foreign.url}/t/landing`)}`),
    lands: OFFLINE,
  },
  {
    name: 'a clicked foreign page whose own script sends it on to a third site at once',
    act: () => clickWithX(page, '#hop', mainWindow),
    lands: OFFLINE,
    via: () => [`${foreign.url}/t/hop`],
    neverRequested: () => [third, '/t/landing'],
  },
  {
    name: "a script navigation to a page of the client's own origin",
    act: () => page.evaluate((url) => { location.href = url; }, PUSH_URL),
    lands: OFFLINE,
  },
  {
    name: "a real X click on a link to a page of the client's own origin",
    act: () => clickWithX(page, '#local', mainWindow),
    lands: () => PUSH_URL,
  },
];

for (const row of rows) {
  test(`who started it: ${row.name}`, async () => {
    await onServerPage('/t/nav');
    const landing = row.lands === OFFLINE ? null : row.lands();
    const before = row.neverRequested ? await requested(...row.neverRequested()) : 0;
    const mark = navigations.length;
    await row.act();
    const via = row.via ? row.via() : [];
    if (landing) {
      await waitForUrl(page, landing);
      await waitFor(page, () => document.readyState === 'complete');
      assert.deepEqual(navigatedSince(mark), [...via, landing]);
    } else {
      // The offline page finds the server answering and goes on to its login page.
      await poll('the offline page, then /login', () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 15_000 });
      assert.deepEqual(navigatedSince(mark), [...via, OFFLINE_URL, `${srv.url}/login`]);
    }
    if (row.neverRequested) assert.equal(await requested(...row.neverRequested()), before);
  });
}

test('the local origin is not closed to the host: a load the host starts opens it', async () => {
  await onServerPage('/t/nav');
  const mark = navigations.length;
  await page.goto(PUSH_URL);
  await waitFor(page, () => document.readyState === 'complete');
  assert.deepEqual(navigatedSince(mark), [PUSH_URL]);
});

// The question the client asks before a link opens another program: a window of the client's own
// with this title. Found among windows that are not mapped too, so that a question that is still
// on its way to the screen counts as well.
const QUESTION = '^Ссылка на другую программу$';
const questions = (visibleOnly = false) => findWindows({ pid: client.pid, name: QUESTION, visibleOnly });

// Waits for the question asked after the client's question trace held `traceMark` lines, gives it
// the keyboard and, once its hold is over (a key pressed before then answers nothing), answers it
// with real X key presses: "Отмена" is the default button (Return presses it) and the escape
// button; Tab moves to "Открыть", which Space presses.
async function answerQuestion(answer, traceMark) {
  const box = await poll('the question about the link', async () => (await questions(true))[0], { timeout: 10_000 });
  if (await activeWindow() !== box) await activate(box);
  await poll('the question has the keyboard', async () => await activeWindow() === box, { timeout: 5_000 });
  await pastTheHold(client, traceMark);
  await key(...{ open: ['Tab', 'space'], escape: ['Escape'], return: ['Return'] }[answer]);
  await poll('the question answered and gone', async () => (await questions()).length === 0, { timeout: 10_000 });
}

// Links to other programs in the server's pages: the user is asked first and decides; either way
// the page stays. A mail link that attaches a file is the opener's to refuse and asks nothing.
test('links to other programs that the user clicks in a server page ask first: "Открыть" opens the link, "Отмена" opens nothing, and the page stays', async () => {
  const opened = () => openedWithXdgOpen().map((c) => c.args.at(-1));
  const before = opened().length;
  await onServerPage('/t/nav');
  const kept = await page.evaluate(() => { window.__kept = Math.random(); return window.__kept; });
  const rows = [
    { id: '#sip', answer: 'open', opens: 'sip:help@company.example' },
    { id: '#tg', answer: 'escape' },
    { id: '#zoommtg', answer: 'open', opens: 'zoommtg://zoom.us/join?confno=123456789' },
    { id: '#msteams', answer: 'return' },
    { id: '#vscode', answer: 'escape' },
    { id: '#smb', answer: 'open', opens: 'smb://127.0.0.1/share' },
    { id: '#apt', answer: 'return' },
    { id: '#tg', answer: 'open', opens: 'tg://resolve?domain=orvane_help' },
    { id: '#msteams', answer: 'open', opens: 'msteams:/l/meetup-join/19%3Ameeting_x' },
    { id: '#mailto' },
  ];
  const expected = [];
  for (const row of rows) {
    const what = `${row.id} (${row.answer ?? 'no question'})`;
    const mark = navigations.length;
    const traceMark = questionTrace(client).length;
    await clickWithX(page, row.id, mainWindow);
    if (row.answer) await answerQuestion(row.answer, traceMark);
    // The opener's own way out marks the end of what the click could have started: its link is
    // clicked after this one and reaches the system handler only after the engine has ended it
    // (and only once no question holds the window's input).
    const sentinel = `${foreign.url}/t/sentinel?after=${row.id.slice(1)}-${row.answer}`;
    if (row.opens) expected.push(row.opens);
    expected.push(sentinel);
    await page.evaluate((href) => { document.getElementById('sentinel').href = href; }, sentinel);
    await clickWithX(page, '#sentinel', mainWindow);
    await poll(`the new-window link after ${what} at the system handler`, () => opened().includes(sentinel), { timeout: 10_000 });
    assert.deepEqual(opened().slice(before), expected, `what reached the system handler after ${what}`);
    assert.deepEqual(navigatedSince(mark), [], `${what} left the page where it was`);
    assert.equal(await page.evaluate(() => window.__kept), kept, `the document survived ${what}`);
    assert.equal(typeof await page.evaluate(() => window.desktop.invoke('plugin:app|version')), 'string',
      `window.desktop answers after ${what}`);
  }
  assert.deepEqual(await questions(), [], 'no question is left');
  // The last sentinel is recorded: what any click started before it is in the log once nothing records.
  assert.deepEqual((await settledStarts()).map((c) => c.args.at(-1)).slice(before), expected);
});

// The help desk's pages are full of plain mail links. A link the user clicks whose scheme is in
// the opener's scope goes to the system's handler through the opener's own checks; whatever the
// opener refuses, and every other scheme, opens nothing. The page stays where it is either way.
test('mail and phone links the user clicks in a server page go to the system handler through the opener, and the page stays', async () => {
  const sentinel = (after) => `${foreign.url}/t/sentinel?after=${after}`;
  const mailPage = (subject, back) => html('mail', `
<p><a id="mail" href="mailto:help@company.example?subject=${subject}">mail</a></p>
<p><a id="tel" href="tel:+70000000000">phone</a></p>
<p><a id="mail-attach" href="mailto:help@company.example?attach=/etc/passwd">mail that attaches a file</a></p>
<p><a id="mail-split-lf" href="mailto:help@company.example?subject=x&amp;att&#10;ach=/etc/passwd">attach split by a line break</a></p>
<p><a id="mail-split-tab" href="mailto:help@company.example?subject=x&amp;atta&#9;chment=/etc/passwd">attachment split by a tab</a></p>
<p><a id="vscode" href="vscode://file/etc/passwd">vscode</a></p>
<p><a id="sip" href="sip:help@company.example">sip</a></p>
<p><iframe id="frame" src="/t/frame-link" style="width:320px;height:60px;border:0"></iframe></p>
<p><a id="sentinel" href="${sentinel('none')}" target="_blank">new window</a></p>
<p><a id="back" href="${back}">back to the server</a></p>`);
  // A frame that is nothing but a link to another program, and one to a mail address.
  const frameLink = html('frame', '<a href="sip:frame@company.example" style="display:block;height:100vh">sip in a frame</a>',
    '<style>html,body{margin:0}</style>');
  await serve(srv, '/t/mail', mailPage('Printer%20jam', `${srv.url}/t/mail`));
  await serve(foreign, '/t/mail', mailPage('from%20a%20foreign%20site', `${srv.url}/t/mail`));
  await serve(srv, '/t/frame-link', frameLink);
  await serve(foreign, '/t/frame-link', frameLink);
  const opened = () => openedWithXdgOpen().map((c) => c.args.at(-1));
  const before = opened().length;
  await onServerPage('/t/mail');
  const kept = await page.evaluate(() => { window.__kept = Math.random(); return window.__kept; });
  const rows = [
    ['#mail', 'mailto:help@company.example?subject=Printer%20jam'],
    ['#tel', 'tel:+70000000000'],
    ['#mail-attach', null],
    ['#mail-split-lf', null],
    ['#mail-split-tab', null],
    ['#vscode', null, 'escape'],
    ['#frame', null],
  ];
  await waitFor(page, () => { const d = document.getElementById('frame').contentDocument; return d && d.readyState === 'complete' && !!d.querySelector('a'); },
    undefined, { what: 'the frame with its link' });
  const expected = [];
  for (const [id, url, answer] of rows) {
    const mark = navigations.length;
    const traceMark = questionTrace(client).length;
    await clickWithX(page, id, mainWindow);
    if (answer) await answerQuestion(answer, traceMark);
    if (url) {
      expected.push(url);
      await poll(`the ${id} link at the system handler`, () => opened().length >= before + expected.length, { timeout: 10_000 });
    } else {
      // A new-window link clicked after this one reaches the system handler only after the click
      // before it has been decided.
      expected.push(sentinel(id.slice(1)));
      await page.evaluate((href) => { document.getElementById('sentinel').href = href; }, sentinel(id.slice(1)));
      await clickWithX(page, '#sentinel', mainWindow);
      await poll(`the new-window link after the ${id} click at the system handler`, () => opened().length >= before + expected.length, { timeout: 10_000 });
    }
    assert.deepEqual(opened().slice(before), expected, `what reached the system handler after the ${id} click`);
    assert.deepEqual(navigatedSince(mark), [], `the ${id} click left the page where it was`);
    assert.equal(await page.evaluate(() => window.__kept), kept, `the document survived the ${id} click`);
    assert.deepEqual(await questions(), [], `no question is open after the ${id} click`);
  }

  // A foreign site that the user went to may not use the opener: its mail link, its link to
  // another program and the one in its frame open nothing and ask nothing. The user's next link,
  // back to the server, is decided after them (a question would have been made by then); the
  // server's mail link after that.
  await page.goto(`${foreign.url}/t/mail`);
  await waitFor(page, () => { const d = document.getElementById('frame').contentDocument; return d && d.readyState === 'complete' && !!d.querySelector('a'); },
    undefined, { what: 'the foreign page with its frame' });
  const mark = navigations.length;
  await clickWithX(page, '#mail', mainWindow);
  await clickWithX(page, '#sip', mainWindow);
  await clickWithX(page, '#frame', mainWindow);
  await clickWithX(page, '#back', mainWindow);
  await waitForUrl(page, `${srv.url}/t/mail`);
  assert.deepEqual(navigatedSince(mark), [`${srv.url}/t/mail`], 'the foreign links left the page where it was');
  assert.deepEqual(await questions(), [], 'the foreign links asked nothing');
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
  await clickWithX(page, '#mail', mainWindow);
  expected.push(rows[0][1]);
  await poll('the server page\'s mail link at the system handler', () => opened().length >= before + expected.length, { timeout: 10_000 });
  assert.deepEqual(opened().slice(before), expected, 'the foreign mail link opened nothing');
});

// The exception for a link the engine stops covers only what the user clicked: a page's own
// script that sends the window to another program's scheme fails like any other navigation the
// user did not start, and opens nothing.
test("a page's script that sends the window to another program's scheme ends on the offline page and opens nothing", async () => {
  const opened = () => openedWithXdgOpen().map((c) => c.args.at(-1));
  const before = opened().length;
  const sentinels = [];
  for (const url of ['vscode://file/etc/passwd', 'mailto:help@company.example', 'tel:+70000000000',
    'sip:help@company.example', 'tg://resolve?domain=orvane_help']) {
    await onServerPage('/t/nav');
    const mark = navigations.length;
    await page.evaluate((to) => { location.href = to; }, url);
    await poll(`the offline page, then /login, after the script went to ${url}`,
      () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 15_000 });
    assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`], url);
    await onServerPage('/t/nav');
    const sentinel = `${foreign.url}/t/sentinel?after=${encodeURIComponent(url)}`;
    sentinels.push(sentinel);
    await page.evaluate((href) => { document.getElementById('sentinel').href = href; }, sentinel);
    await clickWithX(page, '#sentinel', mainWindow);
    await poll(`the new-window link after the script went to ${url}`, () => opened().length >= before + sentinels.length, { timeout: 10_000 });
    assert.deepEqual(opened().slice(before), sentinels, `nothing but the new-window links reached the system handler (${url})`);
    assert.deepEqual(await questions(), [], `the script's ${url} asked nothing`);
  }
});

// A page that sends the window to the server in a loop, against a server whose health check takes
// a second: the guard takes an answer about the server for the navigations the user did not start
// in the 2 s after it came, so the client's event loop (it answers the remote-debugging protocol's
// Browser.getVersion) waits for one check, not sixty. Prints the worst answer time. Once the 2 s
// have passed, a single navigation is checked anew: with a health check that never answers, it
// ends on the offline page.
test('a page that navigates in a loop holds the client for one server check, not one per navigation', async () => {
  await serve(srv, '/t', html('t', '<p>t</p>'));
  await page.goto(`${foreign.url}/t/landing`);
  await waitFor(page, () => document.readyState === 'complete');
  await srv.health({ status: 200, delayMs: 1000 });
  let sampler;
  try {
    // The last answer about the server goes stale: the loop's first navigation has to check.
    await sleep(2100);
    const since = (await srv.requests()).at(-1)?.seq ?? 0;
    sampler = await sampleEventLoop(browser);
    const last = `${srv.url}/t?59`;
    const t0 = performance.now();
    await page.evaluate((base) => { for (let i = 0; i < 60; i++) location.href = `${base}/t?${i}`; }, srv.url);
    // On a client that checks every navigation the loop takes about a minute: it is measured to
    // its end all the same.
    await waitForUrl(page, last, { timeout: 120_000 }).catch(async (e) => {
      const seen = (await srv.requests({ since })).map((r) => `${r.path}${r.query ? `?${r.query}` : ''}`);
      throw new Error(`${e.message}; the server saw ${JSON.stringify(seen)}; the window went to ${JSON.stringify(navigations.slice(-5))}`);
    });
    await waitFor(page, () => document.readyState === 'complete', undefined, { timeout: 120_000 });
    const settled = performance.now() - t0;
    const lags = await sampler.stop();
    const checks = (await srv.requests({ path: '/healthz', since })).length;
    const worst = Math.max(...lags);
    console.log(`a page's loop of 60 navigations to the server, health check answering in 1 s: ${checks} health checks, ` +
      `event loop worst answer ${worst.toFixed(0)} ms over ${lags.length} samples, settled on the last page after ${settled.toFixed(0)} ms`);
    assert.ok(checks <= 2, `the loop cost ${checks} health checks`);
    // One check blocks for a second; two in a row would be the reuse failing.
    assert.ok(worst < 2000, `the event loop waited ${worst.toFixed(0)} ms`);
    assert.equal(page.url(), last);

    // A single navigation after the answer went stale checks the server again.
    await srv.health('hang');
    await sleep(2100);
    const mark = navigations.length;
    await page.evaluate((to) => { location.href = to; }, `${srv.url}/t?single`);
    await poll('the offline page after a check that never answers', () => navigatedSince(mark).includes(OFFLINE_URL), { timeout: 15_000 });
    assert.ok(!navigatedSince(mark).includes(`${srv.url}/t?single`), 'the navigation did not go on without a check');
  } finally {
    await sampler?.stop();
    await srv.health('ok');
  }
  await poll('back on the login page', () => page.url() === `${srv.url}/login`, { timeout: 15_000 });
});

// A page whose load is held open by its image, and the next page starts while it is still
// loading. The guard's probe holds the next navigation at its start (the probe blocks the event
// loop) and the first load ends meanwhile (the test lets the image go once the probe has asked):
// the engine then gives its load notifications to the first page and none to the next one. Each
// row runs a few times, as the engine does not lose the notifications every time.
const heldRows = [
  { name: 'a load the host starts', act: (url) => page.goto(url, { waitUntil: 'commit' }), via: 'goto', user: true },
  { name: 'a real X click on a link', act: () => clickWithX(page, '#next', mainWindow), via: 'click', user: true },
  { name: 'a script navigation', act: (url) => page.evaluate((u) => { location.href = u; }, url), via: 'script' },
];

for (const row of heldRows) {
  test(`the page scripts reach a page that replaced one still loading: ${row.name}`, async () => {
    await srv.health({ status: 200, delayMs: 700 });
    try {
      for (let i = 0; i < 4; i++) {
        const image = `held-image-${row.via}-${i}`;
        await srv.route('/t/slow.png', { status: 200, content_type: 'image/png', headers: { 'Cache-Control': 'no-store' }, body_base64: PNG, hold: image });
        await page.goto(`${srv.url}/t/held`, { waitUntil: 'commit' });
        await waitFor(page, () => !!document.getElementById('next'), undefined, { what: 'the held page parsed' });
        await srv.waitForRequests('/t/slow.png', { since: (await srv.requests({ path: '/t/held' })).at(-1).seq });
        // For a navigation the user did not start, the guard takes an answer about the server
        // that came in the 2 s before: the script's navigation has to find none, so that a probe
        // of its own holds it.
        if (!row.user) await sleep(2100);
        const since = (await srv.requests()).at(-1).seq;
        const url = `${srv.url}/t/next?via=${row.via}`;
        const acting = row.act(url);
        await srv.waitForRequests('/healthz', { since });
        await srv.release(image);
        await acting;
        await waitForUrl(page, url);
        await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined,
          { timeout: 10_000, what: `the agent on the new page (run ${i + 1})` });
      }
    } finally {
      await srv.health('ok');
    }
  });
}
