// The web view's own downloads on the real client: a link the user clicks (real X input) that the
// server answers as an attachment, and an <a download> of a blob, are saved byte for byte into the
// Downloads folder next to an existing file of the same name, under the numbered name, with one
// desktop notification; the page stays where it is. A page of the server may start a download by
// itself; a foreign page may not (its download is refused and nothing is written), though a link
// the user clicks there is saved. A frame counts as its own site: a foreign frame in a server page
// starts no download by itself either, a server frame there does. The notification shows a name's
// direction characters as escapes; a name's control characters are saved as "_". A download that breaks off, stops moving, or runs
// while the client quits, leaves nothing in the folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startFakeServer, startDesktopServices, waitFor, waitForUrl, clickWithX, poll, testEnv,
} from '../../support/cdp/index.mjs';
import { startOnLogin } from './main_window.mjs';

const html = (title, body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;

// Bytes of every value, in an order that no text encoding would keep.
const bytes = (length, seed) => Buffer.from(Array.from({ length }, (_, i) => (i * 131 + seed + (i >> 8)) & 0xff));
const REPORT = bytes(300_000, 7);
const NOTES = bytes(70_000, 41);
const AUTO = bytes(5_000, 3);
const FOREIGN = bytes(4_000, 99);
const SHEET = bytes(9_000, 17);
const INNER = bytes(6_000, 23);
const NAMED = bytes(1_000, 61);
// Names that would turn, break or cut the notification's text, as a server may send them, and the
// names they are saved under: a control character becomes "_", a direction override stays (and
// shows as its escapes).
const NAMED_LINKS = [
  ['reversed', "UTF-8''evil%E2%80%AEtxt.exe", 'evil\u202etxt.exe'],
  ['escaped', "UTF-8''a%1B%5B31mred%0Aline.txt", 'a_[31mred_line.txt'],
  ['nul', "UTF-8''cut%00here.txt", 'cut_here.txt'],
  ['esc', "UTF-8''esc%1Bname.txt", 'esc_name.txt'],
  ['lf', "UTF-8''lf%0Aname.txt", 'lf_name.txt'],
  ['cr', "UTF-8''cr%0Dname.txt", 'cr_name.txt'],
  ['tab', "UTF-8''tab%09name.txt", 'tab_name.txt'],
];
const ONE = bytes(3_000, 5);
const TWO = bytes(3_500, 77);

// A page whose link `id` downloads a blob of the given bytes under `name`; `auto` clicks it by script.
const blobLinkPage = (title, id, name, content, auto = false, more = '') => html(title, `
<p><a id="${id}" download="${name}">${name}</a></p>${more}
<p id="empty" style="height:40px">nothing here</p>
<script>
  const link = document.getElementById(${JSON.stringify(id)});
  link.href = URL.createObjectURL(new Blob([new Uint8Array(${JSON.stringify([...content])})]));
  window.documentMark = Math.random();
  ${auto ? 'link.click();' : ''}
</script>`);

let services, srv, foreign, client, browser, page, mainWindow;
const navigations = [];
const downloads = () => testEnv().downloads;
const entries = () => fs.readdirSync(downloads()).sort();
const read = (name) => fs.readFileSync(path.join(downloads(), name));
const canonical = (name) => path.join(fs.realpathSync(downloads()), name);

// The client's lines about downloads (its "tavrix.downloads" debug log).
const downloadTrace = () => client.err.split('\n')
  .filter((l) => l.startsWith('tavrix.downloads: ')).map((l) => l.slice('tavrix.downloads: '.length));

const notices = () => services.of('notifications', 'Notify').map(({ summary, body }) => ({ summary, body }));
async function nextNotice(count, timeout = 30_000) {
  await services.waitFor('notifications', 'Notify', { count, timeout });
  assert.equal(notices().length, count, 'one notification per download');
  return notices()[count - 1];
}

async function onServerPage(pathname) {
  await page.goto(`${srv.url}${pathname}`);
  await waitFor(page, () => window.desktop && window.desktop.isDesktop === true, undefined, { what: 'the agent on the page' });
}

before(async () => {
  services = await startDesktopServices();
  srv = await startFakeServer();
  foreign = await startFakeServer({ name: 'foreign' });
  await srv.route('/t/files', { status: 200, content_type: 'text/html; charset=utf-8', body: html('files', `
<p><a id="attachment" href="/t/report">the ticket's attachment</a></p>
<p><a id="broken" href="/t/broken">an attachment that breaks off</a></p>
<p><a id="slow" href="/t/slow">an attachment that takes its time</a></p>
<p><a id="stalled" href="/t/stalled">an attachment that stops coming</a></p>
<p><a id="trickling" href="/t/trickling">an attachment that comes at 100 bytes a second</a></p>
<p><a id="foreign" href="${foreign.url}/t/foreign">a foreign site</a></p>
<p><a id="foreign-twice" href="${foreign.url}/t/twice">a foreign site that downloads twice</a></p>
<script>window.documentMark = Math.random();</script>`) });
  await srv.route('/t/report', { status: 200, content_type: 'application/pdf',
    headers: { 'Content-Disposition': 'attachment; filename="report.pdf"' }, body_base64: REPORT.toString('base64') });
  await srv.route('/t/broken', { status: 200, content_type: 'application/octet-stream',
    headers: { 'Content-Disposition': 'attachment; filename="broken.bin"' }, body_base64: REPORT.toString('base64'), truncate: 1000 });
  await srv.route('/t/slow', { status: 200, content_type: 'application/octet-stream',
    headers: { 'Content-Disposition': 'attachment; filename="slow.bin"' }, body_base64: REPORT.toString('base64'),
    chunks: [2000], chunk_delay_ms: 600_000 });
  await srv.route('/t/stalled', { status: 200, content_type: 'application/octet-stream',
    headers: { 'Content-Disposition': 'attachment; filename="stalled.bin"' }, body_base64: REPORT.toString('base64'),
    chunks: [2000], chunk_delay_ms: 600_000 });
  // 100 bytes a second for five minutes: moving, but slower than the least a download must move.
  await srv.route('/t/trickling', { status: 200, content_type: 'application/octet-stream',
    headers: { 'Content-Disposition': 'attachment; filename="trickling.bin"' }, body_base64: REPORT.subarray(0, 30_000).toString('base64'),
    chunks: Array(300).fill(100), chunk_delay_ms: 1000 });
  await srv.route('/t/blob', { status: 200, content_type: 'text/html; charset=utf-8', body: blobLinkPage('blob', 'notes', 'notes.txt', NOTES) });
  await srv.route('/t/auto', { status: 200, content_type: 'text/html; charset=utf-8', body: blobLinkPage('auto', 'auto', 'auto.dat', AUTO, true) });
  await foreign.route('/t/foreign', { status: 200, content_type: 'text/html; charset=utf-8',
    body: blobLinkPage('foreign', 'gift', 'foreign.bin', FOREIGN, true, '<p><a id="sheet" href="/t/sheet">an attachment</a></p>') });
  // The press on the first link downloads it, and its handler has the page download a second file.
  await foreign.route('/t/twice', { status: 200, content_type: 'text/html; charset=utf-8',
    body: blobLinkPage('twice', 'one', 'one.bin', ONE, false, `
<p><a id="two" download="two.bin">two.bin</a></p>
<script>
  const two = document.getElementById('two');
  two.href = URL.createObjectURL(new Blob([new Uint8Array(${JSON.stringify([...TWO])})]));
  document.getElementById('one').addEventListener('click', () => setTimeout(() => two.click(), 0));
</script>`) });
  await foreign.route('/t/sheet', { status: 200, content_type: 'text/csv',
    headers: { 'Content-Disposition': 'attachment; filename="sheet.csv"' }, body_base64: SHEET.toString('base64') });
  // Frames in a server page that start downloads by script: a foreign one in each way it could,
  // and one of the server's own.
  await foreign.route('/t/frame-downloads', { status: 200, content_type: 'text/html; charset=utf-8', body: html('frame', `
<a id="data" download="data.bin" href="data:application/octet-stream;base64,${FOREIGN.toString('base64')}">data</a>
<iframe id="inner" src="about:blank"></iframe>
<script>
  const blob = document.createElement('a');
  blob.download = 'frame-blob.bin';
  blob.href = URL.createObjectURL(new Blob([new Uint8Array(${JSON.stringify([...FOREIGN.subarray(0, 64)])})]));
  blob.click();
  document.getElementById('data').click();
  // Answered as an attachment: the frame's own navigation turns into a download.
  document.getElementById('inner').src = '/t/sheet';
  setTimeout(() => { location.href = '/t/sheet?again'; }, 0);
</script>`) });
  await srv.route('/t/framing-foreign', { status: 200, content_type: 'text/html; charset=utf-8',
    body: html('framing', `<iframe src="${foreign.url}/t/frame-downloads"></iframe>`) });
  await srv.route('/t/inner', { status: 200, content_type: 'text/html; charset=utf-8', body: blobLinkPage('inner', 'inner', 'inner.dat', INNER, true) });
  await srv.route('/t/framing-server', { status: 200, content_type: 'text/html; charset=utf-8',
    body: html('framing', '<iframe src="/t/inner"></iframe>') });
  await srv.route('/t/named', { status: 200, content_type: 'text/html; charset=utf-8',
    body: html('named', NAMED_LINKS.map(([id]) => `<p><a id="${id}" href="/t/named/${id}">${id}</a></p>`).join('')) });
  for (const [id, name] of NAMED_LINKS) {
    await srv.route(`/t/named/${id}`, { status: 200, content_type: 'application/octet-stream',
      headers: { 'Content-Disposition': `attachment; filename="plain.txt"; filename*=${name}` }, body_base64: NAMED.toString('base64') });
  }

  fs.writeFileSync(path.join(downloads(), 'report.pdf'), 'the report saved before');
  fs.writeFileSync(path.join(downloads(), 'notes.txt'), 'the notes saved before');
  ({ client, browser, page, mainWindow } = await startOnLogin(srv.url, {
    env: { QT_LOGGING_RULES: 'tavrix.downloads.debug=true' }, navigations }));
});

after(async () => {
  await client?.stop();
  await srv?.stop();
  await foreign?.stop();
  await services?.stop();
});

const saved = [
  {
    name: "a clicked link that the server answers as an attachment",
    at: '/t/files', click: '#attachment', file: 'report (1).pdf', content: REPORT, before: ['report.pdf', 'the report saved before'],
  },
  {
    name: 'a clicked <a download> of a blob',
    at: '/t/blob', click: '#notes', file: 'notes (1).txt', content: NOTES, before: ['notes.txt', 'the notes saved before'],
  },
];

for (const row of saved) {
  test(`${row.name} is saved under the numbered name, with one notification, and the page stays`, async () => {
    await onServerPage(row.at);
    const count = notices().length;
    const mark = await page.evaluate(() => window.documentMark);
    const navigated = navigations.length;
    await clickWithX(page, row.click, mainWindow);
    assert.deepEqual(await nextNotice(count + 1), { summary: 'Файл сохранён', body: canonical(row.file) });
    assert.ok(read(row.file).equals(row.content), `${row.file} holds the downloaded bytes`);
    assert.equal(read(row.before[0]).toString(), row.before[1], 'the file of the same name is left as it was');
    assert.equal(await page.evaluate(() => window.documentMark), mark, 'the page is the document it was');
    assert.deepEqual(navigations.slice(navigated), [], 'the window went nowhere');
    assert.equal(entries().filter((e) => e.startsWith('.')).join(), '', 'nothing of the download is left beside it');
  });
}

// Started by the server's own documents: the page itself, and a frame of the server in its page.
const scripted = [
  { name: "a server page's own scripted download", at: '/t/auto', file: 'auto.dat', content: AUTO },
  { name: "a server frame's scripted download in a server page", at: '/t/framing-server', file: 'inner.dat', content: INNER },
];

for (const row of scripted) {
  test(`${row.name} is saved`, async () => {
    const count = notices().length;
    const traced = downloadTrace().length;
    await onServerPage(row.at);
    assert.deepEqual(await nextNotice(count + 1), { summary: 'Файл сохранён', body: canonical(row.file) });
    assert.ok(read(row.file).equals(row.content));
    assert.ok(downloadTrace().slice(traced).some((l) => l.startsWith('download accepted') && l.includes('user: false') &&
      l.includes(`"blob:${srv.url}/`)), 'admitted for the document it came from, not for any input');
  });
}

test("a foreign page's scripted download is refused and writes nothing; a link clicked there is saved", async () => {
  await onServerPage('/t/files');
  const before = entries();
  const count = notices().length;
  await clickWithX(page, '#foreign', mainWindow);
  await waitForUrl(page, `${foreign.url}/t/foreign`);
  const refused = await poll('the refusal of the foreign page\'s download', () =>
    downloadTrace().find((l) => l.startsWith('download refused') && l.includes(`"blob:${foreign.url}/`)));
  assert.match(refused, /user: false/);
  assert.deepEqual(entries(), before, 'the folder is unchanged');
  assert.equal(notices().length, count, 'no notification');
  // The same link, and one the site answers as an attachment, clicked by the user.
  await clickWithX(page, '#gift', mainWindow);
  assert.deepEqual(await nextNotice(count + 1), { summary: 'Файл сохранён', body: canonical('foreign.bin') });
  assert.ok(read('foreign.bin').equals(FOREIGN));
  await clickWithX(page, '#sheet', mainWindow);
  assert.deepEqual(await nextNotice(count + 2), { summary: 'Файл сохранён', body: canonical('sheet.csv') });
  assert.ok(read('sheet.csv').equals(SHEET));
  assert.equal(page.url(), `${foreign.url}/t/foreign`, 'the page stays');
});

test("a foreign frame's scripted downloads in a server page are refused and write nothing", async () => {
  const before = entries();
  const count = notices().length;
  const traced = downloadTrace().length;
  await onServerPage('/t/framing-foreign');
  const refusals = () => downloadTrace().slice(traced).filter((l) => l.startsWith('download refused'));
  const refused = await poll('the refusals of the frame\'s four downloads', () => {
    const lines = refusals();
    return lines.length >= 4 ? lines : null;
  }, { timeout: 30_000 });
  for (const [what, url] of [['blob', `"blob:${foreign.url}/`], ['data', '"data:application/octet-stream'],
    ['attachment in a frame of the frame', `"${foreign.url}/t/sheet"`], ['attachment the frame went to', `"${foreign.url}/t/sheet?again"`]]) {
    const line = refused.find((l) => l.includes(`url: ${url}`));
    assert.ok(line, `${what} refused: ${refused.join('\n')}`);
    assert.match(line, /user: false/);
  }
  assert.deepEqual(downloadTrace().slice(traced).filter((l) => l.startsWith('download accepted')), [], 'nothing admitted');
  assert.deepEqual(entries(), before, 'the folder is unchanged');
  assert.equal(notices().length, count, 'no notification');
});

// A character that would not show as itself, as its percent escapes: what the client shows.
const visible = (text) => text.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/gu,
  (c) => encodeURIComponent(c));

test('a name with control characters is saved with "_" in their place; the notification shows direction characters as escapes', async () => {
  for (const [id, , saved] of NAMED_LINKS) {
    await onServerPage('/t/named');
    const before = entries();
    const count = notices().length;
    await clickWithX(page, `#${id}`, mainWindow);
    const notice = await nextNotice(count + 1);
    assert.deepEqual(notice, { summary: 'Файл сохранён', body: visible(canonical(saved)) }, id);
    assert.doesNotMatch(notice.body, /[\u0000-\u001f\u202e]/u, id);
    assert.ok(read(saved).equals(NAMED), `${id}: ${saved} holds the downloaded bytes`);
    assert.deepEqual(entries(), [...before, saved].sort(), `${id}: that file and nothing else is added`);
  }
});

test('one press on a foreign page downloads one file: a second that its script starts in that second is refused', async () => {
  await onServerPage('/t/files');
  await clickWithX(page, '#foreign-twice', mainWindow);
  await waitForUrl(page, `${foreign.url}/t/twice`);
  const links = await page.evaluate(() => ({ 'one.bin': document.getElementById('one').href, 'two.bin': document.getElementById('two').href }));
  const before = entries();
  const count = notices().length;
  const traced = downloadTrace().length;
  await clickWithX(page, '#one', mainWindow);
  // Both downloads reach the client, in whichever order the engine hands them on: one is taken
  // as the press's, the other is the page's own and refused.
  const decided = await poll('both downloads decided', () => {
    const lines = downloadTrace().slice(traced).filter((l) => /^download (accepted|refused)/.test(l));
    return lines.length >= 2 ? lines : null;
  });
  const of = (line) => Object.keys(links).find((name) => line.includes(`"${links[name]}"`));
  const accepted = decided.filter((l) => l.startsWith('download accepted'));
  const refused = decided.filter((l) => l.startsWith('download refused'));
  assert.equal(accepted.length, 1, decided.join('\n'));
  assert.equal(refused.length, 1, decided.join('\n'));
  assert.match(accepted[0], /user: true/);
  assert.match(refused[0], /user: false/);
  const file = of(accepted[0]);
  assert.ok(file && of(refused[0]) && of(refused[0]) !== file, decided.join('\n'));
  assert.deepEqual(await nextNotice(count + 1), { summary: 'Файл сохранён', body: canonical(file) });
  assert.ok(read(file).equals(file === 'one.bin' ? ONE : TWO));
  assert.deepEqual(entries(), [...before, file].sort(), 'the refused download wrote nothing');
});

test('a download that breaks off is reported and leaves nothing in the folder', async () => {
  await onServerPage('/t/files');
  const before = entries();
  const count = notices().length;
  await clickWithX(page, '#broken', mainWindow);
  assert.deepEqual(await nextNotice(count + 1), { summary: 'Файл не сохранён', body: 'broken.bin: the download broke off' });
  assert.deepEqual(entries(), before, 'no file and no part of one');
});

test('a download that stops moving is given up within two minutes and leaves nothing in the folder', async () => {
  await onServerPage('/t/files');
  const before = entries();
  const count = notices().length;
  await clickWithX(page, '#stalled', mainWindow);
  assert.deepEqual(await nextNotice(count + 1, 150_000),
    { summary: 'Файл не сохранён', body: 'stalled.bin: the download moved slower than 1 KiB/s for a minute' });
  assert.deepEqual(entries(), before, 'no file and no part of one');
});

test('a download that moves, but slower than 1 KiB/s, is given up after a minute and leaves nothing in the folder', async () => {
  await onServerPage('/t/files');
  const before = entries();
  const count = notices().length;
  const started = Date.now();
  await clickWithX(page, '#trickling', mainWindow);
  assert.deepEqual(await nextNotice(count + 1, 150_000),
    { summary: 'Файл не сохранён', body: 'trickling.bin: the download moved slower than 1 KiB/s for a minute' });
  // A minute's check, which a timer may end a twentieth early; the server would go on for five.
  assert.ok(Date.now() - started >= 55_000, `given up after ${Date.now() - started} ms, before a minute had passed`);
  assert.deepEqual(entries(), before, 'no file and no part of one');
});

test('quitting while a download runs leaves nothing in the folder', async () => {
  await onServerPage('/t/files');
  const before = entries();
  await clickWithX(page, '#slow', mainWindow);
  // The engine is writing the first part of the answer into the download's own folder.
  await poll('the part that arrived on disk', () => {
    const workspace = entries().find((e) => e.startsWith('.orvane-download-'));
    if (!workspace) return false;
    const inside = fs.readdirSync(path.join(downloads(), workspace));
    return inside.some((f) => fs.statSync(path.join(downloads(), workspace, f)).size >= 2000);
  }, { timeout: 30_000 });
  const count = notices().length;
  const connections = await services.connectionsOf(client.pid);
  assert.notDeepEqual(connections, [], 'the client is on the bus (it has shown notifications)');
  await client.stop();
  assert.equal(client.exitInfo.code, 0, 'the client quit as asked');
  assert.deepEqual(entries(), before, 'no file and no part of one');
  // Whatever the client asked of the notification server before it went has arrived by now.
  await services.untilGone(connections);
  assert.equal(notices().length, count, 'quitting tells nothing');
});
