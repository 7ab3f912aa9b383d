// Checking for and installing an update through the page API, as the update banner does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeServer, invoke, testEnv, poll, recordingProgram, recordedStarts } from '../../support/cdp/index.mjs';
import { sign, otherKey, writeInstaller, offer, startOnServer, listenForProgress } from './common.mjs';

let srv, client, page;
const dir = () => testEnv().tmp;
const record = () => path.join(dir(), 'installer-args.txt');

before(async () => {
  srv = await startFakeServer();
  ({ client, page } = await startOnServer(srv));
});
after(async () => {
  await client?.stop();
  await srv?.stop();
});

test('the check answers null without an offer and the offered version with one', async () => {
  assert.deepEqual(await invoke(page, 'desktop_check_for_update'), { ok: true, value: null });
  await offer(srv, '1.0.70', '/pkg', 'unused');
  assert.deepEqual(await invoke(page, 'desktop_check_for_update'), { ok: true, value: null });
  await offer(srv, '1.0.71', '/pkg', 'unused');
  assert.deepEqual(await invoke(page, 'desktop_check_for_update'),
    { ok: true, value: { version: '1.0.71', currentVersion: '1.0.70' } });
  const seen = await srv.requests({ path: '/desktop/update/latest.json' });
  assert.equal(seen.length, 3);
});

test('every received piece is one event; a package signed by another key is refused after them', async () => {
  const pkg = path.join(dir(), 'foreign-signed.sh');
  assert.equal(writeInstaller(pkg, record()), 1524);
  await offer(srv, '1.0.71', '/foreign-signed', await sign(pkg, { key: await otherKey() }));
  await srv.route('/foreign-signed', { body_file: pkg, chunks: [1000, 24, 500], chunk_delay_ms: 200 });
  await listenForProgress(page);
  const r = await invoke(page, 'desktop_install_update');
  assert.equal(r.ok, false);
  assert.match(r.error, /another key/);
  // The page's own text of each payload: its members come in the order the page is promised.
  assert.deepEqual(await page.evaluate(() => window.__progress.map((p) => JSON.stringify(p))), [
    '{"stage":"downloading","downloaded":1000,"total":1524}',
    '{"stage":"downloading","downloaded":1024,"total":1524}',
    '{"stage":"downloading","downloaded":1524,"total":1524}',
    '{"stage":"installing","downloaded":0,"total":null}',
  ]);
  assert.equal(fs.existsSync(record()), false);
  assert.equal(client.running, true);
});

test('a missing package gives the status text and no installing event', async () => {
  await offer(srv, '1.0.71', '/nowhere', 'unused');
  await listenForProgress(page);
  const r = await invoke(page, 'desktop_install_update');
  assert.deepEqual(r, { ok: false, error: 'Download request failed with status: 404 Not Found' });
  assert.deepEqual(await page.evaluate(() => window.__progress), []);
});

test('no offer any more: refused before anything is downloaded', async () => {
  await srv.route('/desktop/update/latest.json', { status: 204 });
  const since = (await srv.requests()).at(-1).seq;
  const r = await invoke(page, 'desktop_install_update');
  assert.deepEqual(r, { ok: false, error: 'Обновление уже неактуально.' });
  const after = await srv.requests({ since });
  assert.deepEqual(after.map((q) => q.path), ['/desktop/update/latest.json']);
});

test('a signed package installs once the client has ended: its profile is on disk, the installer gets the passive argument and only the standard streams, the client ends with 0', async () => {
  // The user logged in just before pressing the banner's button: the server set the session.
  const cookie = 'orvane_session_before_update';
  await srv.route('/t/logged-in', { headers: { 'Set-Cookie': `${cookie}=kept; Max-Age=86400; Path=/; Secure; SameSite=Lax` },
    content_type: 'text/plain', body: 'ok' });
  await page.evaluate(() => fetch('/t/logged-in').then((r) => r.text()));
  assert.match(await page.evaluate(() => document.cookie), new RegExp(`${cookie}=kept`));

  // The installer records its arguments and which files of the client's folders hold the session.
  const pkg = path.join(dir(), 'installer.sh');
  const seen = path.join(dir(), 'installer-saw.txt');
  // What the installer was started with is what a program it starts (the new client) gets.
  const passedOn = recordingProgram(path.join(dir(), 'started-by-installer'));
  writeInstaller(pkg, record(), {
    then: `grep -rlaF '${cookie}' "$HOME" --include=Cookies > '${seen}.part'; mv '${seen}.part' '${seen}'\n'${passedOn}'`,
  });
  await offer(srv, '1.0.71', '/installer', await sign(pkg));
  await srv.route('/installer', { body_file: pkg });
  // The promise of a successful install never settles: the process ends under it.
  page.evaluate(() => { window.__TAVRIX__.core.invoke('desktop_install_update'); }).catch(() => {});
  const exit = await client.waitForExit(20_000);
  assert.deepEqual(exit, { code: 0, signal: null });
  const args = await poll('the installer to record its arguments',
    () => (fs.existsSync(record()) ? fs.readFileSync(record(), 'utf8') : null), { timeout: 10_000 });
  assert.equal(args, '--passive\n');
  await poll('the installer to look at the profile', () => fs.existsSync(seen), { timeout: 10_000 });
  assert.match(fs.readFileSync(seen, 'utf8'), /Cookies\n/, 'the session was on disk when the installer ran');
  const [started] = await poll('the installer to start its program', () => recordedStarts('started-by-installer').length
    && recordedStarts('started-by-installer'), { timeout: 10_000 });
  assert.deepEqual(Object.keys(started.fds), ['0', '1', '2'], JSON.stringify(started.fds));

  // The next start of the client is still logged in.
  const since = (await srv.requests()).at(-1).seq;
  ({ client, page } = await startOnServer(srv));
  const [login] = await srv.requests({ path: '/login', since });
  const sent = login.headers.filter(([name]) => name.toLowerCase() === 'cookie').map(([, value]) => value).join('; ');
  assert.match(sent, new RegExp(`(^|; )${cookie}=kept(;|$)`));
});
