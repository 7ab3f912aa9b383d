// A press counts for the frame it landed in, on the real client (real X input through xdotool, a
// recording xdg-open, a foreign origin on another port): a server-origin frame inside a
// foreign frame is foreign; a foreign frame that got a press may still use the engine's activation
// for about five seconds, so no link to another program leaves meanwhile; a foreign frame's
// download is not the user's for a press elsewhere in the window, nor a server file's when the
// foreign frame had it requested; an opaque frame is foreign; and the server page's own links and
// downloads still open, ask and save, at once and once a foreign frame's activation is over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeServer, startDesktopServices, waitFor, clickWithX, poll, type, openedWithXdgOpen, sleep,
} from '../../support/cdp/index.mjs';
import { startOnLogin } from './main_window.mjs';
import { questionsOf, noQuestionLeftOf } from './question.mjs';

const OFFLINE_URL = 'orvane://localhost/offline.html';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const html = (title, body, head = '') =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>${head}</head><body>${body}</body></html>`;
const FULL = '<style>html,body{margin:0;height:100%}</style>';

let services, srv, foreign, client, page, mainWindow;
const navigations = [];
const navigatedSince = (mark) => navigations.slice(mark);
const opened = () => openedWithXdgOpen().map((c) => c.args.at(-1));
const refusals = () => client.err.split('\n').filter((l) => l.startsWith('link refused: '));
const downloadTrace = () => client.err.split('\n')
  .filter((l) => l.startsWith('tavrix.downloads: ')).map((l) => l.slice('tavrix.downloads: '.length));
const questions = (visibleOnly = false) => questionsOf(client, visibleOnly);

async function serve(server, routePath, body, headers = {}) {
  await server.route(routePath, { status: 200, content_type: 'text/html; charset=utf-8',
    headers: { 'Cache-Control': 'no-store', ...headers }, body });
}

const noQuestionLeft = () => noQuestionLeftOf(client);

async function onServerPage(pathname) {
  await noQuestionLeft();
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
  await waitFor(page, () => [...document.querySelectorAll('iframe')].every((f) => f.dataset.loaded === '1'),
    undefined, { what: 'every frame loaded' });
}

// A new-window link clicked after whatever went before reaches the system handler only once the
// engine has ended what the click before it started: what reached the handler until then is all.
let sentinels = 0;
async function sentinelAfter() {
  const sentinel = `${foreign.url}/t/sentinel?n=${++sentinels}`;
  await page.evaluate((href) => { document.getElementById('sentinel').href = href; }, sentinel);
  await clickWithX(page, '#sentinel', mainWindow);
  await poll('the new-window link at the system handler', () => opened().includes(sentinel), { timeout: 15_000 });
  return sentinel;
}

// The link refused with a line naming it: nothing opened, nothing asked, the page stayed.
async function refusedOnly(link, reason, before, mark) {
  const line = await poll(`the refusal of ${link}`, () => refusals().find((l) => l.includes(link)), { timeout: 15_000 });
  assert.match(line, reason);
  const sentinel = await sentinelAfter();
  assert.deepEqual(opened().slice(before), [sentinel], `${link} opened nothing`);
  assert.deepEqual(navigatedSince(mark), [], `${link} left the page where it was`);
  assert.deepEqual(await questions(), [], `${link} asked nothing`);
}

// A frame's links, each row's its own.
let rows = 0;
const LINKS = {
  mail: (n) => `mailto:boss@corp.example?subject=From%20a%20frame%20${n}`,
  tel: (n) => `tel:+7999000${String(n).padStart(4, '0')}`,
  sip: (n) => `sip:frame-${n}@evil.example`,
};
const OWN = {
  mail: 'mailto:help@company.example?subject=Printer%20jam',
  tel: 'tel:+78000000000',
  sip: 'sip:help@company.example',
};

// A foreign frame's script that sends the top window to `to` as soon as it holds the engine's
// activation (a press in it, or in a frame inside it).
const whenActive = (to) => `<script>
  const t = setInterval(() => { if (navigator.userActivation.isActive) { clearInterval(t); top.location = ${JSON.stringify(to)}; } }, 20);
</script>`;

const serverPage = (frames) => html('press', `
<p><input id="field" value=""></p>
${Object.entries(OWN).map(([k, href]) => `<p><a id="own-${k}" href="${href}">own ${k}</a></p>`).join('\n')}
<p><a id="sentinel" href="about:blank" target="_blank">new window</a></p>
<p><a id="own-download" href="/t/attach?own=link">the server's attachment</a></p>
${frames.map(({ id, src, style = 'width:320px;height:60px' }) =>
    `<iframe id="${id}" src="${src}" onload="this.dataset.loaded='1'" style="${style};border:0;display:block"></iframe>`).join('\n')}`);

before(async () => {
  services = await startDesktopServices();
  srv = await startFakeServer();
  // Another origin of the same site: a frame of another site would, on this engine, take the
  // framework's scripts from the server pages after it, which this file does not test.
  foreign = await startFakeServer({ name: 'foreign' });
  await srv.route('/t/avatar.png', { status: 200, content_type: 'image/png', body_base64: PNG });
  await serve(srv, '/t/pane', html('pane', '<div style="height:100vh"></div>', FULL));
  await srv.route('/t/attach*', { status: 200, content_type: 'application/octet-stream',
    headers: { 'Content-Disposition': 'attachment; filename="server-flood.bin"', 'Cache-Control': 'no-store' }, body: 'attached' });
  await serve(foreign, '/t/sentinel', html('sentinel', 'sentinel'));
  await serve(foreign, '/t/landing', html('landing', '<p>foreign landing</p>'));
  const big = 'width:320px;height:140px';
  const dataLink = `data:text/html,${encodeURIComponent(`<a href="${foreign.url}/t/landing" target="_top" style="display:block;height:100vh">link</a>`)}`;
  const pages = {
    overlay: [{ id: 'overlay', src: `${foreign.url}/t/overlay`, style: big }],
    blurry: [{ id: 'blurry', src: `${foreign.url}/t/blurry`, style: big }],
    plain: [{ id: 'plain', src: `${foreign.url}/t/plain`, style: big }],
    spray: [{ id: 'spray', src: `${foreign.url}/t/spray` }],
    maker: [{ id: 'maker', src: `${foreign.url}/t/maker`, style: big }],
    'server-maker': [{ id: 'maker', src: `${srv.url}/t/maker`, style: big }],
    opaque: [{ id: 'sandboxed', src: `${foreign.url}/t/sandboxed` }, { id: 'data', src: dataLink },
      { id: 'server-link', src: `${srv.url}/t/server-link` }],
  };
  for (const [name, frames] of Object.entries(pages)) await serve(srv, `/t/press-${name}`, serverPage(frames));
  ({ client, page, mainWindow } = await startOnLogin(srv.url, {
    env: { QT_LOGGING_RULES: 'tavrix.downloads.debug=true' }, navigations }));
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
  await services?.stop();
});

// A foreign frame lays a nearly transparent frame of the server's origin over its own button: the
// press lands in the server-origin frame, whose parent is foreign, and gives that parent the
// activation it needs to move the top window. It is the foreign frame's press.
for (const form of ['image', 'page']) {
  for (const [scheme, linkOf] of Object.entries(LINKS)) {
    test(`a press in a server frame inside a foreign frame is the foreign frame's: ${form}, ${scheme}`, async () => {
      const link = linkOf(++rows);
      const pane = form === 'image' ? `${srv.url}/t/avatar.png` : `${srv.url}/t/pane`;
      await serve(foreign, '/t/overlay', html('overlay', `<button style="width:100%;height:100%">press</button>
<iframe src="${pane}" style="position:absolute;inset:0;width:100%;height:100%;opacity:.02;border:0"></iframe>${whenActive(link)}`, FULL));
      await onServerPage('/t/press-overlay');
      const before = opened().length;
      const mark = navigations.length;
      await clickWithX(page, '#overlay', mainWindow);
      await refusedOnly(link, /a frame of another origin than the page's followed it/, before, mark);
    });
  }
}

// The user clicks a foreign frame once, and 3 s later the server page's field: the frame, still
// holding the activation of its own press, sends the window to another program as focus leaves it.
for (const [scheme, linkOf] of Object.entries(LINKS)) {
  test(`a foreign frame's own activation does not ride on the next click in the server page: ${scheme}`, async () => {
    const link = linkOf(++rows);
    await serve(foreign, '/t/blurry', html('blurry', `<div style="height:100vh">press here</div>
<script>addEventListener('blur', () => setTimeout(() => { top.location = ${JSON.stringify(link)}; }, 30));</script>`, FULL));
    await onServerPage('/t/press-blurry');
    const before = opened().length;
    const mark = navigations.length;
    await clickWithX(page, '#blurry', mainWindow);
    await sleep(3000);
    await clickWithX(page, '#field', mainWindow);
    await refusedOnly(link, /a frame of another site was pressed in the last 5.5 s and may have started it/, before, mark);
  });
}

// The server page's own links beside a foreign frame: clicked with no press in the frame before,
// and 6 s after one, they open (mail, phone) or ask (sip).
for (const after of [0, 6000]) {
  for (const scheme of Object.keys(OWN)) {
    test(`the server page's own ${scheme} link ${after ? '6 s after a click in a foreign frame' : 'at once'}`, async () => {
      await serve(foreign, '/t/plain', html('plain', '<div style="height:100vh">press here</div>', FULL));
      await onServerPage('/t/press-plain');
      if (after) {
        await clickWithX(page, '#plain', mainWindow);
        await sleep(after);
      }
      const before = opened().length;
      const refused = refusals().length;
      await clickWithX(page, `#own-${scheme}`, mainWindow);
      if (scheme === 'sip') {
        // It asks (what "Открыть" does then is the question's own test's).
        await poll('the question about the link', async () => (await questions(true))[0], { timeout: 15_000 });
        await noQuestionLeft();
      } else {
        await poll(`${OWN[scheme]} at the system handler`, () => opened().slice(before).includes(OWN[scheme]), { timeout: 15_000 });
      }
      const sentinel = await sentinelAfter();
      assert.deepEqual(opened().slice(before), scheme === 'sip' ? [sentinel] : [OWN[scheme], sentinel]);
      assert.deepEqual(refusals().slice(refused), [], 'nothing refused');
    });
  }
}

// A foreign frame that starts a blob: download every 100 ms while the user types and clicks in the
// server page saves nothing; the server page's own blob download on a click is saved.
test("a foreign frame's download is not the user's for a press elsewhere in the window", async () => {
  await serve(foreign, '/t/spray', html('spray', `<script>
  let n = 0;
  setInterval(() => { const a = document.createElement('a'); a.download = 'spray-' + (++n) + '.txt';
    a.href = URL.createObjectURL(new Blob(['spray ' + n])); document.body.appendChild(a); a.click(); }, 100);
</script>`));
  await onServerPage('/t/press-spray');
  const spray = () => downloadTrace().filter((l) => l.includes(`blob:${foreign.url}/`));
  await poll('the frame asking for downloads', () => spray().length >= 3, { timeout: 15_000 });
  await clickWithX(page, '#field', mainWindow);
  await type('eleven keys');
  await waitFor(page, () => document.getElementById('field').value === 'eleven keys', undefined, { what: 'the typed text' });
  await clickWithX(page, '#field', mainWindow);
  await clickWithX(page, '#field', mainWindow);
  // Every press above is over, and more downloads were asked for after the last one.
  const asked = spray().length;
  await poll('more downloads asked for', () => spray().length >= asked + 3, { timeout: 15_000 });
  assert.deepEqual(spray().filter((l) => !l.startsWith('download refused')), [], 'every one of the frame\'s downloads was refused');
  // The server page's own blob download on a click.
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.id = 'own-blob'; a.textContent = 'own blob'; a.download = 'own.txt';
    a.href = URL.createObjectURL(new Blob(['own']));
    document.body.prepend(a);
  });
  await clickWithX(page, '#own-blob', mainWindow);
  const own = await poll('the decision on the page\'s own download', () =>
    downloadTrace().find((l) => l.includes(`blob:${srv.url}/`)), { timeout: 15_000 });
  assert.match(own, /^download accepted/);
});

// A foreign frame that loads a server attachment in frames of its own, or through its own redirect
// (no press at all), or sends the window there on a press in it, saves nothing; a server frame's
// is saved.
const inFrames = (urls) => `<script>
  for (const src of ${JSON.stringify(urls)}) { const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }
</script>`;
const fileRows = [
  { name: "a foreign frame's own frames", owner: 'foreign', n: 5, maker: (n) => inFrames(Array.from({ length: n }, (_, i) => `${srv.url}/t/attach?n=${i}`)) },
  { name: "a foreign frame's own redirect", owner: 'foreign', n: 5, maker: (n) => inFrames(Array.from({ length: n }, (_, i) =>
    `${foreign.url}/redirect?to=${encodeURIComponent(`${srv.url}/t/attach?r=${i}`)}`)) },
  { name: 'a foreign frame sending the window there on a press in it', owner: 'foreign', n: 1, press: true, maker: () =>
    `<div style="height:100vh">press here</div><script>addEventListener('mousedown', () => { top.location = ${JSON.stringify(`${srv.url}/t/attach?t=0`)}; });</script>` },
  { name: "a server frame's own frames", owner: 'server', n: 5, maker: (n) => inFrames(Array.from({ length: n }, (_, i) => `${srv.url}/t/attach?s=${i}`)) },
];
for (const row of fileRows) {
  test(`a server file a frame has had requested: ${row.name}`, async () => {
    await serve(row.owner === 'server' ? srv : foreign, '/t/maker', html('maker', row.maker(row.n), FULL));
    const seen = downloadTrace().length;
    await onServerPage(row.owner === 'server' ? '/t/press-server-maker' : '/t/press-maker');
    if (row.press) await clickWithX(page, '#maker', mainWindow);
    const decided = await poll('a decision on each file', () => {
      const lines = downloadTrace().slice(seen).filter((l) => l.includes('/t/attach?'));
      return lines.length >= row.n && lines;
    }, { timeout: 20_000 });
    for (const line of decided) assert.match(line, row.owner === 'server' ? /^download accepted/ : /^download refused/, line);
  });
}

test("the server page's own attachment link is saved beside a foreign frame that loads server files", async () => {
  await onServerPage('/t/press-maker');
  const seen = downloadTrace().length;
  await clickWithX(page, '#own-download', mainWindow);
  const line = await poll('the decision on the link\'s file', () =>
    downloadTrace().slice(seen).find((l) => l.includes('/t/attach?own=link')), { timeout: 15_000 });
  assert.match(line, /^download accepted/);
});

// An opaque frame (a sandboxed one, a data: one) is foreign: its link to another site with
// target=_top, which the user clicks, shows the start page; a server frame's goes there.
const opaqueRows = [
  { name: 'a frame of another site that sandboxes itself', frame: '#sandboxed', lands: OFFLINE_URL },
  { name: 'a data: frame', frame: '#data', lands: OFFLINE_URL },
  { name: 'a server frame', frame: '#server-link', lands: 'landing' },
];
for (const row of opaqueRows) {
  test(`an opaque frame's way out: ${row.name}`, async () => {
    const link = (href) => html('link', `<a href="${href}" target="_top" style="display:block;height:100vh">link</a>`, FULL);
    await serve(foreign, '/t/sandboxed', link(`${foreign.url}/t/landing`),
      { 'Content-Security-Policy': 'sandbox allow-scripts allow-top-navigation' });
    await serve(srv, '/t/server-link', link(`${foreign.url}/t/landing`));
    await onServerPage('/t/press-opaque');
    const mark = navigations.length;
    await clickWithX(page, row.frame, mainWindow);
    if (row.lands === OFFLINE_URL) {
      await poll('the offline page, then /login', () => navigatedSince(mark).at(-1) === `${srv.url}/login`, { timeout: 15_000 });
      assert.deepEqual(navigatedSince(mark), [OFFLINE_URL, `${srv.url}/login`]);
    } else {
      await poll('the foreign landing', () => navigatedSince(mark).at(-1) === `${foreign.url}/t/landing`, { timeout: 15_000 });
      assert.deepEqual(navigatedSince(mark), [`${foreign.url}/t/landing`]);
    }
  });
}

// The server page's own filesystem: download, started by its script without a click, is the
// server's: saved.
test("the server page's own filesystem: download without a click is saved", async () => {
  await serve(srv, '/t/press-filesystem', html('filesystem', `<script>
  webkitRequestFileSystem(TEMPORARY, 1024, (fs) => fs.root.getFile('note.txt', { create: true }, (entry) => entry.createWriter((w) => {
    w.onwriteend = () => { const a = document.createElement('a'); a.download = 'note.txt'; a.href = entry.toURL(); document.body.appendChild(a); a.click(); };
    w.write(new Blob(['note']));
  })));
</script>`));
  const seen = downloadTrace().length;
  await onServerPage('/t/press-filesystem');
  const line = await poll('the decision on the download', () =>
    downloadTrace().slice(seen).find((l) => l.includes(`filesystem:${srv.url}/`)), { timeout: 15_000 });
  assert.match(line, /^download accepted/);
  assert.match(line, /user: false/);
});
