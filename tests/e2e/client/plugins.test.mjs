// The plugins pages use: notifications over the session bus, URLs to the system's handler and
// files shown in the file manager, each as the recording desktop services see them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  invoke, startDesktopServices, openedWithXdgOpen, settledStarts, recordingProgram, poll, testEnv, freePort,
} from '../../support/cdp/index.mjs';
import { saveServerAddress, startMain } from './common.mjs';

let services, client, page;

before(async () => {
  services = await startDesktopServices();
  saveServerAddress(`http://127.0.0.1:${await freePort()}`);
  ({ client, page } = await startMain());
});
after(async () => {
  await client?.stop();
  await services?.stop();
});

test('notify reaches the notification server with its title and body', async () => {
  const r = await page.evaluate(() => window.__TAVRIX__.notification.sendNotification({ title: 'Новое сообщение', body: 'Привет' }));
  assert.equal(r, null);
  const [call] = await services.waitFor('notifications', 'Notify');
  assert.equal(call.summary, 'Новое сообщение');
  assert.equal(call.body, 'Привет');
  assert.equal(call.appName, 'Orvane');
  // The desktop tells whose notification it is by the installed desktop entry and icon, both
  // named com.tavrix.desktop (the install layout test pins the names).
  assert.equal(call.appIcon, 'com.tavrix.desktop');
  assert.deepEqual(call.hints, { 'desktop-entry': 'com.tavrix.desktop' });
  assert.deepEqual(await invoke(page, 'plugin:notification|is_permission_granted'), { ok: true, value: true });
});

// The body of a notification is markup to a server that says "body-markup", so the page's text
// would become links and images there. The summary is plain text to every server.
const MARKUP_ROWS = [
  ['a link', '<a href="file:///etc/passwd">открыть</a>', '&lt;a href="file:///etc/passwd"&gt;открыть&lt;/a&gt;'],
  ['an image', '<img src="file:///etc/shadow"/>', '&lt;img src="file:///etc/shadow"/&gt;'],
  ['an ampersand and an entity', 'Q&A: 5 > 3 &amp; 2 < 4', 'Q&amp;A: 5 &gt; 3 &amp;amp; 2 &lt; 4'],
  ['plain text', 'Привет, "мир"', 'Привет, "мир"'],
];

test('notify: the body reaches a markup server escaped, the title and a plain server get the text as it is', async () => {
  const title = 'Q&A <b>bold</b>';
  const notify = (body) => page.evaluate((o) => window.__TAVRIX__.notification.sendNotification(o), { title, body });
  const withMarkup = [...services.capabilities];
  // The client asks each server once what it reads: each kind of server is a server of its own.
  for (const [markup, plain] of [[true, false], [false, true]]) {
    await services.stop();
    services = await startDesktopServices({ capabilities: withMarkup.filter((c) => markup || c !== 'body-markup') });
    for (const [name, body, escaped] of MARKUP_ROWS) {
      const before = services.of('notifications', 'Notify').length;
      assert.equal(await notify(body), null, name);
      const got = (await services.waitFor('notifications', 'Notify', { count: before + 1 })).at(-1);
      assert.equal(got.summary, title, name);
      assert.equal(got.body, plain ? body : escaped, `${name}, ${markup ? 'markup' : 'plain'} server`);
    }
  }
  await services.stop();
  services = await startDesktopServices();
});

test('open_url hands links of the scope to the system handler and nothing else', async () => {
  assert.deepEqual(await invoke(page, 'plugin:opener|open_url', { url: 'mailto:help@company.example' }), { ok: true, value: null });
  await poll('xdg-open called', () => openedWithXdgOpen().find((c) => c.args.includes('mailto:help@company.example')), { timeout: 10_000 });
  const before = openedWithXdgOpen().length;
  assert.equal((await invoke(page, 'plugin:opener|open_url', { url: 'file:///etc/passwd' })).error, 'Not allowed to open url file:///etc/passwd');
  // A link of the scope after the refused one: once it is recorded, a launch of the refused one would be too.
  assert.deepEqual(await invoke(page, 'plugin:opener|open_url', { url: 'mailto:after@company.example' }), { ok: true, value: null });
  await poll('the link after the refused one at the system handler', () => openedWithXdgOpen().length > before, { timeout: 10_000 });
  assert.deepEqual((await settledStarts()).slice(before).map((c) => c.args), [['mailto:after@company.example']]);
});

test('open_url refuses a mailto link that attaches files and still opens a plain one', async () => {
  const refused = { ok: false, error: 'Not allowed to open a mailto link that attaches files' };
  const rows = [
    ['attach=', 'mailto:help@company.example?attach=/etc/passwd', refused],
    ['ATTACH= after another field', 'mailto:help@company.example?subject=hi&ATTACH=/etc/passwd', refused],
    ['attachment=', 'mailto:help@company.example?attachment=file:///etc/shadow', refused],
    ['a percent-encoded name', 'mailto:help@company.example?%61ttach=/etc/passwd', refused],
    ['a name with an encoded NUL', 'mailto:help@company.example?attachment%00=file:///etc/passwd', refused],
    ['a name with an encoded space', 'mailto:help@company.example?attach%20=/etc/passwd', refused],
    ['a name with a plus', 'mailto:help@company.example?attach+=/etc/passwd', refused],
    ['after a semicolon', 'mailto:help@company.example?subject=hi;attach=/etc/passwd', refused],
    ['plain, with a subject', 'mailto:help@company.example?subject=attach%20later', { ok: true, value: null }],
  ];
  for (const [name, url, expected] of rows)
    assert.deepEqual(await invoke(page, 'plugin:opener|open_url', { url }), expected, name);
  const plain = rows.at(-1)[1];
  await poll('the plain mailto link at the system handler', () => openedWithXdgOpen().some((c) => c.args.includes(plain)), { timeout: 10_000 });
  const opened = await settledStarts();
  for (const [name, url] of rows.slice(0, -1))
    assert.equal(opened.some((c) => c.args.includes(url)), false, `${name} went nowhere`);
});

// A mail program, like the URL standard, drops tabs and line breaks before it reads a URL, and
// xdg-open reads a second line as a file: a URL that holds a control character (C1 ones, which
// arrive as the page's UTF-8, too) never leaves.
test('open_url and open_external_url refuse URLs that hold control characters, and open nothing for them', async () => {
  const refused = { ok: false, error: 'Not allowed to open a URL that holds control characters' };
  const rows = [
    ['plugin:opener|open_url', 'mailto:help@company.example?subject=x&att\nach=/etc/passwd'],
    ['plugin:opener|open_url', 'mailto:help@company.example?subject=x&att\tach=/etc/passwd'],
    ['plugin:opener|open_url', 'mailto:help@company.example?subject=x&att\rach=/etc/passwd'],
    ['plugin:opener|open_url', 'mailto:help@company.example?subject=x&atta\rchment=/etc/passwd'],
    ['plugin:opener|open_url', 'http://x\nfile:///etc/passwd'],
    ['plugin:opener|open_url', 'mailto:help@company.example?att\u0085ach=/etc/passwd'],
    ['plugin:opener|open_url', 'https://example.com/\u009bfile'],
    ['open_external_url', 'http://x\nfile:///etc/passwd'],
    ['open_external_url', 'https://example.com/\u0085file:///etc/passwd'],
    ['open_external_url', 'https://example.com/\tfile:///etc/passwd'],
  ];
  const before = openedWithXdgOpen().length;
  for (const [command, url] of rows)
    assert.deepEqual(await invoke(page, command, { url }), refused, `${command} ${JSON.stringify(url)}`);
  // What the calls could have started was started before this one, which is let through.
  const sentinel = 'https://example.com/after-the-control-characters';
  assert.deepEqual(await invoke(page, 'plugin:opener|open_url', { url: sentinel }), { ok: true, value: null });
  await poll('the URL after them at the system handler', () => openedWithXdgOpen().length > before, { timeout: 10_000 });
  assert.deepEqual(openedWithXdgOpen().slice(before).map((c) => c.args), [[sentinel]]);
});

test('open_url never starts a program the page names: a `with` is refused and nothing opens', async () => {
  // The page's program records every start of it.
  const program = recordingProgram(path.join(testEnv().tmp, 'page-program'));
  const refused = 'Not allowed to open url with a program the page names: links open with the system\'s handler';
  const rows = [
    ['a program path', { url: 'https://example.com/a', with: program }, refused],
    ['a program in the scope and a URL outside it', { url: 'file:///etc/passwd', with: program }, refused],
    ['a program name', { url: 'mailto:x@example.com', with: 'sh' }, refused],
    ['a blank', { url: 'https://example.com/b', with: ' ' }, refused],
    ['a number', { url: 'https://example.com/c', with: 42 }, refused],
    ['an object', { url: 'https://example.com/d', with: { program } }, refused],
    ['empty: the system handler', { url: 'https://example.com/e', with: '' }, null],
    ['null: the system handler', { url: 'https://example.com/f', with: null }, null],
  ];
  for (const [name, args, error] of rows) {
    const r = await invoke(page, 'plugin:opener|open_url', args);
    assert.deepEqual(r, error ? { ok: false, error } : { ok: true, value: null }, name);
  }
  await poll('the allowed URLs at the system handler', () => ['https://example.com/e', 'https://example.com/f']
    .every((u) => openedWithXdgOpen().some((c) => c.args.includes(u))), { timeout: 10_000 });
  const opened = await settledStarts();
  assert.deepEqual(await settledStarts('page-program'), [], 'the page\'s program never ran');
  for (const u of ['https://example.com/a', 'file:///etc/passwd', 'mailto:x@example.com', 'https://example.com/b', 'https://example.com/c', 'https://example.com/d'])
    assert.equal(opened.some((c) => c.args.includes(u)), false, `${u} went nowhere`);
});

test('reveal_item_in_dir asks the file manager to show the file', async () => {
  const file = path.join(testEnv().downloads, 'отчёт.txt');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  assert.deepEqual(await invoke(page, 'plugin:opener|reveal_item_in_dir', { paths: [file] }), { ok: true, value: null });
  const [call] = await services.waitFor('fileManager', 'ShowItems');
  assert.deepEqual(call.uris, [`file://${encodeURI(file)}`]);
  assert.match((await invoke(page, 'plugin:opener|reveal_item_in_dir', { paths: ['/no/such/file'] })).error, /does not exist/);
});

test('without a file manager, reveal_item_in_dir opens the folder with the system handler, which gets only the standard streams', async () => {
  await services.stop();
  services = null;
  const file = path.join(testEnv().downloads, 'отчёт.txt');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  const before = openedWithXdgOpen().length;
  assert.deepEqual(await invoke(page, 'plugin:opener|reveal_item_in_dir', { paths: [file] }), { ok: true, value: null });
  const opened = await poll('the folder at the system handler', () => openedWithXdgOpen().length > before && openedWithXdgOpen());
  assert.deepEqual(Object.keys(opened.at(-1).fds), ['0', '1', '2'], JSON.stringify(opened.at(-1).fds));
  assert.deepEqual(opened.slice(before).map((c) => c.args), [[path.dirname(file)]]);
});

