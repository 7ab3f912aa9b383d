// Frames and the user's hand on the real client (real X input through xdotool, a recording
// xdg-open): a frame of a foreign site inside a server page is as foreign as a foreign page, so what
// it sends the window to (its links with target=_top, its scripts setting top.location) asks
// nothing and opens nothing, while the server's own links and a server frame's still do; a link
// whose address cannot be handed on as the page wrote it is refused before any question and the
// page stays; the question about a link to another program takes no input for a moment, so the
// click that raised it cannot answer it; a reload or history step the user asks for is the user's;
// a key held down is one press; a download a followed link turned into is that navigation's only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  startFakeServer, startDesktopServices, waitFor, waitForUrl, clickWithX, clickAt, elementCenter, screenOrigin, poll,
  findWindows, geometry, screenshot, keptScreenshotPath, key, type, run, activate, activeWindow, openedWithXdgOpen, sleep,
} from '../../support/cdp/index.mjs';
import { startOnLogin, QUESTION_LOG_RULE, questionTrace as traceOf, pastTheHold } from './main_window.mjs';
import { questionsOf, withKeyboard, noQuestionLeftOf } from './question.mjs';

const OFFLINE_URL = 'orvane://localhost/offline.html';
const html = (title, body, head = '') =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>${head}</head><body>${body}</body></html>`;
// A frame that is nothing but one link, filling it.
const frameLink = (href, target = '_top') => html('frame', `<a href="${href}" target="${target}" style="display:block;height:100vh">link</a>`,
  '<style>html,body{margin:0}</style>');
// A frame whose script sends the top window to `to` 50 ms after a press in it.
const frameScript = (to) => html('frame', `<div style="height:100vh">press here</div>
<script>addEventListener('mousedown', () => setTimeout(() => { top.location = ${JSON.stringify(to)}; }, 50));</script>`,
'<style>html,body{margin:0}</style>');

let services, srv, foreign, client, page, mainWindow;
const navigations = [];
const navigatedSince = (mark) => navigations.slice(mark);
const opened = () => openedWithXdgOpen().map((c) => c.args.at(-1));
const refusals = () => client.err.split('\n').filter((l) => l.startsWith('link refused: '));
const questionTrace = () => traceOf(client);
const downloadTrace = () => client.err.split('\n')
  .filter((l) => l.startsWith('tavrix.downloads: ')).map((l) => l.slice('tavrix.downloads: '.length));
const questions = (visibleOnly = false) => questionsOf(client, visibleOnly);

// The longest link the system's handler can be given: a program's argument holds 32 pages of
// 4 KiB, its terminating zero included.
const LONGEST_LINK = 32 * 4096 - 1;
const sipOfLength = (length) => `sip:${'a'.repeat(length - 'sip:'.length)}`;

async function serve(server, routePath, body) {
  await server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8', headers: { 'Cache-Control': 'no-store' }, body });
}

async function onServerPage(pathname) {
  await noQuestionLeft();
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
}

async function framesLoaded() {
  await waitFor(page, () => [...document.querySelectorAll('iframe')].every((f) => f.dataset.loaded === '1'),
    undefined, { what: 'every frame loaded' });
}

// A new-window link clicked after whatever went before reaches the system handler only once the
// engine has ended what the click before it started: what reached the handler until then is all.
async function sentinelAfter(what) {
  const sentinel = `${foreign.url}/t/sentinel?after=${encodeURIComponent(what)}`;
  await page.evaluate((href) => { document.getElementById('sentinel').href = href; }, sentinel);
  await clickWithX(page, '#sentinel', mainWindow);
  await poll(`the new-window link after ${what} at the system handler`, () => opened().includes(sentinel), { timeout: 15_000 });
  return sentinel;
}

const framePage = () => html('frames', `
<p><a id="sip" href="sip:help@company.example">the server's own link to another program</a></p>
<p><a id="mail" href="mailto:help@company.example?subject=Printer%20jam">the server's own mail link</a></p>
<p><a id="sentinel" href="${foreign.url}/t/sentinel" target="_blank">new window</a></p>
<p><a id="foreign" href="${foreign.url}/t/landing">the foreign site</a></p>
${['f-sip', 'f-mail', 'f-tel', 'f-smb', 'f-http', 'f-http-script', 's-http'].map((id) =>
    `<iframe id="${id}" src="${id.startsWith('s-') ? srv.url : foreign.url}/t/${id}" onload="this.dataset.loaded='1'" style="width:300px;height:36px;border:0;display:block"></iframe>`).join('\n')}
<script>window.__kept = Math.random();</script>`);

before(async () => {
  services = await startDesktopServices();
  srv = await startFakeServer();
  foreign = await startFakeServer({ name: 'foreign' });
  await serve(srv, '/t/frames', framePage());
  await serve(foreign, '/t/f-sip', frameLink('sip:frame@evil.example'));
  await serve(foreign, '/t/f-mail', frameLink('mailto:boss@corp.example?subject=From%20a%20foreign%20frame&body=hello'));
  await serve(foreign, '/t/f-tel', frameLink('tel:+79990000000'));
  await serve(foreign, '/t/f-smb', frameScript('smb://evil.example/share'));
  await serve(foreign, '/t/f-http', frameLink(`${foreign.url}/t/landing`));
  await serve(foreign, '/t/f-http-script', frameScript(`${foreign.url}/t/landing`));
  await serve(srv, '/t/s-http', frameLink(`${foreign.url}/t/landing`));
  await serve(foreign, '/t/landing', html('landing', '<p id="empty" style="height:200px">foreign landing</p><p><a id="next" href="/t/next">next</a></p>'));
  await serve(foreign, '/t/next', html('next', '<p id="empty" style="height:200px">next</p>'));
  ({ client, page, mainWindow } = await startOnLogin(srv.url, {
    env: { QT_LOGGING_RULES: `tavrix.downloads.debug=true;${QUESTION_LOG_RULE}` }, navigations }));
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
  await services?.stop();
});

// Each foreign frame's way of sending the window elsewhere, clicked with real X input: those of
// schemes the engine does not load ask nothing, open nothing and leave the page as it is; those
// of http(s) are navigations the user did not start. A server frame's link is the server's.
const frameRows = [
  { frame: '#f-sip', refused: 'sip:frame@evil.example' },
  { frame: '#f-mail', refused: 'mailto:boss@corp.example?subject=From%20a%20foreign%20frame&body=hello' },
  { frame: '#f-tel', refused: 'tel:+79990000000' },
  { frame: '#f-smb', refused: 'smb://evil.example/share' },
  { frame: '#f-http', lands: OFFLINE_URL },
  { frame: '#f-http-script', lands: OFFLINE_URL },
  { frame: '#s-http', lands: 'foreign landing' },
];

for (const row of frameRows) {
  test(`a frame in a server page sends the window elsewhere: ${row.frame}`, async () => {
    await onServerPage('/t/frames');
    await framesLoaded();
    const before = opened().length;
    const refusedBefore = refusals().length;
    const mark = navigations.length;
    await clickWithX(page, row.frame, mainWindow);
    if (row.refused) {
      await poll(`the refusal of ${row.refused}`, () => refusals().length > refusedBefore, { timeout: 15_000 });
      assert.match(refusals().at(-1), /a frame of another origin/);
      assert.ok(refusals().at(-1).includes(row.refused), refusals().at(-1));
      const sentinel = await sentinelAfter(row.frame);
      assert.deepEqual(opened().slice(before), [sentinel], `${row.frame} opened nothing`);
      assert.deepEqual(navigatedSince(mark), [], `${row.frame} left the page where it was`);
      assert.equal(typeof await page.evaluate(() => window.__kept), 'number', 'the document survived');
      assert.deepEqual(await questions(), [], `${row.frame} asked nothing`);
    } else if (row.lands === OFFLINE_URL) {
      await poll('the offline page, then /login', () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 15_000 });
      assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`]);
    } else {
      await waitForUrl(page, `${foreign.url}/t/landing`);
      await waitFor(page, () => document.readyState === 'complete');
      assert.deepEqual(navigatedSince(mark), [`${foreign.url}/t/landing`]);
    }
  });
}

// Where the question's buttons are on the screen: the screenshot's rows inside the question's
// window are searched, bottom up, for the bottom and then the top edge of two buttons side by side
// (two long runs of a border darker than the dialog's background). Answers [{x, y}] of the buttons' centres, left
// to right.
async function questionButtons(box) {
  const g = await geometry(box);
  const origin = await screenOrigin(box);
  const width = g.width;
  const height = g.height;
  const file = keptScreenshotPath('question');
  await screenshot(file);
  const rgb = `${file}.rgb`;
  await run('convert', [file, '-crop', `${width}x${height}+${origin.x}+${origin.y}`, '+repage', '-depth', '8', `rgb:${rgb}`]);
  const buf = fs.readFileSync(rgb);
  const at = (x, y) => { const i = (y * width + x) * 3; return buf[i] + buf[i + 1] + buf[i + 2]; };
  const background = at(4, 4);
  const dark = (x, y) => background - at(x, y) > 90;
  // The rows that cross two long dark runs: the buttons' bottom edges first, then their top edges.
  const edges = (y) => {
    const runs = [];
    let start = -1;
    for (let x = 0; x <= width; x++) {
      const d = x < width && dark(x, y);
      if (d && start < 0) start = x;
      if (!d && start >= 0) {
        if (x - start >= 40) runs.push([start, x]);
        start = -1;
      }
    }
    return runs.length === 2 ? runs : null;
  };
  for (let bottom = height - 2; bottom > height / 2; bottom--) {
    const runs = edges(bottom);
    if (!runs) continue;
    for (let top = bottom - 8; top > bottom - 60 && top > 0; top--) {
      if (!edges(top)) continue;
      const middle = Math.round((top + bottom) / 2);
      return runs.map(([a, b]) => ({ x: origin.x + Math.round((a + b) / 2), y: origin.y + middle }));
    }
  }
  throw new Error(`no two buttons found in the question (${file})`);
}

// The question about a link, once it is on the screen: visible, with its buttons found.
async function questionUp() {
  const box = await poll('the question about the link', async () => (await questions(true))[0], { timeout: 15_000 });
  const buttons = await poll('the question drawn with its two buttons', async () => {
    try { return await questionButtons(box); } catch { return null; }
  }, { timeout: 10_000 });
  return { box, buttons };
}

const noQuestionLeft = () => noQuestionLeftOf(client);

// The buttons left to right: "Открыть", then "Отмена" (the default).
const OPEN = 0;

// A page can put its own link where the question's "Открыть" comes up; a double click on it raises
// the question with the first click, and the second lands on "Открыть" while the user has not yet
// seen the question. It opens nothing; a click on "Открыть" once the question has been up for a
// moment opens the link; "Отмена" stays the default (Return answers no).
for (const delay of [150, 250]) {
  test(`a double click (${delay} ms apart) cannot answer the question it raised`, async () => {
    const link = `sip:dbl-${delay}@evil.example`;
    await serve(srv, '/t/question', html('question', `
<a id="dbl" href="${link}" style="position:absolute;left:20px;top:20px;width:24px;height:24px;display:block;background:#0a0"></a>
<p style="margin-top:80px"><a id="sentinel" href="${foreign.url}/t/sentinel" target="_blank">new window</a></p>
<script>window.__presses = 0; document.getElementById('dbl').addEventListener('mousedown', (e) => { if (e.isTrusted) window.__presses++; });</script>`));
    await onServerPage('/t/question');
    const before = opened().length;
    // Where the question's buttons come up: one click raises it, Return (its default) answers no
    // once the hold is over.
    const traceMark = questionTrace().length;
    await clickWithX(page, '#dbl', mainWindow);
    const { box, buttons } = await questionUp();
    await pastTheHold(client, traceMark);
    await withKeyboard(box);
    await key('Return');
    await poll('the question answered and gone', async () => (await questions()).length === 0, { timeout: 10_000 });
    const sentinel = await sentinelAfter(`return-${delay}`);
    assert.deepEqual(opened().slice(before), [sentinel], 'Return answered no');

    // The page's link goes where "Открыть" comes up, and is double-clicked there.
    const origin = await screenOrigin(mainWindow);
    await page.evaluate(([x, y]) => {
      const a = document.getElementById('dbl');
      a.style.left = `${x - 12}px`;
      a.style.top = `${y - 12}px`;
      window.__presses = 0;
    }, [buttons[OPEN].x - origin.x, buttons[OPEN].y - origin.y]);
    const center = await elementCenter(page, '#dbl');
    assert.ok(Math.abs(origin.x + center.x - buttons[OPEN].x) <= 1 && Math.abs(origin.y + center.y - buttons[OPEN].y) <= 1, 'the link lies under "Открыть"');
    await run('xdotool', ['mousemove', '--sync', String(buttons[OPEN].x), String(buttons[OPEN].y)]);
    await run('xdotool', ['click', '--repeat', '2', '--delay', String(delay), '1']);
    const { buttons: again } = await questionUp();
    assert.deepEqual(again, buttons, 'the question came up where it did before');
    assert.equal(await page.evaluate(() => window.__presses), 1, 'the second press went to the question, not the page');
    // The hold is over well within this second; the question must still be up, unanswered.
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal((await questions(true)).length, 1, 'the second click did not answer the question');
    await page.evaluate(() => { document.getElementById('dbl').style.left = '-100px'; });
    await clickAt(buttons[OPEN].x, buttons[OPEN].y);
    await poll('the question answered and gone', async () => (await questions()).length === 0, { timeout: 10_000 });
    await poll('the link at the system handler', () => opened().includes(link), { timeout: 10_000 });
    const last = await sentinelAfter(`open-${delay}`);
    assert.deepEqual(opened().slice(before), [sentinel, link, last], 'the later click on "Открыть" opened the link, once');
  });
}

// A key pressed before the question's hold ended answers nothing, whichever button has the focus:
// neither its auto-repeat once the hold is over (Return would click the focused button) nor its
// release. A key pressed anew after the hold answers as ever. The keys have to come within the
// hold's half second, which a loaded machine may miss: the client's log tells whether Return's
// press fell inside it, and an attempt where it did not is answered and made again.
const heldKeyRows = [
  // "Открыть" would have the focus, and Return's auto-repeat would click it.
  { name: 'Tab, then Return held down', inHold: ['Tab'], after: ['Escape'], opens: false },
  // "Отмена" has the focus; a Tab and Return pressed after the hold then open the link.
  { name: 'Return held down on "Отмена"', inHold: [], after: ['Tab', 'Return'], opens: true },
];

for (const row of heldKeyRows) {
  test(`a key pressed within the question's hold answers nothing: ${row.name}`, async () => {
    const link = 'sip:held@company.example';
    await serve(srv, '/t/held-key', html('held key', `
<p><a id="held" href="${link}">the server's own link to another program</a></p>
<p><a id="sentinel" href="${foreign.url}/t/sentinel" target="_blank">new window</a></p>`));
    await onServerPage('/t/held-key');
    for (let attempt = 1; ; attempt++) {
      const before = opened().length;
      const mark = navigations.length;
      const traceMark = questionTrace().length;
      await clickWithX(page, '#held', mainWindow);
      const box = await poll('the question about the link', async () => (await questions(true))[0], { timeout: 15_000 });
      await withKeyboard(box);
      await run('xdotool', ['key', ...row.inHold, 'keydown', 'Return']);
      try {
        await sleep(1200);
      } finally {
        await run('xdotool', ['keyup', 'Return']);
      }
      await pastTheHold(client, traceMark);
      const inTime = questionTrace().slice(traceMark).includes('key press held back: Return');
      await key(...(inTime ? row.after : ['Escape']));
      await poll('the question answered and gone', async () => (await questions()).length === 0, { timeout: 10_000 });
      if (!inTime) {
        // Keys that missed the hold may have answered, and their repeats gone on to the page.
        await onServerPage('/t/held-key');
        await sentinelAfter(`missed-${attempt}`);
        assert.ok(attempt < 5, `Return never came within the hold: ${questionTrace().slice(traceMark).join(' | ')}`);
        continue;
      }
      if (!row.opens) assert.ok(!opened().slice(before).includes(link), 'the held Return opened the link');
      assert.deepEqual(navigatedSince(mark), [], "the held Return's repeats went on to the page");
      const sentinel = await sentinelAfter(row.name);
      assert.deepEqual(opened().slice(before), row.opens ? [link, sentinel] : [sentinel],
        row.opens ? 'the keys pressed after the hold opened the link, once' : 'the held key opened nothing');
      return;
    }
  });
}

// The longest link the handoff carries asks, and "Открыть" hands it on whole.
test('a link as long as the handoff carries asks, and opens whole', async () => {
  const link = sipOfLength(LONGEST_LINK);
  await serve(srv, '/t/longest', html('longest', `
<p><a id="longest" href="${link}">the longest link</a></p>
<p><a id="sentinel" href="${foreign.url}/t/sentinel" target="_blank">new window</a></p>`));
  await onServerPage('/t/longest');
  const before = opened().length;
  const traceMark = questionTrace().length;
  await clickWithX(page, '#longest', mainWindow);
  const { buttons } = await questionUp();
  await pastTheHold(client, traceMark);
  await clickAt(buttons[OPEN].x, buttons[OPEN].y);
  await poll('the question answered and gone', async () => (await questions()).length === 0, { timeout: 10_000 });
  await poll('the link at the system handler', () => opened().length > before, { timeout: 10_000 });
  assert.equal(opened()[before].length, LONGEST_LINK);
  assert.ok(opened()[before] === link, 'the handler got the link as the page wrote it');
});

// Links whose address cannot be handed on as the page wrote it: refused before any question, the
// refusal logged; the page, and the text the user typed into it, stay. Among them a user name
// that a program would take for an option, and links longer than the handoff carries.
test('a link whose address cannot be handed on as written is refused before any question, and the page stays', async () => {
  const links = ['ssh://a%20b/x', 'ssh://a b/x', 'ssh://-o/x', 'ssh://h%2Fx/y', 'ssh://-oProxyCommand=x@host/',
    sipOfLength(200_000), sipOfLength(LONGEST_LINK + 1)];
  await serve(srv, '/t/unreadable', html('unreadable', `
${links.map((href, i) => `<p><a id="l${i}" href="${href}">${href.slice(0, 40)}</a></p>`).join('\n')}
<p><input id="typed" value=""></p>
<p><a id="sentinel" href="${foreign.url}/t/sentinel" target="_blank">new window</a></p>
<script>window.__kept = Math.random();</script>`));
  await onServerPage('/t/unreadable');
  const kept = await page.evaluate(() => window.__kept);
  await clickWithX(page, '#typed', mainWindow);
  await type('typed by hand');
  await waitFor(page, () => document.getElementById('typed').value === 'typed by hand', undefined, { what: 'the typed text' });
  const before = opened().length;
  const expected = [];
  for (const [i, link] of links.entries()) {
    const href = link.length > 80 ? `${link.slice(0, 40)}… (${link.length} characters)` : link;
    const refusedBefore = refusals().length;
    const mark = navigations.length;
    await clickWithX(page, `#l${i}`, mainWindow);
    await poll(`the refusal of ${href}`, () => refusals().length > refusedBefore, { timeout: 15_000 });
    assert.match(refusals().at(-1), /cannot be handed on as the page wrote it/, href);
    expected.push(await sentinelAfter(`l${i}`));
    assert.deepEqual(opened().slice(before), expected, `${href} opened nothing`);
    assert.deepEqual(navigatedSince(mark), [], `${href} left the page where it was`);
    assert.deepEqual(await questions(), [], `${href} asked nothing`);
    assert.equal(await page.evaluate(() => window.__kept), kept, `the document survived ${href}`);
    assert.equal(await page.evaluate(() => document.getElementById('typed').value), 'typed by hand', `the typed text survived ${href}`);
  }
});

// The server's own links in a page with foreign frames still ask (sip:) and open (mailto:).
test("the server page's own links still ask and open beside foreign frames", async () => {
  await onServerPage('/t/frames');
  await framesLoaded();
  const before = opened().length;
  await clickWithX(page, '#mail', mainWindow);
  await poll('the mail link at the system handler', () => opened().length > before, { timeout: 10_000 });
  await clickWithX(page, '#sip', mainWindow);
  const { buttons } = await questionUp();
  await new Promise((r) => setTimeout(r, 700)); // past the question's hold
  await clickAt(buttons[OPEN].x, buttons[OPEN].y);
  await poll('the sip link at the system handler', () => opened().includes('sip:help@company.example'), { timeout: 10_000 });
  assert.deepEqual(opened().slice(before), ['mailto:help@company.example?subject=Printer%20jam', 'sip:help@company.example']);
});

// On a foreign page the user reached by a link: a reload the user asks for (the context menu's
// Reload) is the user's and stays on the foreign site; one the page's script makes, or a step
// back through the history, ends on the offline page.
const LANDING = () => `${foreign.url}/t/landing`;
const NEXT = () => `${foreign.url}/t/next`;
const reloadRows = [
  { name: "the context menu's Reload", act: async () => {
    const { x, y } = await elementCenter(page, '#empty');
    const origin = await screenOrigin(mainWindow);
    await clickAt(origin.x + x, origin.y + y, { button: 3 });
    await poll('the context menu on the screen', async () =>
      (await findWindows({ pid: client.pid })).some((w) => w !== mainWindow), { timeout: 10_000 });
    // Back, then (Forward being unavailable) Reload.
    await key('Down', 'Down', 'Return');
  }, lands: LANDING },
  { name: "the page's own location.reload()", act: () => page.evaluate(() => location.reload()), lands: null },
  { name: "the page's own history.back() after a link of the foreign page", next: true, act: () => page.evaluate(() => history.back()), lands: null },
];

for (const row of reloadRows) {
  test(`on a foreign page reached by a link: ${row.name}`, async () => {
    await onServerPage('/t/frames');
    await clickWithX(page, '#foreign', mainWindow);
    await waitForUrl(page, LANDING());
    await waitFor(page, () => document.readyState === 'complete');
    if (row.next) {
      await clickWithX(page, '#next', mainWindow);
      await waitForUrl(page, NEXT());
      await waitFor(page, () => document.readyState === 'complete');
    }
    // Past the second in which the click that came here counts.
    await new Promise((r) => setTimeout(r, 1200));
    await page.evaluate(() => { window.__before = true; });
    const mark = navigations.length;
    await row.act();
    if (row.lands) {
      await waitFor(page, () => window.__before === undefined && document.readyState === 'complete', undefined, { what: 'a new document' });
      assert.equal(page.url(), row.lands());
      assert.deepEqual(navigatedSince(mark), [row.lands()]);
    } else {
      await poll('the offline page, then /login', () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 15_000 });
      assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`]);
    }
  });
}

// A key held down on a foreign page repeats its press many times a second: the page's download on
// every keydown is saved once, for the key's first press, and refused for each repeat.
test('a key held down is one press: a foreign page saves one download for it', async () => {
  await serve(foreign, '/t/held', html('held', `<p id="empty" style="height:200px">hold a key</p>
<script>
  window.__keys = 0; window.__repeats = 0;
  addEventListener('keydown', (e) => {
    if (!e.isTrusted) return;
    window.__keys++;
    if (e.repeat) window.__repeats++;
    const a = document.createElement('a');
    a.download = 'held-' + window.__keys + '.txt';
    a.href = URL.createObjectURL(new Blob(['key ' + window.__keys]));
    a.click();
  });
</script>`));
  await serve(srv, '/t/to-held', html('to held', `<p><a id="held" href="${foreign.url}/t/held">held</a></p>`));
  await onServerPage('/t/to-held');
  await clickWithX(page, '#held', mainWindow);
  await waitForUrl(page, `${foreign.url}/t/held`);
  await waitFor(page, () => document.readyState === 'complete');
  // Past the second in which the click that came here counts.
  await new Promise((r) => setTimeout(r, 1200));
  const blobs = () => downloadTrace().filter((l) => l.includes(`blob:${foreign.url}/`));
  const seen = blobs().length;
  await run('xdotool', ['keydown', 'x']);
  try {
    await waitFor(page, () => window.__repeats >= 5, undefined, { what: 'the key repeating', timeout: 15_000 });
  } finally {
    await run('xdotool', ['keyup', 'x']);
  }
  const keys = await page.evaluate(() => window.__keys);
  // One decision after another, for as many as the key repeated: on a loaded machine that takes
  // as long as it takes, and the wait fails only once no further decision comes.
  await poll('a decision on every download the page asked for', () => blobs().length - seen >= keys,
    { timeout: 15_000, moving: () => blobs().length });
  const decided = blobs().slice(seen);
  assert.equal(decided.filter((l) => l.startsWith('download accepted')).length, 1, decided.join('\n'));
});

// A followed link whose answer was no document (204) leaves nothing behind: a frame that loads the
// same address later, answered as an attachment, is the page's own download, which a foreign page
// may not make.
test("a followed link's claim to a download ends with its navigation", async () => {
  await serve(foreign, '/t/claim', html('claim', `<p><a id="later" href="/t/later">later</a></p><p id="empty" style="height:100px"></p>`));
  await foreign.route('/t/later', { status: 204, headers: { 'Cache-Control': 'no-store' }, body: '' });
  await serve(srv, '/t/to-claim', html('to claim', `<p><a id="claim" href="${foreign.url}/t/claim">claim</a></p>`));
  await onServerPage('/t/to-claim');
  await clickWithX(page, '#claim', mainWindow);
  await waitForUrl(page, `${foreign.url}/t/claim`);
  await waitFor(page, () => document.readyState === 'complete');
  await page.evaluate(() => { window.__kept = 1; });
  const asked = async () => (await foreign.requests({ path: '/t/later' })).length;
  await clickWithX(page, '#later', mainWindow);
  await poll('the link followed', async () => await asked() === 1, { timeout: 10_000 });
  await foreign.route('/t/later', { status: 200, content_type: 'text/plain',
    headers: { 'Content-Disposition': 'attachment; filename="later.txt"', 'Cache-Control': 'no-store' }, body: 'later' });
  // Past the second in which the click counts as a press.
  await new Promise((r) => setTimeout(r, 1200));
  assert.equal(await page.evaluate(() => window.__kept), 1, 'the page stayed');
  const seen = downloadTrace().length;
  await page.evaluate(() => { const f = document.createElement('iframe'); f.src = '/t/later'; document.body.appendChild(f); });
  const decided = await poll('the decision on the frame\'s download', () =>
    downloadTrace().slice(seen).find((l) => l.includes(`${foreign.url}/t/later`)), { timeout: 15_000 });
  assert.match(decided, /^download refused/);
  assert.match(decided, /user: false/);
});
